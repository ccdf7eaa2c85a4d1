/*
 * Checks a probe configuration and carries it out on the FPGA and the cable. MapProbeConfiguration
 * leads: it validates, switches the port's channels off, visits the variant to reach the overload
 * for the probe form, and switches the wanted channels on last. Both overloads share ApplyChannels
 * for the FPGA side and differ in the cable step and hold-off. The code keeps no state of its own;
 * what was applied before comes in as a parameter, so the caller has to record it.
 */
#include "kez_device/models/ProbeConfigurationMapping.h"

#include "kez_device/models/KezConstants.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Zelkor {

namespace {

constexpr double kSingleEndedHoldoffSeconds = 0.002;
constexpr double kDifferentialHoldoffSeconds = 0.01;

// Writes the channels of either form (step 3) and returns the enable flags.
template <class Channels>
std::array<bool, 4> ApplyChannels(const Channels& channels, const ProbeMappingTarget& target, KezFpga& fpga)
{
    // Starts all false and is indexed by physical channel. With CC2 and only configuration channel
    // 0 enabled the result is {false, false, false, true}.
    std::array<bool, 4> enables{};
    for (uint8_t i = 0; i < kProbeChannelCount; ++i)
    {
        const ProbeChannelConfiguration& channel = channels[i];
        // Dereferenced without a test because i stays below kProbeChannelCount, the one condition
        // under which MapProbeChannel gives no value.
        const uint8_t physical = *MapProbeChannel(target.mOrientation, i);
        enables[physical] = channel.mEnabled;
        // The flag is already stored, so a disabled channel still counts in the result; its
        // filter, invert and generator settings are not written.
        if (!channel.mEnabled)
            continue;
        const uint32_t pulseWidth = ProbeGlitchFilterSamples(channel.mGlitchFilter, target.mSmartCableSampleRateHz);
        // The pattern generator follows the configuration channel, the channel settings the
        // physical channel.
        if (channel.mPatternGeneratorEnabled)
            SetSmartCableDigitalTestPattern(fpga, target.mPort, i, channel.mPatternGenerator);
        // Comes after the pattern, so a generator switched on here has its parameters. It is also
        // called with false, which turns off a generator that an earlier configuration had enabled
        // on this channel.
        fpga.SetEnabledPatternGeneratorChannel(target.mPort, i, channel.mPatternGeneratorEnabled);
        ZLOG_INFO(Loggers::device, "Updating LA ch {}, invert={} glitch={} pattern_gen_enabled={}", physical,
                  channel.mInvert, pulseWidth, channel.mPatternGeneratorEnabled);
        fpga.SetSmartCableDigitalConfiguration(target.mPort, physical, {channel.mInvert, pulseWidth});
    }
    return enables;
}

void CheckPatternGenerator(const KezFpgaTypes::DigitalTestPatternConfiguration& pattern, int channel,
                           std::vector<std::string>& errors)
{
    // Held as 64-bit values so that one pair of loops can test all the counts, whatever the width
    // of each field.
    const std::pair<const char*, uint64_t> counts[] = {
        {"samplesOn", pattern.mSamplesOn},
        {"samplesOff", pattern.mSamplesOff},
        {"startDelaySamples", pattern.mStartDelaySamples},
        {"allHighSamples", pattern.mAllHighSamples},
        {"allLowSamples", pattern.mAllLowSamples},
    };
    // 25 fails here since 25 % 10 is 5. A count can fail both this test and the size test below,
    // and is then listed twice.
    for (const auto& [name, value] : counts)
        if (value % 10 != 0)
            errors.push_back(
                fmt::format("Channel {}: pattern generator {} must be a multiple of 10, not {}", channel, name, value));
    // The counts are written divided by 10 into 32-bit registers.
    for (const auto& [name, value] : counts)
        if (value / 10 > std::numeric_limits<uint32_t>::max())
            errors.push_back(fmt::format("Channel {}: pattern generator {} is too large: {}", channel, name, value));
    const std::pair<const char*, uint16_t> parameters[] = {
        {"patternParameterHigh", pattern.mPatternParameterHigh},
        {"patternParameterLow", pattern.mPatternParameterLow},
    };
    // 1u << 10 is 1024, so 1023 is the largest value accepted.
    for (const auto& [name, value] : parameters)
        if (value >= (1u << 10))
            errors.push_back(
                fmt::format("Channel {}: pattern generator {} must fit in 10 bits, not {}", channel, name, value));
}

}  // namespace

