/*
 * Plays the image-loaded controller: TakeLocked only collects blocks and notes the jump address,
 * and VerifyLocked does all the judging once the jump arrives. It rebuilds each expected section
 * from the blocks, so pieces may come in any order and size up to the limit. The first problem
 * found becomes the reason for the refusal.
 */
#include "firmware/emulated/EmulatedImageBootLoader.h"

#include "firmware/ControllerFamily.h"

#include <fmt/format.h>

#include <algorithm>

namespace Zelkor {

std::shared_ptr<EmulatedImageBootLoader> EmulatedImageBootLoader::Plug(std::shared_ptr<EmulatedUsbBus> bus,
                                                                       EmulatedBootLoaderConfig config,
                                                                       const FirmwareImageDescriptor& expected)
{
    auto loader = std::make_shared<EmulatedImageBootLoader>(std::move(bus), std::move(config), expected);
    loader->Attach();
    return loader;
}

EmulatedImageBootLoader::EmulatedImageBootLoader(std::shared_ptr<EmulatedUsbBus> bus, EmulatedBootLoaderConfig config,
                                                 const FirmwareImageDescriptor& expected)
    : EmulatedBootLoader(std::move(bus), std::move(config)), mExpectedEntry(expected.entryAddress)
{
    // The section only points at its data, so the bytes are copied and the caller's storage may go
    // away.
    for (const FirmwareImageSection& s : expected.sections)
        mExpected.push_back({s.address, std::vector<uint8_t>(s.data, s.data + s.size)});
}

EmulatedBootLoader::Outcome EmulatedImageBootLoader::TakeLocked(const UsbSetup& setup, std::span<const uint8_t> data)
{
    // Index 0x4000 with value 0x3000 gives 0x40003000.
    const uint32_t address = (static_cast<uint32_t>(setup.index) << 16) | setup.value;
    if (setup.length > BootLoaderProtocol::kMaxPieceBytes)
        return {UsbStatus::Pipe};
    if (setup.length == 0)
    {
        mEntry = address;
        return {UsbStatus::Success, true};
    }
    // Addresses are not checked here: a block outside the sections is accepted now and refused at
    // the jump.
    mReceived.push_back({address, std::vector<uint8_t>(data.begin(), data.end())});
    return {};
}

std::string EmulatedImageBootLoader::VerifyLocked() const
{
    if (mEntry != mExpectedEntry)
        return fmt::format("started at 0x{:08X}, the entry address is 0x{:08X}", mEntry.value_or(0), mExpectedEntry);

    std::vector<std::vector<uint8_t>> got(mExpected.size());
    // Tracks arrival apart from the value, since a byte that never came reads 0 in got and could
    // pass for an expected 0.
    std::vector<std::vector<bool>> have(mExpected.size());
    for (std::size_t s = 0; s < mExpected.size(); ++s)
    {
        got[s].assign(mExpected[s].bytes.size(), 0);
        have[s].assign(mExpected[s].bytes.size(), false);
    }
    for (const Block& block : mReceived)
    {
        // 64 bits wide, so the end of a block near 0xFFFFFFFF does not wrap to a low address.
        const uint64_t begin = block.address;
        const uint64_t end = begin + block.bytes.size();
        // A block must lie wholly inside one section: 8 bytes at 0x40003000 do not fit a 4-byte
        // section there, and a block that runs across two adjoining sections is refused as well.
        const auto section = std::find_if(mExpected.begin(), mExpected.end(), [&](const Block& e) {
            return begin >= e.address && end <= e.address + e.bytes.size();
        });
        if (section == mExpected.end())
            return fmt::format("{} bytes written at 0x{:08X}, outside the program's sections", block.bytes.size(),
                               block.address);
        const auto s = static_cast<std::size_t>(section - mExpected.begin());
        const uint64_t offset = begin - section->address;
        for (std::size_t i = 0; i < block.bytes.size(); ++i)
        {
            // Blocks are applied in order of arrival, so a byte sent twice keeps its later value.
            got[s][offset + i] = block.bytes[i];
            have[s][offset + i] = true;
        }
    }
    for (std::size_t s = 0; s < mExpected.size(); ++s)
    {
        // Gaps are looked for before differences, so a lost piece is reported as missing and not
        // as a wrong value.
        const auto missing = std::find(have[s].begin(), have[s].end(), false);
        if (missing != have[s].end())
            return fmt::format("section at 0x{:08X} is missing the byte at 0x{:08X}", mExpected[s].address,
                               mExpected[s].address + static_cast<uint32_t>(missing - have[s].begin()));
        // Both ranges have the same length, which this form of mismatch relies on.
        const auto diff = std::mismatch(got[s].begin(), got[s].end(), mExpected[s].bytes.begin());
        if (diff.first != got[s].end())
            return fmt::format("section at 0x{:08X} differs at 0x{:08X}", mExpected[s].address,
                               mExpected[s].address + static_cast<uint32_t>(diff.first - got[s].begin()));
    }
    return {};
}

std::optional<uint32_t> EmulatedImageBootLoader::EntryAddress() const
{
    std::lock_guard lock(mMutex);
    return mEntry;
}

}  // namespace Zelkor
