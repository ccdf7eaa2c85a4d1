#pragma once
// Everything that makes one emulated instrument differ from another: its place on the bus,
// what its flash and EEPROM hold, its firmware version, its wall supply, the cables on its
// ports, its input signals and the faults it shows. The defaults are a healthy four-channel
// instrument whose flash holds the boot stub (so it comes up in its controller's boot loader)
// with one digital probe on port 0. Scenarios (EmulatedKezScenarios.h) are named changes of
// these options.

#include "kez_device/emulated/EmulatedFpga.h"
#include "kez_device/emulated/EmulatedRecords.h"
#include "kez_device/emulated/EmulatedSignals.h"
#include "kez_device/emulated/EmulatedSmartCable.h"

#include "zelkor_base/Enum.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

// What the flash holds at 0 when the instrument is plugged: the 8-byte boot stub (the
// controller comes up in its boot loader), the placeholder controller program (it comes up
// running), or nothing (erased: boot loader too).
ZELKOR_ENUM(EmulatedFlashBoot, Stub, Program, Erased)

inline EmulatedCableOptions PluggedCable()
{
    EmulatedCableOptions cable;
    cable.plugged = true;
    return cable;
}

struct EmulatedStreamFaults
{
    bool badPacketType = false;                // the first waveform packet carries type byte 2
    bool badPacketLength = false;              // the first waveform packet's length is not a multiple of 4
    bool oddBuffer = false;                    // the first data buffer has an odd length
    std::optional<uint64_t> removeAfterBytes;  // unplugged once this many stream bytes went out
    // Every this-many-th waveform chunk packet is lost on the way (0: none).
    uint64_t dropWaveformChunkEvery = 0;
    // The analog channel that loses the last chunk of every other waveform on the way (the
    // second, fourth, ... last chunk it makes); the other channels lose nothing. A waveform of
    // one chunk is then lost whole on that channel.
    std::optional<int> dropLastChunkOfChannel;
    bool cutWaveforms = false;  // every waveform ends after half of its chunks, its last chunk flagged
    // Every this-many-th digital packet carries a run string that ends inside a run (0: none);
    // the stream goes on where the packet's true samples end.
    uint64_t badDigitalRunsEvery = 0;
    // The smart cables send nothing until the oscilloscope's this-many-th waveform (from 1, since
    // its settings took over); their data begins halfway through it. Unset: at once.
    std::optional<uint64_t> cablesFromWaveform;
    // The smart cable on port 0 sends this many milliseconds of its data and nothing after:
    // each of its channels' last packet ends exactly that much of the cable's sample time after
    // the first sample the channel sends since its settings took over. Unset: it never stops.
    std::optional<uint64_t> cableStopsAfterMs;
    // The smart cable on port 0 restarts each of its channels' streams in place every this many
    // milliseconds of the cable's sample time after the first sample the channel sends since its
    // settings took over: the packet that begins there carries a start part whose timestamp is
    // its first sample, where the data before it ended, so nothing is skipped or sent twice.
    // Unset: it never restarts.
    std::optional<uint64_t> cableRestartsEveryMs;
    // Every smart-cable packet is held back this long (wall clock) after it is made and then
    // sent as it was made, so the cables' data trails the oscilloscope's by as much data time.
    // Zero: none is held.
    std::chrono::milliseconds cableLag{0};
    // Every packet of the oscilloscope (waveform chunks and derived-digital packets) is held back
    // this long (wall clock) after it is made and then sent as it was made, so the oscilloscope's
    // data trails the cables' by as much data time. Zero: none is held.
    std::chrono::milliseconds scopeLag{0};
    // A change of the oscilloscope's settings takes over this long (wall clock) after it is
    // written, the smart cables' data going on meanwhile. Zero: at once.
    std::chrono::milliseconds scopeStartsLate{0};
};

struct EmulatedKezOptions
{
    using Clock = std::chrono::steady_clock;

    uint8_t busNumber = 2;
    std::vector<uint8_t> portChain{4};
    std::string serial = "ZK001";  // five characters, the length ZELKOR_ALLOW_BY_SERIAL compares
    uint16_t vendorId = 0x5A4B;
    uint16_t productId = 0x0C00;      // running its program
    uint16_t bootProductId = 0x0C0B;  // in its controller's boot loader

    EmulatedFlashBoot flash = EmulatedFlashBoot::Stub;
    // The version of the program the flash holds when plugged (with flash = Program); a
    // program the host downloads or writes into the flash reports 1.0.54.
    std::array<uint8_t, 3> firmwareVersion{1, 0, 54};
    std::string firmwareInfo = "emulated";
    std::string buildDate = "Jan  1 2026 00:00:00";
    // Bytes of the assert log ring (written from offset 0) and its two trailing words.
    std::string assertLog;
    uint32_t assertLogStartIndex = 0;

    EmulatedMainBoardRecord mainRecord;
    EmulatedAfeRecord afeRecord;
    double timestampRateHz = 1e9;
    double adcSampleRateHz = 1e9;
    double smartCableSampleRateHz = 1e9;

    // The wall supply's fixed power data object: 20.0 V, 3.0 A.
    uint32_t wallPowerPdo = 0x0006412C;
    // A supply that first offers this object and switches to wallPowerPdo (with a "contract
    // established" event) this long after the host enables events.
    std::optional<uint32_t> weakPowerPdo;
    std::chrono::milliseconds weakPowerFor{300};

    std::optional<uint8_t> failRequest;  // this request id answers with an error reply
    bool shortI2cReplies = false;        // I2C reads return one byte fewer than asked
    EmulatedFpgaFaults fpga;
    bool overheating = false;  // front-end temperature above the critical threshold

    std::array<EmulatedCableOptions, 5> cables{PluggedCable()};
    // A cable on port 1 is plugged this long after the data path starts, and unplugged as
    // long again later.
    std::optional<std::chrono::milliseconds> cableBlinkAfter;

    EmulatedSignalSet signals = DefaultEmulatedSignals();
    bool paced = true;  // stream data at wall-clock rate; false: as fast as reads come
    uint64_t linkBytesPerSecond = 400'000'000;
    EmulatedStreamFaults stream;

    std::function<Clock::time_point()> now = Clock::now;
};

}  // namespace Zelkor
