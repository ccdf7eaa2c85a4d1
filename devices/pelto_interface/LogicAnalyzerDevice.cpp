/*
 * Runs a capture from the choice of transfer size to the stop command, and reports what fails on
 * the way. On a real device StartSampling picks the size, tests the link and hands three callbacks
 * to the USB stream, then sleeps on the handshake until OnStreamSpooled or OnStreamError wakes it.
 * A simulated device has no stream: one thread makes the data and is ended through the flags under
 * mInterruptMutex. A stream id stays held after its stream failed, so Stop must come between two
 * captures. The EEPROM routines stand apart and work through mControllerFeatures.
 */
#include "pelto_interface/LogicAnalyzerDevice.h"

#include "pelto_interface/Contract.h"
#include "pelto_interface/LegacyProtocol.h"

#include "base_device/DeviceErrors.h"
#include "base_device/DeviceModels.h"
#include "usb_device/LinuxUsbDevice.h"
#include "usb_device/UsbErrors.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

namespace Zelkor {

using namespace LegacyProtocol;

namespace {

constexpr uint32_t kGranule = 4096;
constexpr uint32_t kSuperSpeedGranule = 16384;
constexpr int kPingAttempts = 5;

// The leading decimal digits of the text, saturating at 64 bits; nothing without a digit.
std::optional<uint64_t> LeadingDecimal(const std::string& text)
{
    // The optional keeps "0" apart from text without a leading digit: "64k" gives 64, "0" gives 0,
    // "k64" and an empty text give nothing.
    std::optional<uint64_t> value;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        const uint64_t current = value.value_or(0);
        // The bound is tested before the multiplication, which would otherwise wrap. With current
        // at 1844674407370955161 a digit 5 still fits and gives exactly UINT64_MAX, while a digit
        // 6 saturates. Once saturated, further digits leave the value there.
        value = current > (UINT64_MAX - digit) / 10 ? UINT64_MAX : current * 10 + digit;
    }
    return value;
}

}  // namespace

LogicAnalyzerDevice::LogicAnalyzerDevice(std::shared_ptr<UsbDevice> usb)
    : mUsbDevice(std::move(usb)), mDataCallbacks(std::make_shared<DataCallbacks>()),
      mErrorCallbacks(std::make_shared<ErrorCallbacks>())
{
}

// mUsbDevice stays null here, so code that touches it must test mSimulated or the pointer first,
// as GetUsbSpeed, Stop and AdjustTransferSize do.
LogicAnalyzerDevice::LogicAnalyzerDevice(DeviceId simulatedId)
    : mSimulated(true), mDeviceId(simulatedId), mDataCallbacks(std::make_shared<DataCallbacks>()),
      mErrorCallbacks(std::make_shared<ErrorCallbacks>())
{
}

LogicAnalyzerDevice::~LogicAnalyzerDevice()
{
    // The models join their thread first; this only keeps a forgotten one from terminating.
    StopSimulatedDataThread();
}

// Leaves the initialising state, after which ReportProgress no longer changes the state. A model
// that wants its FPGA download shown has to run it before this call.
void LogicAnalyzerDevice::Initialize() { SetDeviceState(DSReady{}); }

void LogicAnalyzerDevice::BindEndpoints(std::initializer_list<uint8_t> exactly)
{
    if (exactly.size() != 0)
    {
        // Counts the device's endpoints that carry a wanted address; further endpoints with other
        // addresses do not disturb the count. Asked for 0x01, 0x81 and 0x82 on a device without
        // 0x82, it reaches 2 of 3 and throws before a member is bound.
        uint32_t count = 0;
        for (const UsbEndpoint& e : mUsbDevice->GetEndpoints())
            if (std::find(exactly.begin(), exactly.end(), e.GetAddress()) != exactly.end())
                ++count;
        if (count != exactly.size())
            throw RecoverableException(fmt::format("Incorrect endpoint count {}", count));
    }
    mCommandEndpoint = Detail::FindEndpoint(kCommandOut, *mUsbDevice);
    mReplyEndpoint = Detail::FindEndpoint(kReplyIn, *mUsbDevice);
    mDataEndpoint = Detail::FindEndpoint(kDataIn, *mUsbDevice);
}

UsbSpeed LogicAnalyzerDevice::GetUsbSpeed()
{
    return mSimulated ? mSimulatedUsbSpeed : mUsbDevice->GetUsbConnectionSpeed();
}

