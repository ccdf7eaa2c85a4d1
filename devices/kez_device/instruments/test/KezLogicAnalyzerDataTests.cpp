// Digital packets routed to a logic analyzer (on a simulated device, packets made here):
// decoding into published messages, CC2 channel order, dropped packets, and bad packets
// that end the instrument in error while what was published stays.
#include "kez_device/instruments/testing/KezLogicAnalyzerTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace Zelkor::Testing {
namespace {

// One digital packet as a test describes it; Payload turns it into wire bytes. Tests fill it with
// designated initialisers, which C++ requires in declaration order, so reordering the fields
// breaks those calls. The defaults describe a packet that continues an earlier start.
struct Packet
{
    uint8_t channel = 0;
    bool level = false;
    // Sets both the flag bit and the value: without it Payload writes no start part, and timestamp
    // goes unused.
    std::optional<uint32_t> startId = std::nullopt;  // with a start part
    uint64_t timestamp = 1000;
    // Each byte holds a run's length less one, so 0x00 is one sample and 0x3F is 64. Levels
    // alternate from run to run, beginning with level.
    std::vector<uint8_t> runs{0x04, 0x09};  // 5 then 10 samples
};

SharedSpanList Payload(const Packet& p)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // Writes the low n bytes of v, least significant first.
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes->push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Header word: channel in bits 0 to 7, first level in bit 8, start flag in bit 9, run count
    // from bit 16. Channel 2, high, with a start part and two runs gives 0x00020302.
    const uint32_t word = (static_cast<uint32_t>(p.runs.size()) << 16) | (p.startId ? (1u << 9) : 0) |
                          (p.level ? (1u << 8) : 0) | p.channel;
    put(word, 4);
    if (p.startId)
    {
        // The start part is 12 bytes, a 4-byte id and then an 8-byte timestamp, and stands between
        // the header word and the runs.
        put(*p.startId, 4);
        put(p.timestamp, 8);
    }
    bytes->insert(bytes->end(), p.runs.begin(), p.runs.end());
    SharedSpanList list;
    // The span points into the vector, so it is taken after the last byte is added, as growth
    // could move the storage. The shared pointer goes in with it because the local one ends with
    // this function.
    list.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    return list;
}

// Passes the bytes on as given, for payloads that Payload cannot build, such as a truncated
// header.
SharedSpanList Raw(std::vector<uint8_t> raw)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(raw));
    SharedSpanList list;
    list.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    return list;
}

constexpr KezDataHeader kDigital{0, 0, KezDataType::Digital};

class KezLogicAnalyzerData : public ::testing::Test
{
public:
    void SetUp() override
    {
        mDevice = std::make_shared<KezDevice>(mSetup.injector, DeviceId{1, DeviceType::Kez});
        mDevice->Initialize();
        // The device becomes ready some time after Initialize returns, so the state is polled for
        // up to 10 seconds. If the assertion then fails, GoogleTest skips the test body.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::holds_alternative<DSReady>(mDevice->GetState()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(std::holds_alternative<DSReady>(mDevice->GetState()));
    }
    std::shared_ptr<KezLogicAnalyzerInstrument> Make(uint32_t orientation, int enabledChannel)
    {
        auto instrument = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(CreateKezLogicAnalyzerInstrument(
            mSetup.injector, mDevice.get(), SmartCableMetadata{1, orientation, SmartCableType::DigitalProbe, {}}));
        DigitalProbeConfiguration configuration;
        // The index is the channel as the user configures it; with orientation 1 it differs from
        // the number in the packet.
        configuration.mChannels[enabledChannel].mEnabled = true;
        const uint64_t id = instrument->Configure(configuration);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Configure returns before the configuration is applied, and packets for channels that are
        // not enabled are dropped. Without this wait a test's first packets could be lost. After
        // 10 seconds the instrument is returned all the same.
        while (instrument->GetAppliedConfigurationId() != id && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return instrument;
    }

    LogicAnalyzerInjected mSetup;
    std::shared_ptr<KezDevice> mDevice;
};

TEST_F(KezLogicAnalyzerData, PacketsBecomePublishedMessagesOneBatchPerFlush)
{
    auto la = Make(0, 2);
    MessageCollector collector;
    collector.Attach(*la);

    // Without an earlier start there is no id or start time to publish the samples under.
    la->HandleData(kDigital, Payload({.channel = 2}));  // no start part yet: dropped
    la->FlushPendingData();
    EXPECT_EQ(collector.mBatches, 0);

    la->HandleData(kDigital, Payload({.channel = 2, .level = true, .startId = 7}));
    // No start part, so it continues the one before and takes over its id 7. It begins low: 1 low,
    // 2 high, 64 low.
    la->HandleData(kDigital, Payload({.channel = 2, .runs = {0x00, 0x01, 0x3F}}));
    la->HandleData(kDigital, Payload({.channel = 1, .startId = 7}));  // disabled channel: dropped
    la->FlushPendingData();
    la->FlushPendingData();  // nothing pending: no call
    // Two packets were accepted before one flush, so they arrive as two messages in a single
    // batch; the empty flush adds none.
    EXPECT_EQ(collector.mBatches, 1);
    const auto messages = collector.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].mId, 7u);
    EXPECT_EQ(messages[0].mChannel, 2);
    EXPECT_TRUE(messages[0].mIsStart);
    EXPECT_FALSE(messages[1].mIsStart);
    EXPECT_EQ(messages[1].mId, 7u);
    const double rate = mDevice->GetDeviceConstants()->mSmartCableSampleRateHz;
    EXPECT_EQ(messages[0].mSamplingConfiguration.mSampleRate, rate);
    // 1000 is the packet's default timestamp, a sample number that the device's offsets and origin
    // time turn into a graph time.
    EXPECT_EQ(messages[0].mSamplingConfiguration.mStartTime,
              mDevice->GetSignalOffsets().SmartCableSampleToGraphTime(1000, rate, mDevice->GetOriginTime()));
    std::vector<DigitalRun> runs;
    AppendRuns(*messages[0].mData, runs);
    EXPECT_EQ(runs, (std::vector<DigitalRun>{{true, 5}, {false, 10}}));
    runs.clear();
    AppendRuns(*messages[1].mData, runs);
    EXPECT_EQ(runs, (std::vector<DigitalRun>{{false, 1}, {true, 2}, {false, 64}}));
    EXPECT_FALSE(la->HasError());
    // The collector is declared after the instrument and so destroyed first; it detaches before
    // that happens.
    collector.Detach();
}

