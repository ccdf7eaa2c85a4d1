/*
 * Runs the oscilloscope instrument against a fake device that records hardware calls and register
 * values. The first group of tests queues configurations and checks the ids, the writes they cause
 * and the errors. The data tests go on from there: an emulated generator reads the registers the
 * instrument wrote, produces the matching byte stream, and its packets are handed back through
 * HandleData. Published chunks, digital messages and log lines are then compared with what the
 * stream contained. A configuration must therefore be applied before a stream is made from it.
 */
#include "kez_device/instruments/KezOscilloscopeInstrument.h"

#include "kez_device/instruments/testing/FakeScopeDevice.h"

#include "kez_device/KezCalibration.h"
#include "kez_device/emulated/EmulatedCaptureSettings.h"
#include "kez_device/emulated/EmulatedStreamGenerator.h"
#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {
namespace {

using namespace std::chrono_literals;

// Matches a whole trace entry, whereas CountPrefix also accepts entries that carry values after
// the prefix.
bool Contains(const std::vector<std::string>& trace, const std::string& entry)
{
    return std::find(trace.begin(), trace.end(), entry) != trace.end();
}

size_t CountPrefix(const std::vector<std::string>& trace, const std::string& prefix)
{
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a starts-with test that does not scan the rest of the entry.
    return static_cast<size_t>(
        std::count_if(trace.begin(), trace.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// Smallest useful setup for these tests: analog channel 0 on, with a window that runs from the
// trigger to index 512 and has nothing before it.
OscilloscopeConfiguration OneChannel()
{
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[0].mAnalogSettings.mEnabled = true;
    c.mAnalogSamplingConfiguration.mPreTriggerIndex = 0;
    c.mAnalogSamplingConfiguration.mPostTriggerIndex = 512;
    return c;
}

// Each test starts after the default configuration, id 1, has been applied and written. The first
// configuration a test applies itself therefore gets id 2.
class OscilloscopeInstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mInjector.Add(std::make_shared<Graph::DefaultTaskExecutorProvider>());
        mScope = std::make_shared<KezOscilloscopeInstrument>(mInjector, mDevice, DefaultCalibrationProfile());
        mScope->Initialize();
        ASSERT_TRUE(mScope->WaitForApplied(1, 10s));
        // Being listed as applied is not enough: the fake must also have seen the call, or the
        // initial writes could still land in a trace the test is reading.
        ASSERT_TRUE(mDevice->WaitForCalls(1));
    }

    // Queues a configuration and waits until the task has written it.
    uint32_t Apply(const OscilloscopeConfiguration& configuration, uint64_t callId = 7)
    {
        // The count is read before the configuration is queued. Read afterwards, it might already
        // include the new call, and the wait below would ask for one that never comes.
        const uint64_t calls = mDevice->Calls();
        const uint32_t id = mScope->SetConfiguration(configuration, callId);
        EXPECT_TRUE(mScope->WaitForApplied(id, 10s));
        EXPECT_TRUE(mDevice->WaitForCalls(calls + 1));
        return id;
    }

    // The instrument and the test share this fake, so the test can read the trace and registers
    // and inject failures while the instrument uses it.
    std::shared_ptr<FakeScopeDevice> mDevice = std::make_shared<FakeScopeDevice>();
    DependencyInjector mInjector;
    std::shared_ptr<KezOscilloscopeInstrument> mScope;
};

TEST_F(OscilloscopeInstrumentTest, FirstConfigurationWritesEverything)
{
    const auto trace = mDevice->Trace();
    for (int ch = 0; ch < 4; ++ch)
    {
        EXPECT_EQ(CountPrefix(trace, fmt::format("VGA {}", ch)), 1u) << ch;
        EXPECT_EQ(CountPrefix(trace, fmt::format("DAC {}", ch)), 1u) << ch;
    }
    EXPECT_EQ(CountPrefix(trace, "AFE"), 1u);
    EXPECT_TRUE(Contains(trace, "W 054"));  // sampling
    const auto applied = mScope->GetAppliedStates();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].mId, 1u);
    EXPECT_EQ(applied[0].mCallId, 0u);
    // Registers are named by byte offset and stored as 32-bit words, so the offset is divided by
    // 4: 0x194 is 404, word 101.
    EXPECT_EQ(mDevice->Registers()[0x194 / 4], 1u);  // derived-digital configuration id
}