ProbeMappingTarget ProbeMappingTarget::From(uint8_t port, CableOrientation orientation, int32_t boardRevision,
                                            const KezDeviceConstants& constants)
{
    // Filled by position: the order must match the fields of ProbeMappingTarget. The last three
    // are all doubles, so the compiler would not notice a swap.
    return {port,
            orientation,
            boardRevision,
            constants.mSmartCableSampleRateHz,
            constants.mMinSmartCableThresholdVoltage,
            constants.mMaxSmartCableThresholdVoltage};
}

std::optional<uint8_t> MapProbeChannel(CableOrientation orientation, uint32_t channel)
{
    if (channel >= kProbeChannelCount)
        return std::nullopt;
    // With CC2 channel 0 becomes 3 and 1 becomes 2. Applying it twice gives the channel back,
    // which is why one function serves both directions.
    return static_cast<uint8_t>(orientation == CableOrientation::CC2 ? 3 - channel : channel);
}

uint32_t ProbeGlitchFilterSamples(const GlitchFilter& filter, double sampleRateHz)
{
    uint32_t samples = 0;
    if (const auto* count = std::get_if<GlitchFilterSamples>(&filter))
    {
        // Saturated rather than cut to 32 bits, so that a huge count stays a long filter.
        samples = static_cast<uint32_t>(std::clamp<int64_t>(count->mSamples, 0, std::numeric_limits<uint32_t>::max()));
    }
    else
    {
        // 26500 ps at 1e9 Hz is 26.5 samples, cut to 26 here and brought down to 20 by the
        // quantizing below.
        const double converted = std::trunc(
            static_cast<double>(std::get<GlitchFilterPicoseconds>(filter).mPicoseconds) / 1e12 * sampleRateHz);
        // Beyond 32 bits the filter is at its maximum anyway; converting would be undefined.
        samples = converted >= 4294967295.0 ? std::numeric_limits<uint32_t>::max()
                  : converted > 0.0         ? static_cast<uint32_t>(converted)
                                            : 0;
    }
    // Both forms pass through here, so a count of 0, or a negative one clamped to 0, comes out as
    // the minimum of 5.
    return QuantizePulseWidth(samples);
}

std::vector<std::string> ValidateProbeConfiguration(const ProbeConfiguration& configuration, int port)
{
    std::vector<std::string> errors;
    // The limit comes from the constant while the text spells out 0 to 4, so the two have to
    // change together.
    if (port < 0 || port >= static_cast<int>(KezConstants::MaxSmartCablePortCount))
        errors.push_back(fmt::format("Smart cable port {} is out of range (0 to 4)", port));
    // Generic because the two forms hold different channel types. Only generators that
    // ApplyChannels would write are checked, so odd values in an unused generator do not block a
    // configuration.
    auto checkChannels = [&](const auto& channels) {
        for (int i = 0; i < kProbeChannelCount; ++i)
            if (channels[i].mEnabled && channels[i].mPatternGeneratorEnabled)
                CheckPatternGenerator(channels[i].mPatternGenerator, i, errors);
    };
    if (const auto* single = std::get_if<DigitalProbeConfiguration>(&configuration))
    {
        if (!std::isfinite(single->mThresholdVolts))
            errors.push_back(fmt::format("Threshold {} V is not a finite number", single->mThresholdVolts));
        checkChannels(single->mChannels);
    }
    else
    {
        const auto& differential = std::get<DiffDigitalProbeConfiguration>(configuration);
        // Tested for disabled channels too, because the mapping sends the bits of all four
        // channels to the cable.
        for (int i = 0; i < kProbeChannelCount; ++i)
        {
            const auto& channel = differential.mChannels[i];
            if (channel.mFrontEndBitA > 1)
                errors.push_back(
                    fmt::format("Channel {}: front-end bit A must be 0 or 1, not {}", i, channel.mFrontEndBitA));
            if (channel.mFrontEndBitB > 1)
                errors.push_back(
                    fmt::format("Channel {}: front-end bit B must be 0 or 1, not {}", i, channel.mFrontEndBitB));
        }
        checkChannels(differential.mChannels);
    }
    return errors;
}

