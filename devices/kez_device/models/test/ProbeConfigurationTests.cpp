// Probe configurations: JSON round trips and bad documents; the mapping onto the FPGA's
// registers and the cable as a trace of writes (CC2 channel order, glitch-filter table,
// threshold clamp and skip, differential front end, hold-offs, refusals before any write).

#include "kez_device/models/ProbeConfigurationMapping.h"
#include "kez_device/models/testing/JsonTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {
namespace {

// --- JSON ---------------------------------------------------------------------------------

ProbeConfiguration BusySingleEnded()
{
    // The bad-document cases edit this value by path and index, so channel 1 has to keep its
    // picosecond filter and pattern generator, and channel 2 has to exist. Channels 0 and 1 use
    // different glitch-filter alternatives, so one document covers both tags.
    DigitalProbeConfiguration configuration;
    configuration.mThresholdVolts = 1.8;
    configuration.mChannels[0].mEnabled = true;
    configuration.mChannels[0].mGlitchFilter = GlitchFilterSamples{1234};
    configuration.mChannels[1].mEnabled = true;
    configuration.mChannels[1].mInvert = true;
    configuration.mChannels[1].mGlitchFilter = GlitchFilterPicoseconds{1'000'000};
    configuration.mChannels[1].mPatternGeneratorEnabled = true;
    // Positional, in the order the keys are written: on, off, start delay, parameter high,
    // parameter low, all high, all low. 1023 is the largest high parameter that fits in 10 bits.
    configuration.mChannels[1].mPatternGenerator = {100, 200, 30, 1023, 7, 40, 50};
    configuration.mChannels[2].mSimulatedSignal = SerialGeneratorConfiguration{115200, 4, {0x41}};
    configuration.mChannels[3].mSimulatedSignal = DutyCycleGeneratorConfiguration{0.25, 1e6};
    return configuration;
}

ProbeConfiguration BusyDifferential()
{
    DiffDigitalProbeConfiguration configuration;
    configuration.mChannels[0].mEnabled = true;
    configuration.mChannels[0].mFrontEndBitA = 1;
    configuration.mChannels[3].mFrontEndBitB = 1;
    // A negative count is legal in a document and must come back as -3. Raising it to the minimum
    // is left to the mapping, where -3 becomes 5.
    configuration.mChannels[3].mGlitchFilter = GlitchFilterSamples{-3};
    configuration.mChannels[2].mSimulatedSignal = ChirpGeneratorConfiguration{1, 2, 3};
    return configuration;
}

TEST(ProbeConfigurationJson, RoundTripsBothForms)
{
    // Equality is checked on the parsed value, not on the text. The two defaults matter because an
    // empty simulated signal leaves no key and still has to read back as empty.
    for (const ProbeConfiguration& configuration :
         {BusySingleEnded(), BusyDifferential(), ProbeConfiguration{DigitalProbeConfiguration{}},
          ProbeConfiguration{DiffDigitalProbeConfiguration{}}})
    {
        const std::string text = ToJsonText(configuration);
        EXPECT_EQ(FromJson<ProbeConfiguration>(text), configuration) << text;
    }
}

TEST(ProbeConfigurationJson, DefaultChannelWritesEveryKeyInOrder)
{
    // An empty simulatedSignal is left out altogether, not written as null, while a filter of zero
    // samples is still written with its type tag.
    DiffProbeChannelConfiguration channel;
    EXPECT_EQ(ToJsonText(channel),
              R"({"enabled":false,"invert":false,"glitchFilter":{"type":"GlitchFilterSamples","samples":0},)"
              R"("patternGenerator":{"samplesOn":0,"samplesOff":0,"startDelaySamples":0,"patternParameterHigh":0,)"
              R"("patternParameterLow":0,"allHighSamples":0,"allLowSamples":0},"patternGeneratorEnabled":false,)"
              R"("frontEndBitA":0,"frontEndBitB":0})");
    EXPECT_EQ(ToJsonText(DigitalProbeConfiguration{}).substr(0, 28), R"({"thresholdVolts":1.2,"chann)");
}

TEST(ProbeConfigurationJson, BadDocuments)
{
    const std::string good = ToJsonText(BusySingleEnded());
    // Each case makes one change to a good document. The edit's second member is raw JSON put in
    // place of the value, so "1.2" with inner quotes is a string and 1 a number; nullopt removes
    // the member. A tag that fits no alternative gives the general variant message, while a fault
    // inside a matched alternative gives that member's own message.
    const std::pair<JsonEdit, const char*> cases[] = {
        {{"/type", R"("ProbeConfiguration")"}, "all variant options failed to parse"},
        {{"/type", std::nullopt}, "json value is not present for IsRapidJsonType<std::string>"},
        {{"/thresholdVolts", R"("1.2")"}, "json value is not a Number. It's a String"},
        {{"/channels", "[]"}, "error deserializing std::array, expected length 4, got 0"},
        {{"/channels/0/glitchFilter", R"({"type":"GlitchFilterNanoseconds","nanoseconds":4})"},
         "all variant options failed to parse"},
        {{"/channels/1/glitchFilter/picoseconds", "-5"},
         "json value is not an IsRapidJsonType<uint64_t>. It's a Number"},
        {{"/channels/1/patternGenerator/samplesOn", std::nullopt},
         "json value is not present for IsRapidJsonType<uint64_t>"},
        {{"/channels/2/enabled", "1"}, "json value is not an IsRapidJsonType<bool>. It's a Number"},
        {{"/channels/2/simulatedSignal", R"({"type":"NoiseGeneratorConfiguration"})"},
         "all variant options failed to parse"},
    };
    for (const auto& [edit, message] : cases)
        EXPECT_EQ(ReadError<ProbeConfiguration>(EditJson(good, edit)), message) << edit.pointer;

    const std::string differential = ToJsonText(BusyDifferential());
    EXPECT_EQ(ReadError<ProbeConfiguration>(EditJson(differential, {"/channels/1/frontEndBitA", std::nullopt})),
              "json value is not present for IsRapidJsonType<unsigned int>");
}

TEST(ProbeConfigurationJson, AbsentOrNullSimulatedSignalIsEmpty)
{
    // Unlike the required keys above, simulatedSignal may be null or missing. Channels 3 and 2
    // both hold a signal before the edit, so the empty result comes from the edit. Index 0 of the
    // variant is the single-ended form.
    const std::string good = ToJsonText(BusySingleEnded());
    auto read = FromJson<ProbeConfiguration>(EditJson(good, {"/channels/3/simulatedSignal", "null"}));
    EXPECT_FALSE(std::get<0>(read).mChannels[3].mSimulatedSignal.has_value());
    read = FromJson<ProbeConfiguration>(EditJson(good, {"/channels/2/simulatedSignal", std::nullopt}));
    EXPECT_FALSE(std::get<0>(read).mChannels[2].mSimulatedSignal.has_value());
}

// --- mapping --------------------------------------------------------------------------------

// Every FPGA register write and cable call, in order, as text.
class MappingTrace : public ProbeCableOperations
{
public:
    // The FPGA's transport lambda captures this, so a trace has to stay where it was built: a
    // copied lambda would go on recording into the first object. Register writes and cable calls
    // share mCalls, which makes their relative order testable.
    MappingTrace()
        : mFpga([this](std::span<const uint8_t> write, std::span<uint8_t> read) {
              ASSERT_EQ(write.size(), 6u) << "only register writes expected";
              ASSERT_TRUE(read.empty());
              // The address travels high byte first and the value low byte first: 01 C0 00 08 00
              // 00 is recorded as fpga 0x1C0=0x800.
              const unsigned address = (write[0] << 8) | write[1];
              const uint32_t value = write[2] | (write[3] << 8) | (write[4] << 16) | (uint32_t(write[5]) << 24);
              mCalls.push_back(fmt::format("fpga 0x{:03X}=0x{:X}", address, value));
          })
    {
    }