void LogicAnalyzerDevice::SetLedColor(uint8_t, uint8_t, uint8_t) {}

bool LogicAnalyzerDevice::LedReachable(const char* unresponsive)
{
    if (mSimulated)
        return false;
    std::string error;
    // The reason is filled in by IsConnected when the Linux device reports one; without a USB
    // device it stays empty and the message is the caller's text alone.
    if (!IsConnected(&error))
        throw RecoverableException(unresponsive + error);
    return true;
}

void LogicAnalyzerDevice::Stop()
{
    if (mSimulated)
    {
        StopSimulatedDataThread();
        return;
    }
    ZLOG_DEBUG(Loggers::device, "Stopping Device!");
    StopReadStream();
}

// A refused or failed setup step returns normally, so the caller learns of it from the error
// callbacks and not from an exception. PrepareCapture runs first because the simulated path and
// the stream both come after it, and the stream takes its mTransferSize.
void LogicAnalyzerDevice::StartSampling(DeviceSettings& settings)
{
    if (!PrepareCapture(settings))
        return;
    if (mSimulated)
    {
        StartSimulatedSampling(settings);
        return;
    }
    if (TestsConnectionBeforeStart())
    {
        std::string error;
        if (!IsConnected(&error))
        {
            ZLOG_ERROR(Loggers::device, "StartSampling failed on first connection test. error: {}", error);
            InvokeErrorCallbacks(PeltoErrorCode::DeviceSetupFailureException);
            return;
        }
    }
    if (!ConfigureCapture(settings))
        return;
    StartReadStream(mTransferSize, StreamMemoryLimitForBitRate(static_cast<double>(settings.GetRequiredBitRate())));
}

bool LogicAnalyzerDevice::PrepareCapture(DeviceSettings& settings)
{
    mTransferSize = ComputeTransferSize(settings.GetRequiredBitRate());
    return true;
}

void LogicAnalyzerDevice::StartSimulatedSampling(DeviceSettings&)
{
    ZELKOR_ASSERT(false, "the model has no simulated capture");
}

bool LogicAnalyzerDevice::ConfigureCapture(DeviceSettings&) { return true; }

// Catches RecoverableException alone; other exceptions pass through to the caller of
// StartSampling. The log is written before the callbacks run.
bool LogicAnalyzerDevice::RunSetupStep(const std::function<void()>& step,
                                       const std::function<void(const RecoverableException&)>& logFailure)
{
    try
    {
        step();
        return true;
    }
    catch (const RecoverableException& e)
    {
        logFailure(e);
        InvokeErrorCallbacks(PeltoErrorCode::DeviceSetupFailureException);
        return false;
    }
}

bool LogicAnalyzerDevice::SendStartRecordingCommand()
{
    try
    {
        WriteStartCommand();
        return true;
    }
    catch (const RecoverableException&)
    {
        ZLOG_ERROR(Loggers::device, "Failed to send start command to device.");
        return false;
    }
}

void LogicAnalyzerDevice::WriteStartCommand() { ZELKOR_ASSERT(false, "the model has no start command"); }

void LogicAnalyzerDevice::WriteStopCommand()
{
    const uint8_t stop = kStop;
    mUsbDevice->Write(mCommandEndpoint, &stop, 1, "stop");
}

// Runs for a normal end and for a failed stream alike, so the stop command is tried even when the
// start command did not get through. The hook takes the error by reference: a normal stop whose
// command fails enters with None, leaves the default hook as Unknown and is therefore reported. An
// override that returns false suppresses the report, including an error the stream itself had.
void LogicAnalyzerDevice::StopCallback(ReadStreamError error)
{
    try
    {
        WriteStopCommand();
    }
    catch (const RecoverableException&)
    {
        if (!OnStopCommandFailed(error))
            return;
    }
    if (error == ReadStreamError::None)
        return;
    const PeltoErrorCode code = ToPeltoErrorCode(error);
    ZLOG_ERROR(Loggers::device, "{}: {} {}", StreamErrorLabel(), error, code);
    InvokeErrorCallbacks(code);
}