TEST_F(OscilloscopeInstrumentTest, ThresholdOnlyChangeWritesOnlyTheTrigger)
{
    OscilloscopeConfiguration c = OneChannel();
    c.mTriggerConfiguration.mEnabled = true;
    Apply(c);
    // Clearing after the first Apply, which waits for its writes, leaves just the writes of the
    // threshold change in the trace.
    mDevice->ClearTrace();
    c.mTriggerConfiguration.mThreshold = 0.1;
    Apply(c);
    const auto trace = mDevice->Trace();
    EXPECT_EQ(CountPrefix(trace, "VGA"), 0u);
    EXPECT_EQ(CountPrefix(trace, "DAC"), 0u);
    EXPECT_EQ(CountPrefix(trace, "AFE"), 0u);
    // The trace names a register write by its hexadecimal offset. None of these sampling registers
    // may be written again when just the trigger changes.
    for (const char* sampling : {"W 054", "W 058", "W 05C", "W 060", "W 064", "W 068", "W 094", "W 1B0"})
        EXPECT_FALSE(Contains(trace, sampling)) << sampling;
    EXPECT_TRUE(Contains(trace, "W 070"));
    EXPECT_TRUE(Contains(trace, "W 0A4"));
    // Analog channels back on at the end.
    EXPECT_EQ(mDevice->Registers()[0x1C0 / 4] >> 24 & 0xF, 1u);
}

// The instrument keeps the 16 newest states, newest first. The default has id 1 and the loop adds
// 2 to 17, which makes 17 states, so id 1 drops out and the list runs from 17 down to 2.
TEST_F(OscilloscopeInstrumentTest, SeventeenthStateEvictsTheOldest)
{
    OscilloscopeConfiguration c = OneChannel();
    for (int i = 0; i < 16; ++i)
    {
        // Thresholds from 0.00 to 0.15, so consecutive configurations in the loop differ.
        c.mTriggerConfiguration.mThreshold = 0.01 * i;
        EXPECT_EQ(Apply(c), static_cast<uint32_t>(i + 2));
    }
    const auto applied = mScope->GetAppliedStates();
    ASSERT_EQ(applied.size(), 16u);
    EXPECT_EQ(applied.front().mId, 17u);
    EXPECT_EQ(applied.back().mId, 2u);
}

// Validation happens inside SetConfiguration, before an id is drawn, so the caller gets the
// exception directly. After two refusals the next good configuration still gets 2, not 4.
TEST_F(OscilloscopeInstrumentTest, RefusedConfigurationTakesNoId)
{
    OscilloscopeConfiguration bad = OneChannel();
    bad.mTriggerConfiguration.mTriggerHoldoffSamples = -1;
    EXPECT_THROW(mScope->SetConfiguration(bad, 1), OscilloscopeConfigurationError);
    bad = OneChannel();
    bad.mAnalogSamplingConfiguration.mDownsampleRatio = 3;
    EXPECT_THROW(mScope->SetConfiguration(bad, 1), OscilloscopeConfigurationError);
    EXPECT_EQ(mScope->GetConfiguration().mId, 1u);
    EXPECT_EQ(Apply(OneChannel()), 2u);
}

// The width register has one word per channel, so channel 1 sits at 0x170 + 4. The mask 0x3FFFF
// keeps 18 bits, up to 262143, in which the limit of 250000 fits. At the 1e9 samples a second
// implied by the figure below, that limit is 250 microseconds.
TEST_F(OscilloscopeInstrumentTest, HugeDigitalPulseWidthIsClampedNotWrapped)
{
    OscilloscopeConfiguration c;
    c.mChannelConfigurations[1].mDigitalSettings.mEnabled = true;
    c.mChannelConfigurations[1].mDigitalSettings.mMinimumPulseWidthSeconds = 1e9;  // 1e18 samples
    Apply(c);
    // The glitch filter of channel 1 holds the largest width, not a wrapped one.
    EXPECT_EQ(mDevice->Registers()[(0x170 + 4) / 4] & 0x3FFFF, 250000u);
}

