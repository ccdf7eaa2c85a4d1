/*
 * Runs one logic analyzer cable as an instrument, taking in probe configurations and giving out
 * digital messages. Configure stores a request under a new id and wakes a repeating task, which
 * applies the latest request to the cable and FPGA, or to simulated channels, and records it as
 * applied. HandleData turns stream packets into messages using the applied configuration and
 * collects them until FlushPendingData, while SimulationStep generates its messages and delivers
 * them directly. Pending, applied and simulation state have separate mutexes; where two are held
 * together, the simulation mutex is taken before the applied one.
 */
#include "kez_device/instruments/KezLogicAnalyzerInstrument.h"

#include "kez_device/KezDevice.h"
#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/models/ProbeConfigurationMapping.h"
#include "kez_device/protocol/BoardHelpers.h"
#include "kez_device/protocol/KezErrors.h"
#include "kez_device/protocol/KezMetadataForms.h"

#include "graph_time/GraphInterval.h"
#include "signal_generator/FastSimulatedClock.h"
#include "task_executor/TaskExecutor.h"
#include "task_executor/TaskExecutorProvider.h"
#include "zelkor_base/Assert.h"
#include "zelkor_base/HexDump.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zelkor {

namespace {

// Shared by the failures that have no code of their own; the message text tells them apart.
constexpr int kUnknownError = 1;

}  // namespace

ProbeConfiguration DefaultProbeConfiguration(SmartCableType type)
{
    if (type == SmartCableType::DiffDigitalProbe)
        return DiffDigitalProbeConfiguration{};
    return DigitalProbeConfiguration{};
}

// A cable that cannot be used does not make construction throw a DeviceError: the error is
// recorded and the constructor returns early. Such an instrument may have no task, which is why
// Configure and HandleError test whether the task is valid.
KezLogicAnalyzerInstrument::KezLogicAnalyzerInstrument(DependencyInjector injector, KezDevice* device,
                                                       SmartCableMetadata metadata)
    : mDevice(device), mMetadata(metadata), mNow([] { return Graph::Now(); })
{
    ZELKOR_ASSERT(device != nullptr, "device");
    const auto constants = device->GetDeviceConstants();
    ZELKOR_ASSERT(constants.has_value(), "the device knows its constants before it polls for cables");
    mDeviceConstants = *constants;
    ZELKOR_ASSERT_AS(
        metadata.cableType == SmartCableType::DigitalProbe || metadata.cableType == SmartCableType::DiffDigitalProbe,
        "metadata.mType == SmartCableType::DigitalProbe || metadata.mType == SmartCableType::DiffDigitalProbe");
    mSimulated = device->IsSimulated();

    // A simulated cable skips the version check and the identity record, so mCableMetadata stays
    // empty for it.
    if (!mSimulated)
    {
        const SmartCableVersion version{metadata.version[0], metadata.version[1], metadata.version[2]};
        // The version must equal a listed one in all three parts; a newer patch number is not
        // accepted by itself.
        if (std::find(SupportedSmartCableVersions.begin(), SupportedSmartCableVersions.end(), version) ==
            SupportedSmartCableVersions.end())
        {
            const std::string message = fmt::format("Unsupported Logic Analyzer Version: {}.{}.{}", version.mMajor,
                                                    version.mMinor, version.mPatch);
            ZLOG_ERROR(Loggers::device, "{}", message);
            SetError({kUnsupportedSmartCableVersionError, message});
            return;
        }
        try
        {
            mCableMetadata = device->WithInterfaceNoErrorHandling([&](KezDeviceInterface& kez) {
                // The interface object is a temporary because it refers to kez, which is handed
                // out for this callback only.
                return KezLogicAnalyzerDeviceInterface(kez, mMetadata.port).ReadMetadata();
            });
        }
        catch (const DeviceError& error)
        {
            ZLOG_ERROR(Loggers::device, "Error while reading metadata: {}", error.message());
            SetError({kUnknownError, "Unable to identify device"});
            return;
        }
        ZLOG_INFO(Loggers::device, "Logic Analyzer Smart Cable, Port {}, Orientation: {}, Metadata: {}", mMetadata.port,
                  mMetadata.orientationFlag == 0 ? "CC1" : "CC2", *mCableMetadata);
    }

    const auto executor = injector.GetInterface<Graph::TaskExecutorProvider>()->GetTaskExecutor();
    // Created before ResetToDefault, whose call to Configure can only wake a task that exists. The
    // lambda holds this, so the destructor has to cancel the task.
    mProcessPendingTask = executor->CreateRepeatingTask(
        [this](Tasks::TaskHandle& task) { ProcessPendingConfiguration(task); }, "Task (ScopeProcessPending)", 0, 0);

    // The port indexes SmartCablePortColors below, so its range is checked first.
    ZELKOR_ASSERT_AS(mMetadata.port < KezConstants::MaxSmartCablePortCount,
                     "mMetadata.mPortNumber >= 0 && mMetadata.mPortNumber < KezConstants::MaxSmartCablePortCount",
                     "Invalid port number");

    if (!mSimulated)
    {
        try
        {
            const auto& color = SmartCablePortColors[mMetadata.port];
            device->WithInterfaceNoErrorHandling([&](KezDeviceInterface& kez) {
                KezLogicAnalyzerDeviceInterface(kez, mMetadata.port).SetLedColor(color[0], color[1], color[2]);
            });
        }
        catch (const DeviceError& error)
        {
            ZLOG_ERROR(Loggers::device, "Error while setting LED color: {}", error.message());
            SetError({kUnknownError, "Unable to set LED"});
            return;
        }
    }
    // Comes last, so a cable that failed one of the steps above queues no default configuration.
    ResetToDefault();
}