bool LogicAnalyzerDevice::OnStopCommandFailed(ReadStreamError& error)
{
    // An error the stream already had is kept, so the report names the stream's failure and not
    // the failed stop command that followed it.
    if (error == ReadStreamError::None)
        error = ReadStreamError::Unknown;
    ZLOG_ERROR(Loggers::device, "Failed to send the stop command to the device. the device might not be responding.");
    return true;
}

uint32_t LogicAnalyzerDevice::ComputeTransferSize(uint64_t bitRate)
{
    const uint64_t granule = GetUsbSpeed() == UsbSpeed::USB_SUPER_SPEED ? kSuperSpeedGranule : kGranule;
    // Dividing by 240 is 8 bits per byte times 30 transfers per second. At 100,000,000 bit/s this
    // gives 416,666 bytes, which round up to 102 steps of 4096, or 417,792.
    const uint64_t q = bitRate / 240;
    const uint64_t size = (q + granule - 1) / granule * granule;
    // The bound is itself a whole number of granules, so the cast to 32 bits neither wraps nor
    // breaks the rounding.
    return AdjustTransferSize(static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX / granule * granule)));
}

uint32_t LogicAnalyzerDevice::AdjustTransferSize(uint32_t requested)
{
    if (mSimulated)
        return requested;
    // 0 stands for no limit; it remains so on a device that is not a LinuxUsbDevice unless the
    // environment variable sets one.
    uint32_t limit = 0;
    if (auto* linuxDevice = dynamic_cast<LinuxUsbDevice*>(mUsbDevice.get()))
        limit = linuxDevice->GetMaximumTransferSize();
    // The variable replaces the host's limit and is not combined with it, so it can raise the
    // limit as well as lower it. Text without leading digits, or with the value 0, leaves the
    // host's limit in force.
    if (const auto text = Utilities::GetEnvironmentVar("ZELKOR_USB_TRANSFER_LIMIT"))
        if (const auto value = LeadingDecimal(*text); value && *value != 0)
        {
            ZLOG_DEBUG(Loggers::device, "ZELKOR_USB_TRANSFER_LIMIT used to limit transfer size to {}", *value);
            limit = static_cast<uint32_t>(*value);
        }
    if (limit == 0)
        return requested;
    const uint32_t granule = GetUsbSpeed() == UsbSpeed::USB_SUPER_SPEED ? kSuperSpeedGranule : kGranule;
    // Rounds down to keep whole granules: a limit of 10,000 at high speed gives 8192. A limit
    // below one granule gives one granule, since a transfer size of 0 would carry no data.
    uint32_t capped = limit / granule * granule;
    if (capped == 0)
        capped = granule;
    if (requested > capped)
    {
        ZLOG_INFO(Loggers::device, "ideal transfer size {} bytes exceeds limit {}, capping transfer size.", requested,
                  capped);
        return capped;
    }
    return requested;
}

void LogicAnalyzerDevice::StartReadStream(uint32_t transferSize, uint64_t memoryLimit)
{
    {
        // The flag must be cleared before the stream starts, because its callbacks run on other
        // threads and may set it before the call below returns. Clearing it later could erase that
        // signal and leave the wait without an end.
        std::lock_guard lock(mHandshakeMutex);
        mStartedOrFailed = false;
    }
    ZELKOR_ASSERT(!mReadStreamId.has_value());
    UsbDevice::ReadStreamOptions options;
    options.transferSize = transferSize;
    options.timeoutMs = 1000;
    options.maxMemoryBytes = memoryLimit;
    options.maxIdleMemoryBytes = UsbDevice::ReadStreamOptions::kDefaultMemoryBytes;
    options.waitForeverOnTimeout = false;
    options.emptyPoolWindowNs = 5000000000ULL;
    options.onSpooled = [this] { return OnStreamSpooled(); };
    options.onData = [this](Buffer buffer) { HandleReadData(std::move(buffer)); };
    options.onError = [this](ReadStreamError error) { OnStreamError(error); };
    // A refused start (UsbUnknownError before any thread runs) reaches the caller; nothing waits.
    mReadStreamId = mUsbDevice->StartReadStream(mDataEndpoint, std::move(options));
    std::unique_lock lock(mHandshakeMutex);
    // The predicate covers a callback that came before this wait. Waking does not mean success: a
    // failed start command sets the same flag, and the failure is reported through StopCallback.
    // The id stays set in that case, so StopReadStream must run before the next start or the
    // assertion above fires.
    mHandshakeChanged.wait(lock, [this] { return mStartedOrFailed; });
}

