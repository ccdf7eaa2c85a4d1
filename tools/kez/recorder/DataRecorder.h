#pragma once
// DataRecorder: records one capture on a KezDevice. It waits for the instruments the
// settings need, configures the smart-cable logic analyzers and the oscilloscope so that
// only data of the recording's own configurations is accepted, stores that data on its
// processing thread, stops, trims every channel to one common span and exports it.
//
//     DataRecorder recorder(device, options);                 // nothing sent to the device
//     std::vector<int32_t> missing;
//     recorder.WaitForInstruments(missing, 15);               // ids: 0 scope, port + 1 cables
//     if (missing.empty()) {
//         recorder.StartRecording();
//         if (recorder.BlockUntilComplete()) {                // false: no trigger in time
//             auto files = recorder.Export();
//             double seconds = recorder.Session().Account().mSpan.mSeconds;  // what the files hold
//             if (recorder.CompletionTimedOut()) ...          // kept and exported, but short
//             if (recorder.GetDeviceError()) ...              // the instrument failed: kept, exported
//         }
//     }
//     // the destructor ends the processing thread and drops every callback
//
// The device must outlive the recorder. Every operation runs on the caller's thread; the
// instruments' callbacks feed the DataRecorderSession, which guards its state with its own
// mutex. Registrations are made and released only without that mutex held.
//
// An error of an instrument the recording reads (the oscilloscope for analog and derived
// channels, each configured port's cable) ends it as the device's error state does: that
// instrument sends nothing more. So does a cable it reads being unplugged ("the smart cable on
// port 1 was unplugged during the recording"), reported the same way through the device's
// instrument-removed registry. The report comes on the device's mailbox thread, inside the
// device's instrument-error registry (its lock held): it reads the instrument table (that lock
// taken and let go), and only then takes the session's mutex. Lock order: that registry ->
// the instrument table, and that registry -> the session's mutex. The recorder releases the
// registration holding neither, so a report under way ends before the release returns and
// none comes after it. A removal comes inside the instrument-removed registry, after the table
// let go of its lock, and takes only the session's mutex; it is released the same way. While
// the recorder waits for what the instruments sent before a device error, the device's data
// path asks the session under its own lock (that lock -> the session's mutex).

#include "kez/recorder/DataRecorderSession.h"
#include "kez/recorder/RecordDataOptions.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/OscilloscopeConfiguration.h"

#include "zelkor_base/RegistrationHandle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace Zelkor {

class KezDevice;

class DataRecorder
{
public:
    DataRecorder(KezDevice& device, RecordDataOptions options, DataRecorderTimings timings = {});
    // Ends the processing thread, then releases every registration. The instruments keep
    // their configuration (StopRecording turns the smart cables off on the complete path).
    ~DataRecorder();
    DataRecorder(const DataRecorder&) = delete;
    DataRecorder& operator=(const DataRecorder&) = delete;

    // The ids of the instruments still missing, ascending: 0 when derived-digital or analog
    // channels are enabled and the oscilloscope slot is empty; port + 1 for each configured
    // port whose slot is empty, holds no single-ended cable, or reports an error.
    std::vector<int32_t> GetInstrumentStatus() const;
    // Waits until nothing is missing, the device is in its error state or the time limit has
    // passed (0 or less: looks once), then fills `missing` with GetInstrumentStatus.
    void WaitForInstruments(std::vector<int32_t>& missing, int64_t timeoutSeconds);
    void WaitForInstruments(std::vector<int32_t>& missing, std::chrono::milliseconds timeout);