TEST_F(KezLogicAnalyzerData, Cc2PublishesChannelZeroAsThree)
{
    // With orientation 1 the order is turned round: packet channel 0 is configuration channel 3,
    // the enabled one, and packet channel 3 is configuration channel 0, which is off.
    auto la = Make(1, 3);
    MessageCollector collector;
    collector.Attach(*la);
    la->HandleData(kDigital, Payload({.channel = 0, .startId = 3}));
    la->HandleData(kDigital, Payload({.channel = 3, .startId = 3}));  // configuration channel 0: off
    la->FlushPendingData();
    const auto messages = collector.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mChannel, 3);
    collector.Detach();
}

TEST_F(KezLogicAnalyzerData, BadPacketsEndTheInstrumentInErrorAndKeepWhatWasPublished)
{
    struct Case
    {
        const char* name;
        SharedSpanList payload;
    };
    // The first payload is shorter than the 4-byte header word. The second reads as 0x00090000,
    // nine runs on channel 0, but one run byte follows. The third is well formed and fails on its
    // channel number alone.
    const std::vector<Case> cases{
        {"short", Raw({0x01, 0x00})},
        {"runs past the payload", Raw({0x00, 0x00, 0x09, 0x00, 0x04})},
        {"channel beyond 3", Payload({.channel = 5, .startId = 1})},
    };
    for (const Case& c : cases)
    {
        // A new instrument for each case, since an error in the data stays with the instrument.
        auto la = Make(0, 0);
        MessageCollector collector;
        collector.Attach(*la);
        la->HandleData(kDigital, Payload({.channel = 0, .startId = 1}));
        la->FlushPendingData();
        la->HandleData(kDigital, c.payload);
        // This packet would be a valid continuation of start 1, so its absence from the messages
        // is due to the error.
        la->HandleData(kDigital, Payload({.channel = 0}));  // dropped after the error
        la->FlushPendingData();
        ASSERT_TRUE(la->HasError()) << c.name;
        EXPECT_EQ(la->GetError()->code, 1) << c.name;
        EXPECT_TRUE(la->GetError()->message.starts_with("Error while deserializing digital data: ")) << c.name;
        EXPECT_EQ(collector.Messages().size(), 1u) << c.name;
        collector.Detach();
    }
}

// An error that did not come from its packets (here a configuration it could not apply) leaves
// what still reaches it published: the cable sent it before the error. One in its own packets
// refuses everything after it, whatever error came first.
TEST_F(KezLogicAnalyzerData, AnErrorOutsideItsDataLeavesWhatStillReachesItPublished)
{
    auto la = Make(0, 0);
    MessageCollector collector;
    collector.Attach(*la);
    la->HandleData(kDigital, Payload({.channel = 0, .startId = 1}));
    la->FlushPendingData();
    // Built by hand with the code and wording of a failed configuration, so the instrument has an
    // error that none of its packets caused.
    const KezInstrumentError failed{1, "Error while updating configuration: Forced failure"};
    la->SetError(failed);
    la->HandleData(kDigital, Payload({.channel = 0}));
    la->FlushPendingData();
    // The packet after SetError has no start part and still continues start 1, so the error did
    // not discard the decoding state either.
    EXPECT_EQ(collector.Messages().size(), 2u);

    la->HandleData(kDigital, Raw({0x01, 0x00}));
    la->HandleData(kDigital, Payload({.channel = 0}));
    la->FlushPendingData();
    EXPECT_EQ(collector.Messages().size(), 2u);
    // The bad packet stops publishing, but the error reported is still the first one.
    EXPECT_EQ(la->GetError(), failed);
    collector.Detach();
}

TEST_F(KezLogicAnalyzerData, PacketsBeforeAnyConfigurationOrOfAnotherTypeAreDropped)
{
    // Built directly because Make would configure the instrument and wait for that.
    auto la = std::dynamic_pointer_cast<KezLogicAnalyzerInstrument>(CreateKezLogicAnalyzerInstrument(
        mSetup.injector, mDevice.get(), SmartCableMetadata{0, 0, SmartCableType::DigitalProbe, {}}));
    MessageCollector collector;
    collector.Attach(*la);
    // Possibly before the default configuration is applied: either way nothing is published.
    la->HandleData(kDigital, Payload({.channel = 0, .startId = 1}));
    // Read as digital data, three bytes would be too short for the header word and would set an
    // error, so HasError staying false shows that the type is checked before decoding.
    la->HandleData(KezDataHeader{0, 0, KezDataType::Waveform}, Raw({1, 2, 3}));
    la->FlushPendingData();
    EXPECT_TRUE(collector.Messages().empty());
    EXPECT_FALSE(la->HasError());
    collector.Detach();
}

}  // namespace
}  // namespace Zelkor::Testing
