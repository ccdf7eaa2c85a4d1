// Intel HEX text from a file: any text parses into records or throws, and parsed records
// are checked for sending or refused with an exception.
#include "firmware/FirmwareImage.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto image = Zelkor::ParseIHexFirmwareImage(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& record : image.records)
            if (record.data.size() != record.dataLength)
                __builtin_trap();
        Zelkor::VerifyIHexImage(image);
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