KezLogicAnalyzerInstrument::~KezLogicAnalyzerInstrument()
{
    // Cancelled before the members are destroyed, since the task's lambda works on them through
    // this.
    mProcessPendingTask.Cancel();
    mProcessPendingTask = {};
}

KezInstrumentType KezLogicAnalyzerInstrument::GetType() const
{
    switch (mMetadata.cableType)
    {
    case SmartCableType::DigitalProbe: return KezInstrumentType::DigitalProbe;
    case SmartCableType::DiffDigitalProbe: return KezInstrumentType::DiffDigitalProbe;
    }
    ZELKOR_ASSERT(false, "false");
    return KezInstrumentType::DigitalProbe;
}

// Returns the id to compare with GetAppliedConfigurationId. Only the newest request is kept: if
// ids 5 and 6 are issued before the task runs, 5 is never applied. A configuration of the wrong
// kind throws before an id is used up.
uint64_t KezLogicAnalyzerInstrument::Configure(ProbeConfiguration configuration)
{
    // Depends on the order of the variant's alternatives: index 0 belongs to the digital probe and
    // index 1 to the differential one.
    const bool matches =
        (mMetadata.cableType == SmartCableType::DigitalProbe) ? configuration.index() == 0 : configuration.index() == 1;
    if (!matches)
        throw std::invalid_argument(fmt::format(
            "A {} cable on port {} takes a {} configuration", EnumToName(mMetadata.cableType), mMetadata.port,
            mMetadata.cableType == SmartCableType::DigitalProbe ? "DigitalProbeConfiguration"
                                                                : "DiffDigitalProbeConfiguration"));
    uint64_t id = 0;
    {
        // The id and the configuration change under one lock, so the task cannot pair an id with
        // the settings of another request.
        std::lock_guard lock(mPendingMutex);
        id = ++mNextConfigurationId;
        mPendingConfiguration = std::move(configuration);
    }
    // Woken after the request is stored and the lock released. Without a valid task the request is
    // stored but nothing applies it.
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.EnableTask();
    return id;
}

// Gives the latest requested configuration, which may not have been applied yet or may have
// failed.
ProbeConfiguration KezLogicAnalyzerInstrument::GetConfiguration() const
{
    std::lock_guard lock(mPendingMutex);
    return mPendingConfiguration;
}

