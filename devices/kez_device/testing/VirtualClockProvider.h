#pragma once
// The virtual clock (component/testing/VirtualClock.h) as the injector's clock service: a
// KezDevice built with it waits for the board in virtual time only, and its steady time reads
// the same clock, which the test may advance.

#include "kez_device/KezDevice.h"
#include "kez_device/component/testing/VirtualClock.h"

namespace Zelkor::Testing {

class VirtualClockProvider final : public KezChipClockProvider, public VirtualClock
{
public:
    ChipClock GetChipClock() const override { return VirtualClock::GetChipClock(); }
};

}  // namespace Zelkor::Testing
