// The SPI flash as the instrument's controller answers for it: every transaction's reply
// (its data length and bytes) comes from the input, read through the flash driver's
// readers of device bytes: the boot image type, the main board's record in the metadata
// sector, the assert log ring, the JEDEC id and the busy poll. Replies that are short,
// long or empty are a DeviceError (a bad record a MetadataError), and nothing may end the
// process or loop forever.
//
// Input: byte 0 picks the reader, then the replies, each a 2-byte length (little-endian,
// below 1021) and that many bytes; when the input ends, the transaction fails as a dead
// command channel does.
#include "kez_device/component/KezSpiFlash.h"

#include "base_device/DeviceErrors.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    if (size == 0)
        return 0;
    std::size_t position = 1;
    auto transaction = [&](uint8_t, std::span<const uint8_t>, uint16_t) {
        if (position + 2 > size)
            throw DeviceError("command channel closed");
        KezFirmware::CmdResponse reply;
        const auto length = static_cast<uint16_t>((data[position] | (data[position + 1] << 8)) % 1021);
        position += 2;
        reply.length = static_cast<uint16_t>(std::min<std::size_t>(length, size - position));
        std::memcpy(reply.data, data + position, reply.length);
        position += reply.length;
        return reply;
    };
    // Time advances only as the driver looks at it, so a busy poll ends after its time-out.
    auto now = std::chrono::steady_clock::time_point{};
    ChipClock clock([&] { return now += std::chrono::milliseconds(1); }, [](std::chrono::nanoseconds) {});
    KezSpiFlash flash(transaction, clock);
    try
    {
        switch (data[0] % 6)
        {
        case 0: flash.ReadCypressImageType(); break;
        case 1: flash.ReadMetadata(); break;
        case 2:
            if (const auto text = flash.RequestLastAssertLog();
                text && text->size() != FlashConstants::AssertLogRingBytes)
                __builtin_trap();
            break;
        case 3: flash.ReadJedecId(); break;
        case 4: flash.WaitReady(1000); break;
        default:
            if (flash.MultiRead(0x1000, 700).size() != 700)
                __builtin_trap();
            break;
        }
    }
    catch (const DeviceError&)
    {
    }
    return 0;
}