// The id also moves forward when applying fails, so reaching an id does not by itself mean
// success; the instrument's error state has to be checked too.
uint64_t KezLogicAnalyzerInstrument::GetAppliedConfigurationId() const
{
    std::lock_guard lock(mAppliedMutex);
    return mAppliedConfigurationId;
}

void KezLogicAnalyzerInstrument::SetNowFunction(std::function<Graph::GraphTime()> now)
{
    // The function is called with this mutex held, so it must not call back into methods that take
    // it.
    std::lock_guard lock(mSimulationMutex);
    mNow = std::move(now);
}

// Applies at most one request per run. After a success the task stays enabled, and the next run
// either finds a newer id or disables itself.
void KezLogicAnalyzerInstrument::ProcessPendingConfiguration(Tasks::TaskHandle& task)
{
    if (HasError())
    {
        task.DisableTask();
        return;
    }
    const uint64_t applied = GetAppliedConfigurationId();
    uint64_t id = 0;
    ProbeConfiguration configuration;
    {
        std::lock_guard lock(mPendingMutex);
        // Comparing and disabling happen under the lock that Configure uses to raise the id. A
        // request stored earlier is seen here, and one stored later enables the task after this
        // disable, so no wake-up is lost.
        if (mNextConfigurationId == applied)
        {
            task.DisableTask();
            return;
        }
        id = mNextConfigurationId;
        configuration = mPendingConfiguration;
    }

    if (mSimulated)
    {
        std::lock_guard simulationLock(mSimulationMutex);
        // One reading serves the whole pass, so channels switched on together share a start time.
        const Graph::GraphTime now = mNow();
        std::visit(
            [&](const auto& c) {
                for (size_t i = 0; i < c.mChannels.size(); ++i)
                {
                    SimulatedChannel& channel = mSimulatedChannels[i];
                    // A channel that is already running keeps its start time and sample count, so
                    // its signal continues across a change of configuration. One that was switched
                    // off begins a new stream when enabled again.
                    if (c.mChannels[i].mEnabled && !channel.mActive)
                        channel = {true, mDeviceConstants.mSmartCableSampleRateHz, now, 0};
                    else if (!c.mChannels[i].mEnabled)
                    {
                        channel.mActive = false;
                        channel.mSamplesProduced = 0;
                    }
                }
            },
            configuration);
        std::lock_guard appliedLock(mAppliedMutex);
        mAppliedConfigurationId = id;
        mAppliedConfiguration = configuration;
        return;
    }

    std::optional<KezInstrumentError> error;
    try
    {
        error =
            mDevice->WithInterface([&](KezDeviceInterface& kez) { return ApplyConfiguration(kez, id, configuration); });
    }
    catch (const DeviceError& deviceError)
    {
        // The device refused its interface (it is in error): the configuration stays pending
        // and the device's error reaches this instrument through SetError.
        ZLOG_ERROR(Loggers::device, "Could not apply LA cable settings: {}", deviceError.message());
        // The ids still differ at this point, so an enabled task would try the same configuration
        // over and over.
        task.DisableTask();
        return;
    }
    // Reported after WithInterface has returned rather than from inside its callback.
    if (error)
        SetError(*error);
}