// The flag is set whether or not the command went out, so the starter is released either way. An
// override of SendStartRecordingCommand should return false and not throw, since an exception
// would skip the flag that StartReadStream waits for.
bool LogicAnalyzerDevice::OnStreamSpooled()
{
    const bool result = SendStartRecordingCommand();
    {
        std::lock_guard lock(mHandshakeMutex);
        mStartedOrFailed = true;
    }
    mHandshakeChanged.notify_all();
    return result;
}

void LogicAnalyzerDevice::OnStreamError(ReadStreamError error)
{
    {
        // Releases a starter whose stream failed before it spooled. This comes ahead of
        // StopCallback so that the starter does not wait for the stop command's USB write, and the
        // lock is dropped before model code and error callbacks run.
        std::lock_guard lock(mHandshakeMutex);
        mStartedOrFailed = true;
    }
    mHandshakeChanged.notify_all();
    StopCallback(error);
}

void LogicAnalyzerDevice::StopReadStream()
{
    if (!mReadStreamId)
        return;
    mUsbDevice->StopBulkReadStream(*mReadStreamId, true);
    // Cleared after the blocking stop has returned, so the id is held for as long as the stream's
    // callbacks may still use this object. A second Stop then finds no id and does nothing.
    mReadStreamId.reset();
}

bool LogicAnalyzerDevice::IsDeviceResponsive(UsbDevice& device)
{
    // The Fx3 controller's program has no stream-write endpoint.
    const bool threeEndpoints = ControllerOf(device.GetDeviceType()) == ControllerFamily::Fx3;
    const std::size_t expected = threeEndpoints ? 3 : 4;
    const std::vector<UsbEndpoint> endpoints = device.GetEndpoints();
    if (endpoints.size() != expected)
        throw RecoverableException("Endpoint count is not 4.  The device is likely programmed with firmware from a "
                                   "different version and must be reconnected.");
    std::optional<UsbEndpoint> out;
    std::optional<UsbEndpoint> in;
    std::size_t classified = 0;
    for (const UsbEndpoint& e : endpoints)
    {
        switch (e.GetAddress())
        {
        case kCommandOut:
            out = e;
            ++classified;
            break;
        case kReplyIn:
            in = e;
            ++classified;
            break;
        case kDataIn: ++classified; break;
        case kStreamWriteOut:
            if (threeEndpoints)
                throw RecoverableException("Detected a stream write EP on a 3 EP device");
            ++classified;
            break;
        default: break;
        }
    }
    // The list has exactly `expected` entries, so one endpoint with an unknown address already
    // leaves `classified` short. The test of `out` and `in` makes sure the ping below has both of
    // its endpoints.
    if (classified < expected || !out || !in)
    {
        for (const UsbEndpoint& e : endpoints)
            ZLOG_INFO(Loggers::device, "Endpoint: {}", e.GetAddress());
        throw RecoverableException("Device failed 'IsDeviceResponsive' test; incorrect endpoints");
    }
    // Overwritten by each failed ping, so the exception carries the reason of the last attempt.
    // The attempts follow one another without a pause.
    std::string error = "no error";
    for (int attempt = 0; attempt < kPingAttempts; ++attempt)
        if (PingFirmware(device, *out, *in, &error))
            return true;
    throw RecoverableException("Device is not responsive, please reconnect the device. error: " + error);
}

bool LogicAnalyzerDevice::PingFirmware(UsbDevice& device, const UsbEndpoint& out, const UsbEndpoint& in,
                                       std::string* error)
{
    // The analog models' reply endpoint is reset first.
    if (const DeviceModel* model = FindDeviceModel(device.GetDeviceType()); model && model->IsAnalogLegacyModel())
        device.ResetEndpoint(in);
    try
    {
        const uint8_t ping[2] = {kPing, kPingCheck};
        device.Write(out, ping, sizeof ping, "ping");
        uint8_t answer = 0;
        device.Read(in, &answer, 1, "ping reply");
        if (answer == kPingAnswer)
            return true;
        if (error)
        {
            ZLOG_ERROR(Loggers::device, "ping reply: {:#x}", answer);
            *error = "ping command produced incorrect result";
        }
        return false;
    }
    catch (const RecoverableException& e)
    {
        if (error)
            *error = e.message();
        return false;
    }
}