void ApplyProbeConfiguration(const DigitalProbeConfiguration& configuration, const ProbeMappingTarget& target,
                             const std::optional<ProbeConfiguration>& applied, ProbeCableOperations& cable,
                             KezFpga& fpga, std::array<bool, 4>& enables)
{
    enables = ApplyChannels(configuration.mChannels, target, fpga);

    // Null when nothing was applied yet or the last form was differential; the DAC is then written
    // whatever the threshold.
    const auto* previous = applied ? std::get_if<DigitalProbeConfiguration>(&*applied) : nullptr;
    // Compares the requested values, not the clamped ones. With a maximum of 3.1, a repeated
    // request for 5.0 skips both DAC and warning, while going from 5.0 to 4.0 warns and writes 3.1
    // again.
    if (previous == nullptr || previous->mThresholdVolts != configuration.mThresholdVolts)
    {
        const double requested = configuration.mThresholdVolts;
        double limited = requested;
        if (limited < target.mMinSmartCableThresholdVoltage)
            limited = target.mMinSmartCableThresholdVoltage;
        if (limited > target.mMaxSmartCableThresholdVoltage)
            limited = target.mMaxSmartCableThresholdVoltage;
        if (!(limited == requested))
            ZLOG_WARN(Loggers::device, "Requested LASC voltage out of range: {}, clamping to {}", requested, limited);
        cable.DigitalProbe_SetDacVoltage(target.mBoardRevision, limited);
        (void)cable.ReadDacCode();
    }
    // Outside the threshold test, so the hold-off is set even when the DAC is left alone.
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(kSingleEndedHoldoffSeconds);
}

void ApplyProbeConfiguration(const DiffDigitalProbeConfiguration& configuration, const ProbeMappingTarget& target,
                             const std::optional<ProbeConfiguration>&, ProbeCableOperations& cable, KezFpga& fpga,
                             std::array<bool, 4>& enables)
{
    enables = ApplyChannels(configuration.mChannels, target, fpga);

    std::array<std::pair<uint8_t, uint8_t>, 4> bits{};
    // Indexed by configuration channel, without the orientation mapping that the enables go
    // through.
    for (size_t i = 0; i < kProbeChannelCount; ++i)
        bits[i] = {configuration.mChannels[i].mFrontEndBitA, configuration.mChannels[i].mFrontEndBitB};
    cable.DiffDigitalProbe_SetFrontEnd(bits);
    (void)cable.ReadDacCode();
    fpga.SetDigitalSmartCableInitialHoldoffSeconds(kDifferentialHoldoffSeconds);
}

void MapProbeConfiguration(const ProbeConfiguration& configuration, uint64_t id, const ProbeMappingTarget& target,
                           const std::optional<ProbeConfiguration>& applied, ProbeCableOperations& cable, KezFpga& fpga,
                           const std::function<void()>& markApplied)
{
    // Has to stay ahead of the first driver call: a refused configuration then leaves the port
    // running as it was.
    const std::vector<std::string> errors = ValidateProbeConfiguration(configuration, target.mPort);
    if (!errors.empty())
    {
        std::string text;
        // The separator goes before each reason but the first, so the text has no trailing line
        // break.
        for (const auto& error : errors)
            text += (text.empty() ? "" : "\n") + error;
        throw std::invalid_argument(text);
    }

    fpga.SetEnabledSmartCableDigitalChannels(target.mPort, {false, false, false, false});
    ZLOG_INFO(Loggers::device, "Setting smart cable configuration id port={} id={}", target.mPort, id);
    // Keeps the low 32 bits: id 4294967297 is written as 1, while the log line above shows it in
    // full.
    fpga.SetSmartCableConfigurationId(target.mPort, static_cast<uint32_t>(id));

    // Local until the end: if the visit or markApplied throws, these flags never reach the FPGA
    // and the port stays disabled.
    std::array<bool, 4> enables{};
    std::visit([&](const auto& form) { ApplyProbeConfiguration(form, target, applied, cable, fpga, enables); },
               configuration);
    // Calling an empty std::function would throw std::bad_function_call.
    if (markApplied)
        markApplied();
    // Last, so the channels start only once filters, generators, cable and hold-off are set. By
    // now markApplied has run, so a failure here leaves the configuration recorded as applied but
    // its channels off.
    fpga.SetEnabledSmartCableDigitalChannels(target.mPort, enables);
}

}  // namespace Zelkor