// Failures while mapping come back as a value instead of leaving the callback as a DeviceError.
// The caller can thus tell a configuration that failed from a device that refused its interface.
std::optional<KezInstrumentError> KezLogicAnalyzerInstrument::ApplyConfiguration(
    KezDeviceInterface& kez, uint64_t id, const ProbeConfiguration& configuration)
{
    // Without an identity record the cable is treated as Rev0B, for which the threshold is not
    // scaled down.
    const int32_t revision = mCableMetadata ? static_cast<int32_t>(mCableMetadata->boardRevision)
                                            : static_cast<int32_t>(KezLaSmartCableBoardRevision::Rev0B);
    const auto orientation = mMetadata.orientationFlag == 0 ? CableOrientation::CC1 : CableOrientation::CC2;
    const auto target = ProbeMappingTarget::From(mMetadata.port, orientation, revision, mDeviceConstants);
    // The previous configuration is copied so that mAppliedMutex, which HandleData also needs, is
    // not held during the register transfers.
    std::optional<ProbeConfiguration> applied;
    {
        std::lock_guard lock(mAppliedMutex);
        applied = mAppliedConfiguration;
    }
    KezLogicAnalyzerDeviceInterface cable(kez, mMetadata.port);
    // Marks the newest requested id as applied, not just the one that failed, so the task finds
    // nothing left to do. The applied configuration itself is not touched. The two mutexes are
    // taken one after the other, never together.
    auto fail = [&](const std::string& text) {
        ZLOG_ERROR(Loggers::device, "Received error while attempting to update LA cable settings");
        uint64_t next = 0;
        {
            std::lock_guard lock(mPendingMutex);
            next = mNextConfigurationId;
        }
        {
            std::lock_guard lock(mAppliedMutex);
            mAppliedConfigurationId = next;
        }
        return KezInstrumentError{kUnknownError, fmt::format("Error while updating configuration: {}", text)};
    };
    try
    {
        // The mapping is given what was applied before and calls the last argument to record the
        // new state; id and configuration are then replaced together under the lock.
        MapProbeConfiguration(configuration, id, target, applied, cable, kez.GetFpga(), [&] {
            std::lock_guard lock(mAppliedMutex);
            mAppliedConfigurationId = id;
            mAppliedConfiguration = configuration;
        });
    }
    catch (const DeviceError& error)
    {
        return fail(error.message());
    }
    catch (const std::invalid_argument& error)
    {
        // Refused before anything was written to the FPGA or the cable.
        return fail(error.what());
    }
    return std::nullopt;
}

// The cable object exists only while f runs, so f must not keep the reference. A DeviceError does
// not reach the caller but puts the instrument in error; other exception types are not caught
// here.
void KezLogicAnalyzerInstrument::WithHardwareInterface(const std::function<void(KezLogicAnalyzerDeviceInterface&)>& f)
{
    try
    {
        mDevice->WithInterfaceNoErrorHandling([&](KezDeviceInterface& kez) {
            KezLogicAnalyzerDeviceInterface cable(kez, mMetadata.port);
            f(cable);
        });
    }
    catch (const DeviceError& error)
    {
        ZLOG_ERROR(Loggers::kez, "Instrument error: {}", error.message());
        SetError({kUnknownError, "unknown"});
    }
}

Graph::RegistrationHandle KezLogicAnalyzerInstrument::RegisterDigitalMessageCallback(DigitalMessageCallback callback)
{
    return mDigitalMessageCallbacks.RegisterCallback(std::move(callback));
}

// Records a data error and dumps at most the first 64 bytes. The payload is a list of spans, so
// the head is first copied into one contiguous block; an empty payload copies nothing.
void KezLogicAnalyzerInstrument::FailData(const std::string& message, const SharedSpanList& payload)
{
    SetDataError({kUnknownError, message});
    ZLOG_CRITICAL(Loggers::device, "{}", message);
    const uint64_t size = std::min<uint64_t>(payload.Size(), 64);
    std::vector<uint8_t> head(size);
    if (size > 0)
        payload.Copy(head.data(), 0, size);
    Utilities::PrintBytes(ByteSpan(head.data(), head.size()), 4);
}

