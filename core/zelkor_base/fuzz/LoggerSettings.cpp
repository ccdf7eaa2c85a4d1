// The ZELKOR_LOGGING text ("category=level,..."): any text parses or throws
// std::runtime_error, and parsed settings apply or throw std::runtime_error for an unknown
// category; nothing ends the process.
#include "zelkor_base/Logging.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto settings = Zelkor::ParseLoggerSettings(std::string_view(reinterpret_cast<const char*>(data), size));
        Zelkor::ApplyLoggerSettings(settings);
    }
    catch (const std::runtime_error&)
    {
    }
    // Back to the quiet default for the next input.
    Zelkor::ApplyLoggerSettings({{"*", spdlog::level::off}});
    return 0;
}
