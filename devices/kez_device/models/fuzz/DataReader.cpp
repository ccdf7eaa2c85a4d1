// The bounds-checked cursor over a stream payload spread over several buffers, driven by a
// list of reads and skips of any width. Every step either succeeds inside the payload or
// throws KezSerializationError with the position unchanged; nothing may end the process.
//
// Input: a 4-byte head (bytes 0-1 the payload length below 4096, bytes 2 and 3 the cuts
// into buffers), the payload, then the steps: one byte each, bits 0-1 the kind (0 u16,
// 1 u32, 2 u64 reads, 3 a skip), bits 2-7 the byte count (a skip's count is that times 17).
#include "zelkor_base/testing/FuzzInput.h"

#include "kez_device/models/KezDataReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    Fuzz::Input input(data, size);
    const auto length = static_cast<std::size_t>(input.Take<std::uint16_t>() % 4096);
    const auto cutA = input.Take<std::uint8_t>();
    const auto cutB = input.Take<std::uint8_t>();
    const std::vector<std::uint8_t> bytes = input.Bytes(length);
    KezDataReader reader(Fuzz::Split(bytes, cutA, cutB));
    while (!input.Empty())
    {
        const auto step = input.Take<std::uint8_t>();
        const std::uint64_t count = step >> 2;
        const std::uint64_t before = reader.Position();
        try
        {
            std::uint64_t value = 0;
            switch (step & 3)
            {
            case 0: value = reader.Read<std::uint16_t>(count); break;
            case 1: value = reader.Read<std::uint32_t>(count); break;
            case 2: value = reader.Read<std::uint64_t>(count); break;
            default: reader.Skip(count * 17); break;
            }
            if (reader.Position() > reader.Size())
                __builtin_trap();
            // A read gives the payload's own bytes, little-endian.
            if ((step & 3) != 3)
            {
                std::uint64_t expected = 0;
                for (std::uint64_t i = 0; i < count; ++i)
                    expected |= std::uint64_t{bytes[before + i]} << (8 * i);
                if (value != expected)
                    __builtin_trap();
            }
        }
        catch (const KezSerializationError&)
        {
            if (reader.Position() != before)
                __builtin_trap();
        }
    }
    return 0;
}
