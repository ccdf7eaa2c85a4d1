#pragma once
// The mapping of one probe configuration onto the FPGA (channel enables, configuration id,
// glitch filters, pattern generators, initial hold-off) and onto the cable (threshold DAC or
// differential front end), for the logic-analyzer instrument's configuration task. It runs
// while the caller holds the device's interface lock and touches nothing but the two
// drivers it is handed. Messages go to the `device` log category.
//
// Order of a mapping with id N on port P (MapProbeConfiguration):
//   1. the port's four channel enables cleared, so it sends nothing while it changes;
//   2. log "Setting smart cable configuration id port=P id=N", write the id (low 32 bits);
//   3. per configuration channel i, on physical channel p (i with CC1, 3 - i with CC2),
//      only when enabled: pattern generator i (when enabled) and its enable, log
//      "Updating LA ch p, ...", glitch filter and invert of channel p;
//   4. the cable: single-ended: the threshold DAC (skipped when the applied configuration's
//      threshold is exactly the same; clamped to the pod's range with the warning
//      "Requested LASC voltage out of range: <requested>, clamping to <limited>") and a read
//      of its DAC code, then an initial hold-off of 2 ms; differential: the front-end bits on
//      every mapping, a read of the DAC code, then 10 ms;
//   5. the caller's "applied" step (it records the configuration under its own lock);
//   6. the enables of the enabled channels.
// Driver errors (DeviceError and its family) pass through; when one happens before step 6
// the port's channels stay disabled.
//
// A configuration or port the hardware cannot take is refused before anything is written:
// ValidateProbeConfiguration lists why, and MapProbeConfiguration throws
// std::invalid_argument with those reasons (one per line) without touching either driver.

#include "kez_device/component/KezFpga.h"
#include "kez_device/models/CableOrientation.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/ProbeConfiguration.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor {

// The cable operations the mapping needs: the port's KezLogicAnalyzerDeviceInterface in the
// system, a recording fake in tests.
class ProbeCableOperations
{
public:
    virtual ~ProbeCableOperations() = default;
    // Single-ended probe: the threshold DAC set to `volts` for the cable's board revision.
    virtual void DigitalProbe_SetDacVoltage(int32_t boardRevision, double volts) = 0;
    // Differential probe: (bit A, bit B) of channels 0 to 3, each 0 or 1.
    virtual void DiffDigitalProbe_SetFrontEnd(const std::array<std::pair<uint8_t, uint8_t>, 4>& bits) = 0;
    // The cable's DacCode register.
    virtual uint32_t ReadDacCode() = 0;
};

// Where and how the configuration is applied: the port and its cable, and the pod's constants.
struct ProbeMappingTarget
{
    uint8_t mPort = 0;  // 0 to 4
    CableOrientation mOrientation = CableOrientation::CC1;
    int32_t mBoardRevision = 1;  // the cable's KezLaSmartCableBoardRevision
    double mSmartCableSampleRateHz = 1e9;
    double mMinSmartCableThresholdVoltage = 0.6;
    double mMaxSmartCableThresholdVoltage = 3.1;

    // The three pod values from the device constants.
    static ProbeMappingTarget From(uint8_t port, CableOrientation orientation, int32_t boardRevision,
                                   const KezDeviceConstants& constants);
};

inline constexpr uint8_t kProbeChannelCount = 4;

// The physical channel of configuration channel `channel` (0 to 3), and equally the
// configuration channel of a received physical channel: identity with CC1, 3 - channel with
// CC2. A channel of 4 or more (from a packet) gives none.
std::optional<uint8_t> MapProbeChannel(CableOrientation orientation, uint32_t channel);

// The glitch filter in samples as the FPGA takes it: the samples, or trunc(picoseconds /
// 1e12 x sample rate), each limited to 0..2^32 - 1 (not cut to 32 bits), then
// QuantizePulseWidth (down to a multiple of 10, then within 5..250000).
uint32_t ProbeGlitchFilterSamples(const GlitchFilter& filter, double sampleRateHz);

// Why `configuration` cannot be applied on `port`, one sentence each, in a fixed order;
// empty when it can:
//   "Smart cable port {} is out of range (0 to 4)"
//   "Threshold {} V is not a finite number"                       (single-ended; infinite or NaN)
//   "Channel {}: front-end bit A must be 0 or 1, not {}"   (and bit B; differential)
//   "Channel {}: pattern generator {} must be a multiple of 10, not {}"  (only when enabled)
//   "Channel {}: pattern generator {} must fit in 10 bits, not {}"       (only when enabled)
// A threshold outside the pod's range is no error: the mapping clamps it with a warning.
std::vector<std::string> ValidateProbeConfiguration(const ProbeConfiguration& configuration, int port);

// Steps 3 and 4 for each form: fills `enables` with the enable flag of each physical channel.
// `applied` is the configuration applied last on this port, if any.
void ApplyProbeConfiguration(const DigitalProbeConfiguration& configuration, const ProbeMappingTarget& target,
                             const std::optional<ProbeConfiguration>& applied, ProbeCableOperations& cable,
                             KezFpga& fpga, std::array<bool, 4>& enables);
void ApplyProbeConfiguration(const DiffDigitalProbeConfiguration& configuration, const ProbeMappingTarget& target,
                             const std::optional<ProbeConfiguration>& applied, ProbeCableOperations& cable,
                             KezFpga& fpga, std::array<bool, 4>& enables);

// The whole mapping, steps 1 to 6 above; `markApplied` (may be empty) runs between the cable
// step and the final enables. Refuses what ValidateProbeConfiguration refuses, first.
void MapProbeConfiguration(const ProbeConfiguration& configuration, uint64_t id, const ProbeMappingTarget& target,
                           const std::optional<ProbeConfiguration>& applied, ProbeCableOperations& cable, KezFpga& fpga,
                           const std::function<void()>& markApplied);

}  // namespace Zelkor
