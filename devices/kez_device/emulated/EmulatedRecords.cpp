/*
 * Serialises the identity records and the calibration tables that go into them. Each writer calls
 * Start for a header with blank CRC and length, appends its body fields in order, and passes the
 * writer to Finish, which can compute both values only once the body is complete.
 */
#include "kez_device/emulated/EmulatedRecords.h"

#include "kez_device/emulated/WireWriter.h"

#include "zelkor_base/Checksum.h"

namespace Zelkor {

namespace {

// Token and version, then a reserved CRC and length that Finish fills in.
WireWriter Start(const char* token, uint16_t version)
{
    WireWriter w;
    // Exactly 16 characters are copied without a terminator, so the token must be at least that
    // long.
    for (int i = 0; i < 16; ++i)
        w.U8(static_cast<uint8_t>(token[i]));
    // This puts the version at offset 16, the CRC at 18, the length at 19 and the body at 21;
    // Finish relies on these offsets.
    w.U16(version).U8(0).U16(0);
    return w;
}

std::vector<uint8_t> Finish(WireWriter w, bool corruptCrc = false)
{
    constexpr std::size_t kBody = 21;
    const auto& bytes = w.View();
    uint8_t crc = ComputeCrc8(0, std::span(bytes).subspan(kBody));
    // XOR with a nonzero constant always changes the CRC, so the record is sure to mismatch its
    // body.
    if (corruptCrc)
        crc = static_cast<uint8_t>(crc ^ 0x5A);
    w.PatchU8(18, crc);
    w.PatchU16(19, static_cast<uint16_t>(bytes.size() - kBody));
    return w.Take();
}

}  // namespace

EmulatedCalibration DefaultEmulatedCalibration()
{
    EmulatedCalibration table{};
    // Channel 2, configuration 10 lands at index 2 x 66 + 10 = 142 with scale 0.00103, translation
    // 0.0005 and DAC scale 0.55.
    for (int c = 0; c < kEmulatedAfeChannels; ++c)
        for (int k = 0; k < kEmulatedAfeConfigurations; ++k)
            table[c * kEmulatedAfeConfigurations + k] = {0.001 * (1 + c / 100.0 + k / 1000.0), (c - 1.5) / 1000.0,
                                                         0.5 + k / 200.0};
    return table;
}

EmulatedCalibration UnityEmulatedCalibration()
{
    EmulatedCalibration table{};
    table.fill({1.0, 0.0, 1.0});
    return table;
}

std::vector<uint8_t> WriteMainBoardRecord(const EmulatedMainBoardRecord& r)
{
    WireWriter w = Start("<ZELKOR_KEZMAIN>", r.version);
    w.U64(r.podPartNumber).U64(r.boardPartNumber).ShortString(r.revision).U64(r.boardId).ShortString(r.serial);
    return Finish(std::move(w), r.corruptCrc);
}

std::vector<uint8_t> WriteAfeRecord(const EmulatedAfeRecord& r)
{
    WireWriter w = Start("<ZELKOR_KEZAFE_>", r.version);
    w.U64(r.boardPartNumber).ShortString(r.revision).U64(r.boardId);
    // A version 1 body goes straight from the board id to the calibration, so its entries start 6
    // bytes earlier.
    if (r.version >= 2)
        w.U16(r.fullScaleRange).Put(r.targetTemperature);
    for (const EmulatedCalibrationEntry& e : r.calibration)
        w.Put(e.scale).Put(e.translation).Put(e.dacScale);
    return Finish(std::move(w));
}

std::vector<uint8_t> WriteCableRecord(const EmulatedCableRecord& r)
{
    WireWriter w = Start("<ZELKOR_KEZLASC>", 1);
    w.U64(r.assemblyPartNumber).U64(r.boardPartNumber).ShortString(r.revision).U64(r.boardId);
    return Finish(std::move(w));
}

std::array<uint8_t, 8> BootStub(uint16_t productId, uint16_t vendorId)
{
    // Both ids go low byte first: product 0x1234 is stored as 0x34, 0x12.
    return {'C',
            'Y',
            0x1C,
            0xB2,
            static_cast<uint8_t>(productId),
            static_cast<uint8_t>(productId >> 8),
            static_cast<uint8_t>(vendorId),
            static_cast<uint8_t>(vendorId >> 8)};
}

}  // namespace Zelkor