TEST_F(OscilloscopeInstrumentTest, HardwareErrorPutsTheInstrumentInErrorWithCode4)
{
    mDevice->mFailVga = true;
    OscilloscopeConfiguration c = OneChannel();
    // The changed voltage scale forces a VGA write. With unchanged analog settings the VGA is left
    // alone, as the threshold test shows, and the injected failure would never occur.
    c.mChannelConfigurations[0].mAnalogSettings.mAfeConfig = AfeConfig_VoltageScale{-0.2, 0.2};
    std::promise<void> failed;
    // The callback is registered before the configuration is queued, because the error arises on
    // the instrument's task and could otherwise come before anyone listens. The promise can be set
    // once, so a second report would throw.
    auto handle = mScope->RegisterErrorCallback([&](KezInstrumentError) { failed.set_value(); });
    const uint32_t id = mScope->SetConfiguration(c, 3);
    ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(mScope->HasError());
    const auto error = mScope->GetError();
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(error->message, "Error while updating oscilloscope configuration: VGA did not answer");
    // The failed configuration still heads the applied list. An id in that list tells that the
    // instrument took the configuration up, not that the hardware accepted it.
    EXPECT_EQ(mScope->GetAppliedStates().front().mId, id);
}

// The stream the emulated FPGA produces from the registers the pipeline wrote.
class OscilloscopeDataTest : public OscilloscopeInstrumentTest
{
protected:
    // A parsed header with the bytes that follow it. The payload is given the shared buffer along
    // with its span, so packets stay valid after Stream returns.
    struct Packet
    {
        KezDataHeader header;
        SharedSpanList payload;
    };

    // Free-running waveforms of channel 0.
    static OscilloscopeConfiguration FreeRun()
    {
        // Free running needs no threshold crossing, so waveforms appear whatever the signal does.
        OscilloscopeConfiguration c = OneChannel();
        c.mTriggerConfiguration.mEnabled = true;
        c.mTriggerConfiguration.mMode = ScopeTriggerMode::FreeRun;
        return c;
    }

    // The stream up to `samples` ADC samples after the trigger's initial mask.
    std::vector<Packet> Stream(uint64_t samples)
    {
        // The settings come from the registers as they are now, so Stream reflects the last
        // applied configuration. Called before Apply, it would describe the fixture's default.
        const auto settings = EmulatedCaptureSettings::FromRegisters(mDevice->Registers(), true);
        EmulatedStreamGenerator generator(EmulatedKezOptions{}, settings);
        const uint64_t limit = settings.initialMaskSamples + samples;
        auto bytes = std::make_shared<std::vector<uint8_t>>(1 << 20);
        // The buffer starts at 1 MiB and is cut to the number of bytes produced, so the loop below
        // does not parse the unused zeros at its end.
        bytes->resize(generator.Produce(*bytes, limit));
        std::vector<Packet> packets;
        size_t at = 0;
        while (at + 4 <= bytes->size())
        {
            uint32_t word = 0;
            // A packet can start at an offset that is not aligned for a 32-bit read, so the header
            // is copied out.
            std::memcpy(&word, bytes->data() + at, 4);
            const KezDataHeader header = ParseKezDataHeader(word);
            // The length includes the 4 header bytes. One below 4 would make the payload size
            // negative, and 0 would keep the loop in place for ever. A packet that runs past the
            // end is cut off, so parsing stops there.
            if (header.mLength < 4 || at + header.mLength > bytes->size())
                break;
            Packet p{header, {}};
            p.payload.PushBack(ByteSpan(bytes->data() + at + 4, header.mLength - 4), bytes);
            // Packets of other types are left out, but the position still moves past them.
            if (header.mType == KezDataType::Waveform || header.mType == KezDataType::Digital)
                packets.push_back(std::move(p));
            at += header.mLength;
        }
        return packets;
    }