    void DigitalProbe_SetDacVoltage(int32_t boardRevision, double volts) override
    {
        mCalls.push_back(fmt::format("dac rev{} {}V", boardRevision, volts));
    }
    void DiffDigitalProbe_SetFrontEnd(const std::array<std::pair<uint8_t, uint8_t>, 4>& bits) override
    {
        mCalls.push_back(fmt::format("frontend {}{} {}{} {}{} {}{}", bits[0].first, bits[0].second, bits[1].first,
                                     bits[1].second, bits[2].first, bits[2].second, bits[3].first, bits[3].second));
    }
    // Traced for its place after the DAC or front-end write; the tests do not check the 0 it
    // returns.
    uint32_t ReadDacCode() override
    {
        mCalls.push_back("read DacCode");
        return 0;
    }

    // Returns the calls of this one mapping, since the trace is cleared first. The callback is
    // recorded as "applied" to show where it falls between the hold-off write and the final
    // enables. An empty applied means nothing was set before, so the threshold is written. If the
    // mapping throws, mCalls keeps what was recorded up to then.
    std::vector<std::string> Map(const ProbeConfiguration& configuration, uint64_t id, ProbeMappingTarget target,
                                 const std::optional<ProbeConfiguration>& applied = std::nullopt)
    {
        mCalls.clear();
        MapProbeConfiguration(configuration, id, target, applied, *this, mFpga,
                              [this] { mCalls.push_back("applied"); });
        return mCalls;
    }