// A start packet opens a stream for its channel, and later packets of that channel take their id,
// sample rate and start time from it. Bad bytes end in FailData, whereas a wrong type, a missing
// configuration or a missing start packet only drops the packet with a log line.
void KezLogicAnalyzerInstrument::HandleData(const KezDataHeader& header, const SharedSpanList& payload)
{
    if (RefusesData())
        return;
    if (header.mType != KezDataType::Digital)
    {
        ZLOG_WARN(Loggers::device, "Received unexpected data type");
        return;
    }
    KezDigitalPacketHeader packet;
    try
    {
        packet = ParseKezDigitalMessage(payload);
    }
    catch (const KezSerializationError& error)
    {
        FailData(fmt::format("Error while deserializing digital data: {}", error.message()), payload);
        return;
    }
    const auto orientation = mMetadata.orientationFlag == 0 ? CableOrientation::CC1 : CableOrientation::CC2;
    // Translates the packet's channel for the way the plug is inserted. From here on the mapped
    // number is used for the configuration, the stream and the message alike.
    const auto mapped = MapProbeChannel(orientation, packet.mChannel);
    if (!mapped)
    {
        // Device bytes: an error of this instrument, not of the device's stream.
        FailData(
            fmt::format("Error while deserializing digital data: channel {} is out of range (0 to 3)", packet.mChannel),
            payload);
        return;
    }
    const uint8_t c = *mapped;

    ProbeChannelConfiguration channel;
    {
        std::lock_guard lock(mAppliedMutex);
        if (!mAppliedConfiguration)
        {
            ZLOG_CRITICAL(Loggers::device, "Received digital data before device was configured");
            return;
        }
        // The cast gives both kinds of configuration the same result type, which std::visit
        // requires, and the copy lets the lock go before the data is processed.
        channel =
            std::visit([c](const auto& config) { return static_cast<ProbeChannelConfiguration>(config.mChannels[c]); },
                       *mAppliedConfiguration);
    }

    if (packet.mStart)
    {
        const double rate = mDeviceConstants.mSmartCableSampleRateHz;
        const Graph::GraphTime start = mDevice->GetSignalOffsets().SmartCableSampleToGraphTime(
            static_cast<int64_t>(packet.mStart->mTimestamp), rate, mDevice->GetOriginTime());
        mChannelStreams[c] = SmartCableStream{rate, start, packet.mStart->mId};
        const double offSeconds = start - Graph::Now();
        // Compares whole milliseconds in either direction: an offset of 2.0005 s truncates to 2000
        // and is not logged, while 2.5 s gives 2500 and is.
        if (std::abs(std::trunc(offSeconds * 1000)) > 2000)
            ZLOG_DEBUG(Loggers::kez__scope, "Digital stream start time is in the off from wall time by {} seconds",
                       offSeconds);
    }
    else if (!mChannelStreams[c])
    {
        ZLOG_CRITICAL(Loggers::device, "Expected start packet");
        return;
    }
    // Tested after the stream bookkeeping, so a start packet on a disabled channel is still
    // remembered and later packets can refer to it.
    if (!channel.mEnabled)
        return;

    const SmartCableStream& stream = *mChannelStreams[c];
    auto bytes = std::make_shared<std::vector<uint8_t>>(packet.mRleByteCount);
    if (!bytes->empty())
        payload.Copy(bytes->data(), packet.mDataOffset, bytes->size());
    // The empty function captures bytes, so the vector lives as long as the byte array keeps that
    // function. Without the capture the array would point at freed memory once this method
    // returns.
    Digital::ByteArray runs(bytes->data(), bytes->size(), [bytes](const uint8_t*, uint64_t) {});
    Digital::DigitalSequence sequence(
        std::move(runs), packet.mInitialBitState ? Digital::BitState::High : Digital::BitState::Low, Digital::Ratio());
    // The batch is created with its first message and gathers the messages of all channels until
    // the next flush.
    if (!mPendingDigitalMessages)
        mPendingDigitalMessages = std::make_shared<Graph::VectorKezDigitalMessage>();
    KezDigitalMessage message;
    message.mId = stream.mId;
    message.mChannel = c;
    message.mIsStart = packet.mStart.has_value();
    message.mStartFlag = packet.mStart ? packet.mStart->mStartFlag : false;
    message.mSamplingConfiguration = {stream.mSampleRateHz, stream.mStartTime};
    message.mData = std::make_shared<Graph::DigitalData>(std::move(sequence));
    mPendingDigitalMessages->mMessages.push_back(std::move(message));
}

void KezLogicAnalyzerInstrument::FlushPendingData()
{
    if (!mPendingDigitalMessages)
        return;
    // Taken out of the member before the callbacks run, so data arriving from then on starts a new
    // batch.
    auto batch = std::move(mPendingDigitalMessages);
    mPendingDigitalMessages.reset();
    mDigitalMessageCallbacks.Invoke(batch);
}

