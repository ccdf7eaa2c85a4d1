#pragma once
// The identity records the emulated boards hold, written byte by byte by the emulator
// itself: a 16-character token, u16 version, CRC-8 (polynomial 0x1D, initial 0, over the
// body), u16 body length, then the body; all little-endian.
//
//   main board "<ZELKOR_KEZMAIN>" v1: u64 pod part number, u64 board part number,
//       revision (length byte + 2 chars), u64 board id, serial (length byte + chars)
//   front end  "<ZELKOR_KEZAFE_>" v1/v2: u64 part number, revision, u64 board id,
//       [v2: u16 full-scale range, f32 target temperature], 264 x 3 doubles of calibration
//   smart cable "<ZELKOR_KEZLASC>" v1: u64 assembly, u64 board part number, revision,
//       u64 board id (48 bytes)

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Zelkor {

struct EmulatedMainBoardRecord
{
    uint16_t version = 1;
    uint64_t podPartNumber = 99200066;    // four channels, 100 MHz, 12 bits, 1000 Ms
    uint64_t boardPartNumber = 91300011;  // 6 GB
    std::string revision = "0C";
    uint64_t boardId = 0x00005A4B00000001;
    std::string serial = "ZK001";
    bool corruptCrc = false;
};

struct EmulatedCalibrationEntry
{
    double scale = 0;
    double translation = 0;
    double dacScale = 0;
    bool operator==(const EmulatedCalibrationEntry&) const = default;
};

inline constexpr int kEmulatedAfeConfigurations = 66;
inline constexpr int kEmulatedAfeChannels = 4;
using EmulatedCalibration = std::array<EmulatedCalibrationEntry, kEmulatedAfeConfigurations * kEmulatedAfeChannels>;

// A complete calibration: entry c x 66 + k = {scale 0.001 x (1 + c/100 + k/1000),
// translation (c - 1.5) / 1000, DAC scale 0.5 + k/200}; no entry is unity or zero.
EmulatedCalibration DefaultEmulatedCalibration();
// Every entry {1, 0, 1}: the "unity" calibration the host refuses by default.
EmulatedCalibration UnityEmulatedCalibration();

struct EmulatedAfeRecord
{
    uint16_t version = 2;
    uint64_t boardPartNumber = 91300008;  // four channels, 12 bits
    std::string revision = "0E";
    uint64_t boardId = 0x00005A4B00000A01;
    uint16_t fullScaleRange = 0xA000;
    float targetTemperature = 50.0f;
    EmulatedCalibration calibration = DefaultEmulatedCalibration();
};

struct EmulatedCableRecord
{
    uint64_t assemblyPartNumber = 99200032;
    uint64_t boardPartNumber = 91300003;
    std::string revision = "0B";
    uint64_t boardId = 0x00005A4B00000C01;
};

std::vector<uint8_t> WriteMainBoardRecord(const EmulatedMainBoardRecord& record);
std::vector<uint8_t> WriteAfeRecord(const EmulatedAfeRecord& record);
std::vector<uint8_t> WriteCableRecord(const EmulatedCableRecord& record);

// The 8-byte flash stub that makes the controller come up in its boot loader under these ids.
std::array<uint8_t, 8> BootStub(uint16_t productId, uint16_t vendorId);

}  // namespace Zelkor