    // Configures the cables (blank, then real), waits for them to stream (a cable that does
    // not is logged; the recording goes on, and cannot complete without it), configures the
    // oscilloscope (blank, then real) and starts the processing thread. From here on the
    // device's error state and an error of an instrument the recording reads, even one it
    // showed before, end the recording with that error's text (GetDeviceError). Throws
    // std::runtime_error when an instrument is not there or another party configured it
    // meanwhile; the instrument's own errors pass through.
    void StartRecording();
    // Waits for the first waveform of a triggered capture (its timeoutSec, and then for what had
    // reached the host by then to be delivered, KezDevice::DeliverWhatArrived; false when it did
    // not come), then for completion (bounded, see DataRecorderSession), stops the data,
    // joins the processing thread and trims. The device's error state, or an instrument's
    // error, ends both waits at once; before the data stops, the device then delivers what its
    // instruments had sent up to the error and the host not yet handed over (at most the
    // session's mDeviceErrorDrain after the error).
    // Exceptions of the trim pass through.
    bool BlockUntilComplete();
    // True after BlockUntilComplete when completion did not come in time and what was stored,
    // the backlog included, does not hold what was asked for: the channels were trimmed to
    // what they have in common and can be exported.
    bool CompletionTimedOut() const { return mCompletionTimedOut; }
    // After BlockUntilComplete: the text of the device's or instrument's error that ended the
    // recording before it was complete (trimmed and exportable as a short one).
    std::optional<std::string> GetDeviceError() const { return mSession.GetDeviceError(); }
    void StopRecording();
    std::vector<std::filesystem::path> Export();
    const std::optional<std::string>& GetExportError() const { return mSession.GetExportError(); }
    std::vector<std::string> GetNotes() const { return mSession.GetNotes(); }

    DataRecorderSession& Session() { return mSession; }
    // The recorder's collections by channel (DataRecorderSession::GetCollections); the
    // record-data command does not use them.
    DataRecorderSession::Collections GetCollections() { return mSession.GetCollections(); }

    // The derived-digital minimum pulse width in seconds for a width in samples at the
    // derived-digital sample rate.
    static double PulseWidthSeconds(int64_t samples, double derivedDigitalSampleRateHz);
    // The oscilloscope configuration the recording asks for (timed or triggered capture,
    // channels, front-end settings), for an instrument with these constants.
    static OscilloscopeConfiguration BuildScopeConfiguration(const RecordDataOptions& options,
                                                             const KezDeviceConstants& constants);

private:
    void StartSmartCables();
    void StartOscilloscope();
    // Registers for the errors of mWatchedInstruments and the removal of mWatchedCables, then
    // reports an error they already show or a cable already gone.
    void WatchInstrumentErrors();
    // Any thread: ends the recording when `id` is watched and its slot holds an instrument's
    // own error.
    void OnInstrumentError(uint8_t id);
    // Any thread: ends the recording when `id` is a cable it reads.
    void OnInstrumentRemoved(uint8_t id);
    // After a device error ended the wait: until the session's drain ends, waits for the device
    // to deliver what its instruments sent before it (KezDevice::DeliverWhatWasSent), or for
    // every stream that was sending to have nothing older left to send
    // (DataRecorderSession::TakenInUpToTheError).
    void TakeInWhatWasSent();

    DataRecorderSession mSession;
    KezDevice* mDevice;
    // How long the bulk stream's reads had waited for its backlog bound before the recording.
    std::chrono::steady_clock::duration mBacklogWaitedBefore{};
    std::optional<Graph::RegistrationHandle> mWaveformRegistration;
    std::optional<Graph::RegistrationHandle> mStateRegistration;  // from StartRecording to StopRecording
    // The ids of the instruments the recording reads, set before the registration below and
    // only read after it.
    std::vector<uint8_t> mWatchedInstruments;
    std::optional<Graph::RegistrationHandle> mInstrumentErrorRegistration;  // likewise
    // The cables among them: (instrument id, port).
    std::vector<std::pair<uint8_t, int32_t>> mWatchedCables;
    std::optional<Graph::RegistrationHandle> mInstrumentRemovedRegistration;  // likewise
    bool mStarted = false;
    bool mCompletionTimedOut = false;
};

}  // namespace Zelkor