    KezFpga mFpga;
    std::vector<std::string> mCalls;
};

ProbeMappingTarget Port(uint8_t port, CableOrientation orientation = CableOrientation::CC1)
{
    return ProbeMappingTarget::From(port, orientation, 2,
                                    GetKezDeviceConstants(KezPodPartNumber::KezPod_4ch_200Mhz_12b_1000Ms));
}

TEST(ProbeMapping, ChannelTableIsItsOwnInverse)
{
    // CC1 leaves the numbers alone and CC2 reverses them: 0, 1, 2, 3 become 3, 2, 1, 0. Mapping
    // twice returns the start, so one table serves both directions.
    for (uint32_t channel = 0; channel < 4; ++channel)
    {
        EXPECT_EQ(MapProbeChannel(CableOrientation::CC1, channel), channel);
        EXPECT_EQ(MapProbeChannel(CableOrientation::CC2, channel), 3 - channel);
        EXPECT_EQ(MapProbeChannel(CableOrientation::CC2, *MapProbeChannel(CableOrientation::CC2, channel)), channel);
    }
    // Numbers past 3 give no channel in either orientation; with CC2, an unsigned 3 - 255 would
    // wrap around.
    EXPECT_EQ(MapProbeChannel(CableOrientation::CC1, 4), std::nullopt);
    EXPECT_EQ(MapProbeChannel(CableOrientation::CC2, 255), std::nullopt);
}

TEST(ProbeMapping, GlitchFilterTable)
{
    // A time is first turned into samples at the given rate, then the count is rounded down to a
    // multiple of 10 and held within 5 to 250000. So 1234 gives 1230, while 7 rounds to 0 and is
    // raised to 5. Limiting before rounding would let small counts end at 0.
    const std::pair<GlitchFilter, uint32_t> cases[] = {
        {GlitchFilterPicoseconds{1'000'000}, 1000},
        {GlitchFilterPicoseconds{1234}, 5},
        {GlitchFilterSamples{7}, 5},
        {GlitchFilterSamples{1234}, 1230},
        {GlitchFilterSamples{1'000'000}, 250000},
        {GlitchFilterSamples{0}, 5},
        {GlitchFilterSamples{10}, 10},
        {GlitchFilterPicoseconds{UINT64_MAX}, 250000},
        // Beyond 32 bits the count saturates instead of wrapping (2^32 + 7 would give 7).
        {GlitchFilterSamples{4'294'967'303}, 250000},
        {GlitchFilterSamples{5'000'000'000}, 250000},
        {GlitchFilterSamples{-3}, 5},
    };
    for (const auto& [filter, samples] : cases)
        EXPECT_EQ(ProbeGlitchFilterSamples(filter, 1e9), samples);
    EXPECT_EQ(ProbeGlitchFilterSamples(GlitchFilterPicoseconds{1'000'000}, 1e8), 100u);
}

TEST(ProbeMapping, Cc2RoutesChannelZeroToPhysicalThree)
{
    // The enabled channel has two numbers here. Its pattern generator keeps the logical one, 4 x 2
    // + 0 = 8, while its input register and enable bit use physical channel 3. The port's enables
    // are cleared before anything else and set after the callback, so the channel stays off while
    // its registers change.
    MappingTrace trace;
    DigitalProbeConfiguration configuration;
    configuration.mChannels[0].mEnabled = true;
    configuration.mChannels[0].mPatternGeneratorEnabled = true;
    configuration.mChannels[0].mPatternGenerator = {100, 200, 0, 3, 4, 10, 20};
    configuration.mChannels[0].mGlitchFilter = GlitchFilterSamples{25};
    const auto calls = trace.Map(configuration, 0x1'0000'0007, Port(2, CableOrientation::CC2));
    const std::vector<std::string> expected = {
        "fpga 0x1C0=0x0",    // port 2's enables cleared
        "fpga 0x188=0x7",    // configuration id, low 32 bits
        "fpga 0x230=0xA",    // pattern generator 4 x 2 + 0: on / 10
        "fpga 0x290=0x14",   //   off / 10
        "fpga 0x2F0=0x0",    //   start delay
        "fpga 0x350=0xC04",  //   parameters high << 10 | low
        "fpga 0x3B0=0x1",    //   all high / 10
        "fpga 0x410=0x2",    //   all low / 10
        "fpga 0x1C4=0x100",  // generator 8 enabled
        "fpga 0x14C=0x14",   // physical channel 3 of port 2: 0x120 + 32 + 12, glitch 20
        "dac rev2 1.2V",
        "read DacCode",
        "fpga 0x0D0=0x30D40",  // 2 ms
        "applied",
        "fpga 0x1C0=0x800",  // bit 4 x 2 + 3
    };
    EXPECT_EQ(calls, expected);
}

TEST(ProbeMapping, BlankConfigurationOnlyClearsAndSetsTheHoldoff)
{
    // The same threshold is passed as already applied, so neither the DAC write nor the read after
    // it takes place. With no channel enabled, the channel and generator registers are left alone
    // too, but the hold-off and the callback still follow.
    MappingTrace trace;
    const auto calls =
        trace.Map(DigitalProbeConfiguration{}, 1, Port(0), ProbeConfiguration{DigitalProbeConfiguration{}});
    EXPECT_EQ(calls, (std::vector<std::string>{"fpga 0x1C0=0x0", "fpga 0x180=0x1", "fpga 0x0D0=0x30D40", "applied",
                                               "fpga 0x1C0=0x0"}));
}

TEST(ProbeMapping, ThresholdIsWrittenOnlyWhenItChangesAndClampedToThePodRange)
{
    MappingTrace trace;
    auto withThreshold = [](double volts) {
        DigitalProbeConfiguration configuration;
        configuration.mThresholdVolts = volts;
        return ProbeConfiguration{configuration};
    };
    auto dacCalls = [](const std::vector<std::string>& calls) {
        std::vector<std::string> dac;
        for (const auto& call : calls)
            if (call.rfind("dac", 0) == 0)
                dac.push_back(call);
        return dac;
    };
    EXPECT_EQ(dacCalls(trace.Map(withThreshold(1.8), 1, Port(1))), std::vector<std::string>{"dac rev2 1.8V"});
    EXPECT_TRUE(dacCalls(trace.Map(withThreshold(1.8), 2, Port(1), withThreshold(1.8))).empty());
    EXPECT_EQ(dacCalls(trace.Map(withThreshold(1.2), 3, Port(1), withThreshold(1.8))),
              std::vector<std::string>{"dac rev2 1.2V"});
    // Clamping turns 5.0 into 3.1 and, in the next check, 0.1 into 0.6, the two ends of this pod's
    // range.
    EXPECT_EQ(dacCalls(trace.Map(withThreshold(5.0), 4, Port(1), withThreshold(1.2))),
              std::vector<std::string>{"dac rev2 3.1V"});
    EXPECT_EQ(dacCalls(trace.Map(withThreshold(0.1), 5, Port(1), withThreshold(5.0))),
              std::vector<std::string>{"dac rev2 0.6V"});
    // A differential configuration applied before does not count as the same threshold.
    EXPECT_EQ(dacCalls(trace.Map(withThreshold(1.2), 6, Port(1), ProbeConfiguration{DiffDigitalProbeConfiguration{}})),
              std::vector<std::string>{"dac rev2 1.2V"});
}

TEST(ProbeMapping, DifferentialWritesTheFrontEndEveryTimeWithTenMilliseconds)
{
    // Channel 1 of port 4 has its register at 0x120 + 64 + 4 = 0x164, where 0x100005 is the invert
    // bit plus the minimum filter of 5; its enable is bit 4 x 4 + 1 = 17. The front-end text gives
    // bits A and B per channel, and channel 2's B is sent although that channel is disabled.
    MappingTrace trace;
    DiffDigitalProbeConfiguration configuration;
    configuration.mChannels[1].mEnabled = true;
    configuration.mChannels[1].mInvert = true;
    configuration.mChannels[1].mFrontEndBitA = 1;
    configuration.mChannels[2].mFrontEndBitB = 1;
    const std::vector<std::string> expected = {
        "fpga 0x1C0=0x0", "fpga 0x190=0x9",     "fpga 0x1C4=0x0", "fpga 0x164=0x100005", "frontend 00 10 01 00",
        "read DacCode",   "fpga 0x0D0=0xF4240", "applied",        "fpga 0x1C0=0x20000",
    };
    EXPECT_EQ(trace.Map(configuration, 9, Port(4)), expected);
    // Passing the same configuration as applied changes nothing in the trace: unlike the
    // threshold, the front end is not compared with what was set before.
    const std::vector<std::string> again = trace.Map(configuration, 9, Port(4), ProbeConfiguration{configuration});
    EXPECT_EQ(again, expected);
}

TEST(ProbeMapping, RefusesBeforeAnythingIsWritten)
{
    struct Case
    {
        ProbeConfiguration mConfiguration;
        int mPort;
        std::vector<std::string> mErrors;
    };
    DigitalProbeConfiguration notANumber;
    notANumber.mThresholdVolts = std::numeric_limits<double>::quiet_NaN();
    // Three faults in one generator: 15 and 5 are not multiples of 10, and 1024 needs 11 bits. All
    // three are expected in one answer, the multiples before the 10-bit check.
    DigitalProbeConfiguration pattern;
    pattern.mChannels[2].mEnabled = true;
    pattern.mChannels[2].mPatternGeneratorEnabled = true;
    pattern.mChannels[2].mPatternGenerator = {15, 20, 0, 1024, 0, 10, 5};
    // The generator of a disabled channel is not checked, so the same values give no errors.
    DigitalProbeConfiguration disabledPattern = pattern;
    disabledPattern.mChannels[2].mEnabled = false;
    // Errors follow the channel number, not the order of assignment: channel 0 is reported before
    // channel 3.
    DiffDigitalProbeConfiguration bits;
    bits.mChannels[3].mFrontEndBitA = 2;
    bits.mChannels[0].mFrontEndBitB = 7;
    const Case cases[] = {
        {DigitalProbeConfiguration{}, 5, {"Smart cable port 5 is out of range (0 to 4)"}},
        {DigitalProbeConfiguration{}, -1, {"Smart cable port -1 is out of range (0 to 4)"}},
        {notANumber, 0, {"Threshold nan V is not a finite number"}},
        {pattern,
         0,
         {"Channel 2: pattern generator samplesOn must be a multiple of 10, not 15",
          "Channel 2: pattern generator allLowSamples must be a multiple of 10, not 5",
          "Channel 2: pattern generator patternParameterHigh must fit in 10 bits, not 1024"}},
        {disabledPattern, 0, {}},
        {bits,
         3,
         {"Channel 0: front-end bit B must be 0 or 1, not 7", "Channel 3: front-end bit A must be 0 or 1, not 2"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ValidateProbeConfiguration(c.mConfiguration, c.mPort), c.mErrors);
        // Valid cases have nothing to refuse, and -1 would turn into port 255 in the cast to
        // uint8_t below.
        if (c.mErrors.empty() || c.mPort < 0)
            continue;
        MappingTrace trace;
        try
        {
            trace.Map(c.mConfiguration, 1, Port(static_cast<uint8_t>(c.mPort)));
            ADD_FAILURE() << c.mErrors.front();
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_EQ(error.what(), fmt::format("{}", fmt::join(c.mErrors, "\n")));
        }
        // Validation has to come before the first write: a refused configuration must not even
        // clear the port's enables.
        EXPECT_TRUE(trace.mCalls.empty());
    }
}

}  // namespace
}  // namespace Zelkor::Testing
