/*
 * Connects a real KezFpga to a FakeI2c and a virtual clock, so tests work with register addresses
 * and values instead of bus bytes. Reads are answered when they happen; writes are only recorded,
 * and Writes and LastWrite decode them afterwards.
 */
#pragma once
// A KezFpga over a fake register file: reads answer from `registers` (or a per-address
// script), writes are decoded from the recorded transfers in order.

#include "kez_device/component/KezFpga.h"

#include "kez_device/component/testing/FakeChips.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <vector>

namespace Zelkor::Testing {

struct RegisterWrite
{
    uint16_t address;
    uint32_t value;
    bool operator==(const RegisterWrite&) const = default;
};

// Lets gtest print a mismatch in the same form as the expected lists.
inline std::ostream& operator<<(std::ostream& os, const RegisterWrite& w)
{
    return os << fmt::format("{{0x{:03X}, 0x{:08X}}}", w.address, w.value);
}

class FpgaFixture : public ::testing::Test
{
protected:
    FpgaFixture()
    {
        bus.clock = &clock;
        bus.reply = [this](const Bytes& write, std::size_t) {
            const uint16_t address = static_cast<uint16_t>((write[0] << 8) | write[1]);
            // An address that was not preset is created here with value 0. A script, if there is
            // one, replaces the value.
            uint32_t value = registers[address];
            if (auto script = scripts.find(address); script != scripts.end())
                value = script->second();
            reads.push_back(address);
            return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        };
    }

    std::vector<RegisterWrite> Writes() const
    {
        std::vector<RegisterWrite> writes;
        for (const auto& t : bus.transfers)
            if (t.write.size() == 6)
                writes.push_back({static_cast<uint16_t>((t.write[0] << 8) | t.write[1]),
                                  static_cast<uint32_t>(t.write[2] | (t.write[3] << 8) | (t.write[4] << 16) |
                                                        (static_cast<uint32_t>(t.write[5]) << 24))});
        return writes;
    }

    uint32_t LastWrite(uint16_t address) const
    {
        // This marker separates "not written" from a written 0.
        uint32_t value = 0xDEADBEEF;
        for (const auto& w : Writes())
            if (w.address == address)
                value = w.value;
        return value;
    }

    VirtualClock clock;
    FakeI2c bus;
    std::map<uint16_t, uint32_t> registers;
    std::map<uint16_t, std::function<uint32_t()>> scripts;
    std::vector<uint16_t> reads;
    // Declared last because it is built from `bus` and `clock`. `reply` is set afterwards, which
    // works because FakeI2c looks it up on each transfer.
    KezFpga fpga{bus.Make(), clock.GetChipClock()};
};

}  // namespace Zelkor::Testing
