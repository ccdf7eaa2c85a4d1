#include "kez/recorder/Counting.h"

namespace Zelkor::Counting::Detail {

std::string CountOf(const std::string& number, bool one, std::string_view thing)
{
    std::string text = number + " ";
    text += thing;
    if (!one)
        text += 's';
    return text;
}

std::string_view WasOrWere(bool one) { return one ? "was" : "were"; }

}  // namespace Zelkor::Counting::Detail
