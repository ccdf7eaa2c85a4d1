// The board identity records as they come from the main board's flash, the front-end
// board's EEPROM and a smart cable's memory, decoded from their bytes. The bytes are the
// device's: every problem is a MetadataResult, never an assertion. A record that decodes
// is encoded again, and that encoding decodes and encodes to the same bytes (a "0B" front-end
// revision is written as "0A", so the first encoding may differ from the input).
//
// Input: byte 0 picks the record (0 main, 1 front end, 2 smart cable; bit 7 also formats it
// as text and JSON), the rest are its bytes.
#include "kez_device/protocol/KezMetadataForms.h"
#include "kez_device/protocol/KezMetadataSerialization.h"
#include "zelkor_base/JsonText.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Zelkor::Fuzz {
namespace {

using namespace KezFirmware;

template <class Record, class Format>
void RoundTrip(MetadataResult (*serialize)(ByteBuffer*, Record*), const std::uint8_t* data, std::size_t size,
               bool format, Format&& formatter)
{
    Record record{};
    ByteBuffer reader(data, static_cast<std::uint32_t>(size));
    if (serialize(&reader, &record) != MetadataResult::Success)
        return;
    if (reader.position > size)
        __builtin_trap();
    if (format)
        formatter(record);
    const auto encode = [&](Record value) {
        std::vector<std::uint8_t> bytes(kKezAfeMetadataBufferBytes);
        ByteBuffer writer(ByteBufferMode_Write, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        if (serialize(&writer, &value) != MetadataResult::Success)
            __builtin_trap();
        bytes.resize(writer.position);
        return bytes;
    };
    // Bytes, not records, are compared: constants may be NaN.
    const std::vector<std::uint8_t> once = encode(record);
    Record back{};
    ByteBuffer second(once.data(), static_cast<std::uint32_t>(once.size()));
    if (serialize(&second, &back) != MetadataResult::Success || encode(back) != once)
        __builtin_trap();
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zelkor;
    using namespace Zelkor::Fuzz;
    if (size == 0 || size > kKezAfeMetadataBufferBytes + 1)
        return 0;
    const bool format = (data[0] & 0x80) != 0;
    switch ((data[0] & 0x7F) % 3)
    {
    case 0:
        RoundTrip(SerializeKezDeviceMetadata, data + 1, size - 1, format, [](const KezDeviceMetadataNullable& record) {
            FormatKezDeviceMetadata(record);
            ToJsonText(record);
        });
        break;
    case 1:
        RoundTrip(SerializeKezAfeMetadata, data + 1, size - 1, format, [](const KezAfeMetadata& record) {
            FormatKezAfeMetadata(record);
            ToJsonText(record);
        });
        break;
    default:
        RoundTrip(SerializeKezLaSmartCableMetadata, data + 1, size - 1, format,
                  [](const KezLaSmartCableMetadata& record) { FormatKezLaSmartCableMetadata(record); });
        break;
    }
    return 0;
}
