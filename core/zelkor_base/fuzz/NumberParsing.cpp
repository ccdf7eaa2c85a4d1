// Unsigned numbers from settings text: any text either parses or throws the documented
// std::invalid_argument / std::out_of_range, and a parsed decimal prints back to itself.
#include "zelkor_base/NumberParsing.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try
    {
        const std::uint64_t value = Zelkor::ParseUnsignedInteger(std::string_view(text));
        if (Zelkor::ParseUnsignedInteger(text) != value || Zelkor::ParseUnsignedInteger(text.c_str()) != value)
            __builtin_trap();
        if (Zelkor::ParseUnsignedInteger(std::to_string(value)) != value)
            __builtin_trap();
    }
    catch (const std::invalid_argument&)
    {
    }
    catch (const std::out_of_range&)
    {
    }
    return 0;
}