    std::vector<Graph::RawWaveformData> Feed(const std::vector<Packet>& packets)
    {
        // The vector is declared before the callback handle, so the handle is destroyed first and
        // the callback does not outlast the vector it fills.
        std::vector<Graph::RawWaveformData> chunks;
        auto handle =
            mScope->WaveformCallbacks().RegisterCallback([&](std::shared_ptr<Graph::VectorRawWaveformData> batch) {
                chunks.insert(chunks.end(), batch->mChunks.begin(), batch->mChunks.end());
            });
        for (const Packet& p : packets)
            mScope->HandleData(p.header, p.payload);
        // The instrument gathers chunks into batches. Without the flush, the last unfinished batch
        // would be missing from the result.
        mScope->FlushPendingData();
        return chunks;
    }
};

TEST_F(OscilloscopeDataTest, PublishesTheEmulatedWaveformsWithExactSamplesAndTimes)
{
    const uint32_t id = Apply(FreeRun(), 42);
    const auto packets = Stream(20'000);
    ASSERT_FALSE(packets.empty());
    const auto chunks = Feed(packets);
    ASSERT_GE(chunks.size(), 3u);
    // The generator is built with default options, so this default signal of channel 0 gives the
    // exact value expected at any ADC sample index.
    const EmulatedAnalogSignal sine = DefaultEmulatedSignals().analog[0];
    Graph::GraphTime lastEnd;
    for (size_t k = 0; k < chunks.size(); ++k)
    {
        const auto& chunk = chunks[k];
        EXPECT_EQ(chunk.mChannel, 0);
        // The chunk carries both ids: 42 is the caller's, passed to Apply, and the device id is
        // the one the instrument returned.
        EXPECT_EQ(chunk.mConfigurationId, 42u);
        EXPECT_EQ(chunk.mDeviceConfigurationId, id);
        EXPECT_EQ(chunk.mTriggerSample, 0);
        EXPECT_FALSE(chunk.mRequestId.has_value());
        EXPECT_DOUBLE_EQ(chunk.mSampleRate, mDevice->mConstants.mAdcSampleRateHz);
        if (k > 0)
        {
            // Chunks may touch but not overlap or go back: each must begin at or after the end of
            // the one before.
            EXPECT_FALSE(chunk.GetGraphInterval().mBegin < lastEnd);
        }
        lastEnd = chunk.GetGraphInterval().mEnd;
        // Sample i of the chunk is ADC sample (start - origin) x rate + interval begin + i.
        const int64_t first =
            std::llround((chunk.mStartTime - mDevice->mOrigin) * chunk.mSampleRate) + chunk.mSampleInterval.mBegin;
        const SpanList samples = chunk.GetSamples();
        // Samples are 16-bit, so the byte size is halved: 1024 bytes give 512 values.
        std::vector<int16_t> values(samples.Size() / 2);
        samples.Copy(values.data(), 0, samples.Size());
        ASSERT_EQ(values.size(), static_cast<size_t>(chunk.mSampleInterval.Length()));
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(values[i], sine.At(static_cast<uint64_t>(first) + i)) << "chunk " << k << " sample " << i;
    }
}

TEST_F(OscilloscopeDataTest, UndecodablePacketGivesCode3)
{
    Apply(FreeRun());
    auto bytes = std::make_shared<std::vector<uint8_t>>(3, 0xAB);
    SharedSpanList payload;
    payload.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    // The header is consistent, 4 bytes plus 3 of payload, so the failure lies in the payload.
    // Three bytes cannot even hold the 4-byte configuration id with which waveform data begins.
    mScope->HandleData(KezDataHeader{7, 0, KezDataType::Waveform}, payload);
    ASSERT_TRUE(mScope->HasError());
    EXPECT_EQ(mScope->GetError()->code, 3);
    // Just the start of the message is compared, leaving the decoder's detail after it free to
    // change.
    EXPECT_EQ(mScope->GetError()->message.rfind("Error while deserializing waveform data: ", 0), 0u);
}

// An error that did not come from its packets (a configuration the hardware refused, a request
// that failed) leaves what still reaches it published: the device sent it before the error. One
// in its own packets refuses everything after it, whatever error came first.
TEST_F(OscilloscopeDataTest, AnErrorOutsideItsDataLeavesWhatStillReachesItPublished)
{
    Apply(FreeRun());
    const auto packets = Stream(60'000);
    ASSERT_GE(packets.size(), 3u);
    // Three parts: before the error, after it, after a packet it cannot read.
    const auto part = [&](size_t k) {
        const auto third = static_cast<std::ptrdiff_t>(packets.size() / 3);
        return std::vector<Packet>(packets.begin() + third * static_cast<std::ptrdiff_t>(k),
                                   k == 2 ? packets.end()
                                          : packets.begin() + third * static_cast<std::ptrdiff_t>(k + 1));
    };
    EXPECT_FALSE(Feed(part(0)).empty());
    const KezInstrumentError failed{KezOscilloscopeInstrument::kCommunicationFailure,
                                    "Error while applying the configuration: Forced failure"};
    // Sets the error directly, standing in for one raised by the configuration task, so the data
    // path itself has seen nothing bad yet.
    mScope->SetError(failed);
    EXPECT_FALSE(Feed(part(1)).empty());

    auto bytes = std::make_shared<std::vector<uint8_t>>(3, 0xAB);
    SharedSpanList undecodable;
    undecodable.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    mScope->HandleData(KezDataHeader{7, 0, KezDataType::Waveform}, undecodable);
    EXPECT_TRUE(Feed(part(2)).empty());
    // The first error stays stored although a packet failed to decode later. As GetError is the
    // same before and after that packet, the refusal of data cannot depend on it alone.
    EXPECT_EQ(mScope->GetError(), failed);
}

TEST_F(OscilloscopeDataTest, ConfigurationIdsOutOfStepAreIgnored)
{
    const uint32_t id = Apply(FreeRun());
    auto packets = Stream(5'000);
    ASSERT_FALSE(packets.empty());
    // The same bytes tagged with an id the instrument never applied.
    for (auto& p : packets)
    {
        if (p.header.mType != KezDataType::Waveform)
            continue;
        // The packets of a stream share one buffer, so the payload is copied before its bytes are
        // changed.
        auto copy = std::make_shared<std::vector<uint8_t>>(p.payload.Size());
        p.payload.Copy(copy->data(), 0, copy->size());
        const uint32_t wrong = id + 100;
        // The configuration id is the first 4 bytes of a waveform payload. The rest stays valid,
        // so the id alone decides that the data is ignored.
        std::memcpy(copy->data(), &wrong, 4);
        p.payload = {};
        p.payload.PushBack(ByteSpan(copy->data(), copy->size()), copy);
    }
    LogCapture log;
    EXPECT_TRUE(Feed(packets).empty());
    EXPECT_GE(log.Count(fmt::format("Ignoring configuration id {}, expected {}", id + 100, id)), 1u);
    // A wrong id is logged and its data skipped, but it does not put the instrument into error,
    // unlike a payload that cannot be decoded.
    EXPECT_FALSE(mScope->HasError());
}

TEST_F(OscilloscopeDataTest, ChunksWhoseTimestampsRunBackwardsAreDropped)
{
    Apply(FreeRun());
    auto packets = Stream(20'000);
    std::vector<Packet> waveform;
    std::copy_if(packets.begin(), packets.end(), std::back_inserter(waveform),
                 [](const Packet& p) { return p.header.mType == KezDataType::Waveform; });
    ASSERT_GE(waveform.size(), 3u);
    LogCapture log;
    // Each waveform is one chunk here: the latest one is published, an earlier one after it is not.
    ASSERT_EQ(Feed({waveform.back()}).size(), 1u);
    // This is a second Feed, after the first one flushed its batch. The instrument must therefore
    // remember the time of the last chunk across batches.
    const auto later = Feed({waveform.front()});
    EXPECT_TRUE(later.empty());
    EXPECT_GE(log.Count("Waveform timestamp jumped back in time"), 1u);
}

TEST_F(OscilloscopeDataTest, DdrOverflowOnEveryOtherWaveformIsLoggedOnceThenAtMostOnceASecondWithItsCount)
{
    Apply(FreeRun());
    auto packets = Stream(200'000);
    // A link that barely keeps up: every other waveform's first chunk says the one before it overflowed.
    constexpr uint16_t kFirstChunk = 1 << 9, kPreviousOverflow = 1 << 14;
    size_t firsts = 0, flagged = 0;
    for (Packet& p : packets)
    {
        if (p.header.mType != KezDataType::Waveform)
            continue;
        auto copy = std::make_shared<std::vector<uint8_t>>(p.payload.Size());
        p.payload.Copy(copy->data(), 0, copy->size());
        uint16_t flags = 0;
        std::memcpy(&flags, copy->data() + 10, 2);  // after the configuration id and the waveform id
        // The counter moves just for first chunks, because the left side is tested first. The
        // first, third and fifth of them stay as they are and the second, fourth and sixth get the
        // flag, so 21 waveforms give 10 flagged ones.
        if ((flags & kFirstChunk) == 0 || firsts++ % 2 == 0)
            continue;
        flags |= kPreviousOverflow;
        std::memcpy(copy->data() + 10, &flags, 2);
        p.payload = {};
        p.payload.PushBack(ByteSpan(copy->data(), copy->size()), copy);
        ++flagged;
    }
    ASSERT_GE(flagged, 10u);
    LogCapture log;
    // The time span includes the destruction of the instrument, which writes the last line. A run
    // of 2.5 seconds may then log 2 + 2 = 4 lines, as the division drops the fraction.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Feed(packets).empty());
    // The end of the stream logs what is still held back.
    mScope.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Brings the log up to date before its lines are read; the final count was written just now by
    // the instrument's destruction.
    log.Sync();
    const std::string text = "Previous waveform caused a DDR overflow event";
    std::vector<uint64_t> repeats;  // 0 for a line without a count
    for (const std::string& line : log.LinesContaining(text))
    {
        const std::string rest = line.substr(line.find(text) + text.size());
        // A plain line has nothing but its newline after the text. Otherwise the rest looks like "
        // (12 more times)": skipping two characters leaves "12 more times)", and the conversion
        // stops at the first non-digit and gives 12.
        repeats.push_back(rest == "\n" ? 0 : std::stoull(rest.substr(2)));
        if (repeats.back() > 0)
        {
            EXPECT_EQ(rest, fmt::format(" ({} more times)\n", repeats.back()));
        }
    }
    // At least the immediate first line and the one with the count held back at the end.
    ASSERT_GE(repeats.size(), 2u);
    EXPECT_EQ(repeats.front(), 0u);
    EXPECT_GT(repeats.back(), 0u);
    // Every flagged waveform counted once: a line without a count stands for one.
    uint64_t counted = 0;
    for (const uint64_t r : repeats)
        counted += r == 0 ? 1 : r;
    // A plain line followed by one with 11 more times adds up to 1 + 11 = 12 flagged waveforms. A
    // lost or doubled count would show here.
    EXPECT_EQ(counted, flagged);
    // Once, then at most once a second, then the rest at the end.
    EXPECT_LE(repeats.size(), 2 + static_cast<size_t>(elapsed / 1s));
}

TEST_F(OscilloscopeDataTest, ResetToDefaultDropsThePendingBatch)
{
    Apply(FreeRun());
    const auto packets = Stream(20'000);
    for (const auto& p : packets)
        mScope->HandleData(p.header, p.payload);
    mScope->ResetToDefault();
    size_t published = 0;
    // Registered after the reset, so it counts just what the flush still delivers. Batches
    // published while the packets were being handled are not part of the check.
    auto handle = mScope->WaveformCallbacks().RegisterCallback(
        [&](std::shared_ptr<Graph::VectorRawWaveformData> batch) { published += batch->mChunks.size(); });
    mScope->FlushPendingData();
    EXPECT_EQ(published, 0u);
}

TEST_F(OscilloscopeDataTest, DerivedDigitalPacketsBecomeMessagesOfTheirStream)
{
    OscilloscopeConfiguration c = FreeRun();
    // Channel 0 is now both analog and derived digital, so the stream mixes two packet types and
    // HandleData has to sort them by header.
    c.mChannelConfigurations[0].mDigitalSettings.mEnabled = true;
    const uint32_t id = Apply(c);
    std::vector<KezDigitalMessage> messages;
    auto handle =
        mScope->DigitalMessageCallbacks().RegisterCallback([&](std::shared_ptr<Graph::VectorKezDigitalMessage> batch) {
            messages.insert(messages.end(), batch->mMessages.begin(), batch->mMessages.end());
        });
    Feed(Stream(200'000));
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.front().mIsStart);
    for (const auto& m : messages)
    {
        EXPECT_EQ(m.mId, id);
        EXPECT_EQ(m.mChannel, 0);
        EXPECT_DOUBLE_EQ(m.mSamplingConfiguration.mSampleRate, mDevice->mConstants.mDerivedDigitalSampleRateHz);
        // All messages name the same start time, the one of their stream, rather than a time of
        // their own.
        EXPECT_EQ(m.mSamplingConfiguration.mStartTime, messages.front().mSamplingConfiguration.mStartTime);
        ASSERT_NE(m.mData, nullptr);
    }

    auto bytes = std::make_shared<std::vector<uint8_t>>(2, 0);
    SharedSpanList bad;
    bad.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    // The header claims 6 bytes, 4 of its own and 2 of payload, which is too short for digital
    // data. The code is the same 3 as for waveforms; the message tells the two apart.
    mScope->HandleData(KezDataHeader{6, 0, KezDataType::Digital}, bad);
    ASSERT_TRUE(mScope->HasError());
    EXPECT_EQ(mScope->GetError()->code, 3);
    EXPECT_EQ(mScope->GetError()->message.rfind("Error while deserializing digital data: ", 0), 0u);
}

// ResetToDefault runs on the device's thread while the data task fills the batch: both take
// the instrument's data lock (the thread sanitizer build checks it).
TEST_F(OscilloscopeDataTest, ResetToDefaultAndHandleDataDoNotRace)
{
    Apply(FreeRun());
    const auto packets = Stream(50'000);
    // Feeds and flushes the same packets 20 times while this thread resets the instrument 20
    // times. How the two interleave varies from run to run, so no published data is compared.
    std::thread data([&] {
        for (int round = 0; round < 20; ++round)
        {
            for (const auto& p : packets)
                mScope->HandleData(p.header, p.payload);
            mScope->FlushPendingData();
        }
    });
    for (int i = 0; i < 20; ++i)
        mScope->ResetToDefault();
    // The join comes before the error check, so all packets have been handled by then. Destroying
    // a thread that was not joined would end the program.
    data.join();
    EXPECT_FALSE(mScope->HasError());
}

TEST_F(OscilloscopeDataTest, DigitalPacketOfAChannelBeyondThreeIsDropped)
{
    Apply(FreeRun());
    // The first payload byte is the channel, here 7, while the instrument has channels 0 to 3.
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{7, 0, 0, 0});
    SharedSpanList payload;
    payload.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    LogCapture log;
    EXPECT_NO_THROW(mScope->HandleData(KezDataHeader{8, 0, KezDataType::Digital}, payload));
    EXPECT_EQ(log.Count("Received digital data with invalid channel: 7"), 1u);
    // This payload can be decoded, so it is dropped with one log line and the instrument keeps
    // working, whereas the two-byte payload above leads to error 3.
    EXPECT_FALSE(mScope->HasError());
}

}  // namespace
}  // namespace Zelkor::Testing