// The simulation mutex is held while the callbacks run, so a callback must not call SetNowFunction
// or ResetToDefault, which take it as well.
void KezLogicAnalyzerInstrument::SimulationStep(Tasks::TaskHandle&)
{
    std::lock_guard simulationLock(mSimulationMutex);
    std::optional<ProbeConfiguration> configuration;
    uint64_t id = 0;
    {
        std::lock_guard lock(mAppliedMutex);
        configuration = mAppliedConfiguration;
        id = mAppliedConfigurationId;
    }
    if (!configuration)
        return;
    const Graph::GraphTime now = mNow();
    std::array<bool, 4> enabled{};
    std::visit(
        [&](const auto& c) {
            for (size_t i = 0; i < 4; ++i)
                enabled[i] = c.mChannels[i].mEnabled;
        },
        *configuration);
    for (size_t i = 0; i < 4; ++i)
    {
        SimulatedChannel& channel = mSimulatedChannels[i];
        // Both tests are needed: ResetToDefault clears the active marks while the applied
        // configuration may still list the channel as enabled.
        if (!enabled[i] || !channel.mActive)
            continue;
        // Samples due since the channel started, less those already produced. With 5000 due at
        // 1000 Hz and 2000 produced, 3000 are available.
        const int64_t available = Graph::GraphInterval{channel.mStartTime, now}
                                      .ToSampleInterval(channel.mSampleRateHz, channel.mStartTime)
                                      .Length() -
                                  channel.mSamplesProduced;
        // At most two seconds of samples per step, so of those 3000 this step makes 2000 and a
        // later one the rest. A clock that has not advanced gives zero or less, and the channel is
        // skipped.
        const int64_t n = std::min(available, static_cast<int64_t>(std::trunc(2 * channel.mSampleRateHz)));
        if (n <= 0)
            continue;
        const Graph::SamplingConfiguration sampling{channel.mSampleRateHz, channel.mStartTime};
        auto batch = std::make_shared<Graph::VectorKezDigitalMessage>();
        KezDigitalMessage message;
        message.mId = id;
        message.mChannel = static_cast<int32_t>(i);
        message.mIsStart = channel.mSamplesProduced == 0;
        message.mSamplingConfiguration = sampling;
        // The block ends where the channel's produced samples end, so steps join seamlessly.
        const Graph::GraphTime end =
            channel.mStartTime + static_cast<double>(channel.mSamplesProduced + n) / channel.mSampleRateHz;
        // Continuing the example, the block of 2000 samples ends at sample 4000, 4 s after the
        // channel's start.
        message.mData = FastSimulatedClock(mDevice->GetOriginTime(), end, sampling, n);
        batch->mMessages.push_back(std::move(message));
        mDigitalMessageCallbacks.Invoke(batch);
        // Raised only after the message is built, because the start mark and the block's end are
        // worked out from the old count.
        channel.mSamplesProduced += n;
    }
}

void KezLogicAnalyzerInstrument::ResetToDefault()
{
    ZLOG_INFO(Loggers::device, "Resetting LogicAnalyzerInstrument to default configuration");
    // Uses the normal path, so the default gets an id of its own and is applied by the task.
    Configure(DefaultProbeConfiguration(mMetadata.cableType));
    std::lock_guard lock(mSimulationMutex);
    // Clears active marks and sample counts, so a channel enabled afterwards begins a new stream
    // with a start message.
    mSimulatedChannels.fill(SimulatedChannel{});
}

// A later Configure can enable the task again, but ProcessPendingConfiguration then sees the error
// and disables it without applying anything.
void KezLogicAnalyzerInstrument::HandleError()
{
    ZLOG_WARN(Loggers::device, "Error in KEZ Logic Analyzer, stopping pending configuration task");
    if (mProcessPendingTask.Valid())
        mProcessPendingTask.DisableTask();
}

std::shared_ptr<KezInstrument> CreateKezLogicAnalyzerInstrument(const DependencyInjector& injector, KezDevice* device,
                                                                const SmartCableMetadata& cable)
{
    return std::make_shared<KezLogicAnalyzerInstrument>(injector, device, cable);
}

}  // namespace Zelkor
