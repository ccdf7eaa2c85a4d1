/*
 * Frames a critical log message by plain appending; the body is neither wrapped nor trimmed, and
 * an empty one still gives the whole frame.
 */
#include "kez_device/KezCriticalBanner.h"

namespace Zelkor {

std::string CriticalBanner(std::string_view body)
{
    std::string text = "\n\n============================================================================\n\n"
                       "                          !! CRITICAL !!\n\n";
    text += body;
    text += "\n\n\n============================================================================\n";
    return text;
}

}  // namespace Zelkor
