// Controller firmware images from a file: the first byte picks the parser (even: the boot
// image of sections, odd: the smart controller's image), the rest is the image. Any bytes
// parse or throw; a parsed image's sections lie inside the bytes and its checksums compute.
#include "firmware/FirmwareImage.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> image(data + 1, size - 1);
    try
    {
        if (data[0] % 2 == 0)
        {
            const Zelkor::FirmwareImageDescriptor descriptor = Zelkor::ParseFirmwareImage(image);
            for (const auto& section : descriptor.sections)
                if (section.data < image.data() || section.data + section.size > image.data() + image.size())
                    __builtin_trap();
            Zelkor::ComputeBootImageChecksum(descriptor);
            Zelkor::VerifyBootImageChecksum(descriptor);
        }
        else
        {
            const Zelkor::SmartMcuImageDescriptor descriptor = Zelkor::ParseSmartMcuImage(image);
            Zelkor::VerifySmartMcuImage(descriptor);
        }
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