// Without a USB device, as on a simulated one, the answer is false and `error` is left untouched.
// A device that is not a LinuxUsbDevice offers no check here and counts as connected.
bool LogicAnalyzerDevice::IsConnected(std::string* error)
{
    if (!mUsbDevice)
        return false;
    auto* linuxDevice = dynamic_cast<LinuxUsbDevice*>(mUsbDevice.get());
    if (!linuxDevice)
        return true;
    std::string reason;
    if (linuxDevice->CheckConnection(&reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

void LogicAnalyzerDevice::ReportProgress(bool done, double fraction)
{
    double value = 0;
    if (done)
        value = 1.0;
    else if (fraction - mLastReportedProgress > 0.05)
        value = fraction;
    else
        return;
    // Progress belongs to a device that is still initialising; a download after that (a
    // voltage change) shows none.
    UseState([value](DeviceState state) -> std::optional<DeviceState> {
        if (!std::holds_alternative<DSInitializing>(state))
            return std::nullopt;
        return DSInitializing{value, std::nullopt};
    });
    mLastReportedProgress = fraction;
}

Graph::RegistrationHandle LogicAnalyzerDevice::RegisterDataCallback(std::function<void(DeviceId, Buffer)> callback)
{
    return mDataCallbacks->RegisterCallback(std::move(callback));
}

Graph::RegistrationHandle LogicAnalyzerDevice::RegisterErrorCallback(
    std::function<void(DeviceId, const PeltoError&)> callback)
{
    return mErrorCallbacks->RegisterCallback(std::move(callback));
}

void LogicAnalyzerDevice::AddSimulationSource(SimulationSource source)
{
    mSimulationSources.push_back(std::move(source));
}

void LogicAnalyzerDevice::ClearSimulationSources() { mSimulationSources.clear(); }

void LogicAnalyzerDevice::InvokeDataCallbacks(Buffer buffer) { mDataCallbacks->Invoke(mDeviceId, buffer); }

void LogicAnalyzerDevice::InvokeErrorCallbacks(const PeltoError& error) { mErrorCallbacks->Invoke(mDeviceId, error); }

// Call this while no simulated-data thread runs; a thread that had not yet seen the flags would
// miss its order to end.
void LogicAnalyzerDevice::ResetInterrupt()
{
    std::lock_guard lock(mInterruptMutex);
    mInterrupted = false;
    mStopFlag = false;
}

// Ends the thread's next sleep or check but does not join it, and StopRequested stays false. The
// flag holds until ResetInterrupt, so later sleeps and checks throw too.
void LogicAnalyzerDevice::Interrupt()
{
    {
        std::lock_guard lock(mInterruptMutex);
        mInterrupted = true;
    }
    mInterruptChanged.notify_all();
}

void LogicAnalyzerDevice::ThrowIfInterrupted()
{
    std::lock_guard lock(mInterruptMutex);
    if (mInterrupted || mStopFlag)
        throw ThreadInterrupted{};
}

void LogicAnalyzerDevice::SleepUntilOrInterrupted(std::chrono::system_clock::time_point until)
{
    std::unique_lock lock(mInterruptMutex);
    // The wait returns the predicate's value: a time-out returns normally, a raised flag throws. A
    // flag raised beforehand throws at once without sleeping.
    if (mInterruptChanged.wait_until(lock, until, [this] { return mInterrupted || mStopFlag.load(); }))
        throw ThreadInterrupted{};
}

void LogicAnalyzerDevice::StopSimulatedDataThread()
{
    {
        // Both flags change under the mutex so that a thread between its predicate test and its
        // sleep cannot miss the notification. The lock is released before the join, as the thread
        // needs it to wake and see the flags.
        std::lock_guard lock(mInterruptMutex);
        mStopFlag = true;
        mInterrupted = true;
    }
    mInterruptChanged.notify_all();
    if (mSimulatedDataThread.joinable())
    {
        ZELKOR_ASSERT(mSimulatedDataThread.get_id() != std::this_thread::get_id(),
                      "a simulated-data thread cannot stop itself");
        mSimulatedDataThread.join();
    }
}

void LogicAnalyzerDevice::StartSimulatedDataThread(std::function<void()> body)
{
    // The order matters: the old thread is joined while the flags are raised, and they are cleared
    // before the new thread can read them. An exception from `body` other than ThreadInterrupted
    // would terminate the process.
    StopSimulatedDataThread();
    ResetInterrupt();
    mSimulatedDataThread = std::thread([body = std::move(body)] {
        Utilities::SetThreadName("PeltoSimulated");
        try
        {
            body();
        }
        catch (const ThreadInterrupted&)
        {
        }
    });
}

void LogicAnalyzerDevice::WipeEeprom()
{
    ZLOG_INFO(Loggers::device, "wiping eeprom");
    // Overwrites the first 38 bytes, which include the start of the device id at offset 8; what
    // lies beyond keeps its content. mControllerFeatures must be set.
    mControllerFeatures->WriteEeprom(0, std::vector<uint8_t>(38, 0xFF));
}

// Takes it that reads past the end of the memory start over at address 0, and so looks for the
// first 16 bytes to appear again; they must not recur earlier in the content. `d` counts 16-byte
// blocks: with 64-byte pages and 256 bytes of memory, the pages at d = 0, 4, 8 and 12 show no
// repeat, and d = 16 matches at i = 0, giving 256. The page size must be at least 16, or `d` would
// not advance.
uint32_t LogicAnalyzerDevice::DetectEepromSize()
{
    Fx2DeviceFeatures& features = *mControllerFeatures;
    uint8_t reference[16] = {};
    features.ReadEeprom(0, reference, 16);
    const uint32_t page = features.EepromPageSize();
    const uint32_t max = features.EepromSizeMax();
    std::vector<uint8_t> bytes(page);
    uint32_t d = 0;
    while (true)
    {
        features.ReadEeprom(static_cast<uint16_t>(16 * d), bytes.data(), static_cast<uint16_t>(page));
        // Block 0 of the first page is the reference itself and would match at once, so the search
        // there begins at block 1.
        for (uint32_t i = d == 0 ? 1 : 0; i < page / 16; ++i)
            if (std::equal(reference, reference + 16, bytes.begin() + 16 * i))
                return 16 * (d + i);
        d += page / 16;
        // Without a repeat the size is the maximum. Testing before the next read also keeps the
        // offset below that maximum.
        if (16 * d >= max)
            return 16 * d;
    }
}

std::vector<uint8_t> LogicAnalyzerDevice::ReadWholeEeprom()
{
    if (!mControllerFeatures)
        return {};
    const uint32_t size = DetectEepromSize();
    std::vector<uint8_t> bytes(size, 0);
    const uint32_t page = mControllerFeatures->EepromPageSize();
    // The last read is cut to what is left: a size of 80 with 64-byte pages is read as 64 and then
    // 16 bytes, so the buffer is not overrun.
    for (uint32_t offset = 0; offset < size; offset += page)
        mControllerFeatures->ReadEeprom(static_cast<uint16_t>(offset), bytes.data() + offset,
                                        static_cast<uint16_t>(std::min(page, size - offset)));
    return bytes;
}

namespace Detail {

UsbEndpoint FindEndpoint(uint8_t address, UsbDevice& device)
{
    for (const UsbEndpoint& e : device.GetEndpoints())
        if (e.GetAddress() == address)
            return e;
    const std::string text = fmt::format("EP {} not found", address);
    ZLOG_ERROR(Loggers::device, "{}", text);
    throw UsbUnknownError(text);
}

uint32_t GetGpifBitWidthForDevice(DeviceType type)
{
    const DeviceModel* model = FindDeviceModel(type);
    PELTO_REQUIRE(model, "Unsupported");
    return model->gpifBitWidth;
}

}  // namespace Detail

uint64_t StreamMemoryLimitForBitRate(double bitsPerSecond)
{
    // The factor 0.125 turns bits into bytes: 100,000,000 bit/s gives 1,500,000,000 bytes.
    return static_cast<uint64_t>(bitsPerSecond * 0.125 * 120);
}

std::unique_ptr<uint8_t[]> AllocateRecoverable(uint64_t bytes)
{
    try
    {
        // The bytes are left uninitialised, so the caller must write them before reading. The
        // exception thrown on failure derives from std::exception directly, and a handler for
        // RecoverableException does not catch it.
        return std::make_unique_for_overwrite<uint8_t[]>(bytes);
    }
    catch (const std::bad_alloc&)
    {
        throw RecoverableMemoryException();
    }
}

}  // namespace Zelkor
