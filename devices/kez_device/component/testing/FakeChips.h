#pragma once
// Test doubles for the chip drivers: an I2C transfer function that records every transfer
// and answers reads from a script, moving a virtual clock (VirtualClock.h) as a real bus
// exchange takes time.

#include "kez_device/component/ChipTransport.h"
#include "kez_device/component/testing/VirtualClock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Zelkor::Testing {

using Bytes = std::vector<uint8_t>;

struct RecordedTransfer
{
    Bytes write;
    std::size_t readSize = 0;
    bool operator==(const RecordedTransfer&) const = default;
};

// Records transfers; a read is answered by `reply` (zeros when unset). Each transfer
// advances the clock by `transferTime`, as a real bus exchange takes time.
struct FakeI2c
{
    std::vector<RecordedTransfer> transfers;
    std::function<Bytes(const Bytes& write, std::size_t readSize)> reply;
    VirtualClock* clock = nullptr;
    std::chrono::nanoseconds transferTime{std::chrono::microseconds(500)};

    I2cTransferFunction Make()
    {
        return [this](std::span<const uint8_t> write, std::span<uint8_t> read) {
            Bytes w(write.begin(), write.end());
            transfers.push_back({w, read.size()});
            if (clock != nullptr)
                clock->Advance(transferTime);
            if (!read.empty())
            {
                Bytes answer = reply ? reply(w, read.size()) : Bytes(read.size(), 0);
                for (std::size_t i = 0; i < read.size(); ++i)
                    read[i] = i < answer.size() ? answer[i] : 0;
            }
        };
    }
};

}  // namespace Zelkor::Testing
