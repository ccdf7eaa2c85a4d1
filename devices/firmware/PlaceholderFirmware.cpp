/*
 * Generates controller programs that parse and carry valid checksums but hold only a marker, a
 * model value and pseudo-random filler. MakePlaceholderProgram looks up the type's layout and
 * hands it to the boot image or the Intel-HEX generator, and IsPlaceholderImage finds the marker
 * again in the parsed result. The filler is seeded from the layout alone, never from the model,
 * which keeps images of one layout identical outside the model bytes and checksums.
 */
#include "firmware/PlaceholderFirmware.h"

#include "zelkor_base/Assert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Zelkor {

namespace {

// xorshift32: cheap, deterministic filler that does not look like a constant pattern.
class Filler
{
public:
    // A zero state would stay zero through every shift and XOR, so a zero seed is replaced.
    explicit Filler(uint32_t seed) : mState(seed == 0 ? 0x9E3779B9u : seed) {}
    uint8_t Next()
    {
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        return static_cast<uint8_t>(mState >> 24);
    }

private:
    uint32_t mState;
};

constexpr std::size_t kModelBytes = 4;

// The leading bytes of every placeholder: the marker, then the model four times.
std::vector<uint8_t> Preamble(uint32_t model)
{
    std::vector<uint8_t> bytes(kPlaceholderMarker.begin(), kPlaceholderMarker.end());
    // The value is cut to one byte: model 3 gives 0x34, model 99 gives 0x94. As 0x11 is odd,
    // models less than 256 apart get different bytes.
    bytes.insert(bytes.end(), kModelBytes, static_cast<uint8_t>(0x11 * model + 1));
    return bytes;
}

void PutWord(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::optional<ControllerImageLayout> GetControllerImageLayout(DeviceType type)
{
    if (const DeviceModel* model = FindDeviceModel(type))
        return model->controllerProgram;
    return std::nullopt;
}

uint64_t ImageSize(const BootImageLayout& layout)
{
    uint64_t size = 4 + 8 + 4;  // header, terminator, checksum
    // Each section adds a word count and a load address to its data. Two sections of 8 and 4 bytes
    // make 16 + 16 + 12 = 44 bytes.
    for (const auto& section : layout.sections)
        size += 8 + section.size;
    return size;
}

// The fixed 12 characters are the colon, length, address, type, checksum and line feed; each data
// byte adds two digits. Two records with 20 bytes in all and a final line feed take 24 + 40 + 12 =
// 76.
uint64_t ImageSize(const HexImageLayout& layout)
{
    // ':' LL AAAA TT data CC '\n' per data record, then ":00000001FF" and maybe '\n'.
    return 12ULL * layout.dataRecords + 2ULL * layout.dataBytes + 11 + (layout.finalLineFeed ? 1 : 0);
}

std::vector<uint8_t> MakePlaceholderBootImage(const BootImageLayout& layout, uint32_t model)
{
    std::vector<uint8_t> image{'C', 'Y', 0x1C, 0xB0};
    image.reserve(ImageSize(layout));
    const std::vector<uint8_t> preamble = Preamble(model);
    uint32_t checksum = 0;
    for (std::size_t s = 0; s < layout.sections.size(); ++s)
    {
        const BootImageSectionLayout& section = layout.sections[s];
        // The size is stored as a word count and summed four bytes at a time below. An empty
        // section would write the zero count that marks the terminator.
        ZELKOR_ASSERT(section.size % 4 == 0 && section.size > 0, "sections hold whole words");
        PutWord(image, section.size / 4);
        PutWord(image, section.address);
        const std::size_t start = image.size();
        // Mixing in the index gives sections different filler even if they share an address.
        Filler filler(section.address ^ static_cast<uint32_t>(s * 0x01000193u));
        for (uint32_t i = 0; i < section.size; ++i)
            image.push_back(filler.Next());
        // The preamble replaces filler in the first section and must be in place before the words
        // are summed. A section shorter than the 22-byte preamble gets only its start.
        if (s == 0)
            std::copy_n(preamble.begin(), std::min<std::size_t>(preamble.size(), section.size), image.begin() + start);
        // Only section data enters the sum, which wraps modulo 2^32; counts and load addresses
        // stay out, as in ComputeBootImageChecksum.
        for (std::size_t i = start; i < image.size(); i += 4)
            checksum += static_cast<uint32_t>(image[i]) | (static_cast<uint32_t>(image[i + 1]) << 8) |
                        (static_cast<uint32_t>(image[i + 2]) << 16) | (static_cast<uint32_t>(image[i + 3]) << 24);
    }
    // A zero word count ends the section list, and the entry address takes the place of a load
    // address.
    PutWord(image, 0);
    PutWord(image, layout.entryAddress);
    PutWord(image, checksum);
    return image;
}

std::string MakePlaceholderHexImage(const HexImageLayout& layout, uint32_t model)
{
    ZELKOR_ASSERT(layout.dataRecords > 0);
    // The remainder is spread over the first records: 10 bytes in 3 records become 4, 3 and 3.
    const uint32_t base = layout.dataBytes / layout.dataRecords;
    const uint32_t longer = layout.dataBytes % layout.dataRecords;
    ZELKOR_ASSERT(base + (longer > 0 ? 1 : 0) <= layout.maxRecordBytes, "records too long for the layout");
    ZELKOR_ASSERT(layout.dataBytes <= 0x10000, "data beyond the 16-bit address space");

    std::vector<uint8_t> data = Preamble(model);
    // The buffer never shrinks below the preamble here; a layout with less data cuts it off after
    // the filling.
    data.resize(std::max<std::size_t>(data.size(), layout.dataBytes));
    Filler filler(0x8051u + layout.dataBytes);
    for (std::size_t i = Preamble(model).size(); i < data.size(); ++i)
        data[i] = filler.Next();
    data.resize(layout.dataBytes);

    std::string text;
    text.reserve(ImageSize(layout));
    uint32_t address = 0;
    for (uint32_t r = 0; r < layout.dataRecords; ++r)
    {
        const uint32_t length = base + (r < longer ? 1 : 0);
        // The record type is also part of the sum, but for data records it is 0 and adds nothing.
        uint8_t sum = static_cast<uint8_t>(length + (address >> 8) + (address & 0xFF));
        text += fmt::format(":{:02X}{:04X}00", length, address);
        for (uint32_t i = 0; i < length; ++i)
        {
            const uint8_t b = data[address + i];
            sum = static_cast<uint8_t>(sum + b);
            text += fmt::format("{:02X}", b);
        }
        // The negated sum makes all bytes of a record add up to 0 modulo 256. The end record below
        // shows it: its bytes sum to 1, so its checksum is FF.
        text += fmt::format("{:02X}\n", static_cast<uint8_t>(-sum));
        address += length;
    }
    text += ":00000001FF";
    if (layout.finalLineFeed)
        text += '\n';
    return text;
}

std::vector<uint8_t> MakePlaceholderProgram(DeviceType type)
{
    const std::optional<ControllerImageLayout> layout = GetControllerImageLayout(type);
    ZELKOR_ASSERT(layout.has_value(), "firmware not available for device");
    const auto model = static_cast<uint32_t>(type);
    if (const auto* boot = std::get_if<BootImageLayout>(&*layout))
        return MakePlaceholderBootImage(*boot, model);
    const std::string text = MakePlaceholderHexImage(std::get<HexImageLayout>(*layout), model);
    return {text.begin(), text.end()};
}

bool IsPlaceholderImage(const FirmwareImageVariant& image)
{
    const std::size_t need = kPlaceholderMarker.size();
    if (const auto* boot = std::get_if<FirmwareImageDescriptor>(&image))
    {
        // The size is checked first so that the comparison cannot read past the section.
        if (boot->sections.empty() || boot->sections.front().size < need)
            return false;
        return std::memcmp(boot->sections.front().data, kPlaceholderMarker.data(), need) == 0;
    }
    if (const auto* hex = std::get_if<IHexFirmwareImageDescriptor>(&image))
    {
        std::string leading;
        for (const IHexRecord& record : hex->records)
        {
            // The marker may span records, so data is gathered until 18 bytes are there: with
            // 16-byte records that takes two. Data after the end record does not count.
            if (record.recordType == 1 || leading.size() >= need)
                break;
            leading.append(record.data.begin(), record.data.end());
        }
        return leading.size() >= need && std::string_view(leading).substr(0, need) == kPlaceholderMarker;
    }
    // A smart-cable descriptor keeps header fields but no image data, so there is nothing to
    // compare.
    return false;
}

}  // namespace Zelkor
