#pragma once
// A session fed a model's plan by hand, message by message in the plan's order, as the
// instrument's callbacks would feed it, then finished, judged, trimmed and exported as the
// recorder does; what it wrote, read back in the model's terms.
//
//     const Observed observed = RecordPlan(plan);
//     if (observed.mCompletedAt) ...   // the batch after which it said it was complete
//
// Feeding stops once the session says it is complete, as the recorder stops the instruments.
// After every message, once the processing thread has stored it, what completion counts must
// still be stored, and what the storage holds is kept to be held against the model's Holding.

#include "kez/recorder/testing/CaptureModel.h"

#include "kez/recorder/DataRecorderSession.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {

struct Observed
{
    size_t mFed = 0;  // the batches of the plan fed
    std::optional<size_t> mCompletedAt;
    CompletionOutcome mOutcome = CompletionOutcome::CompletionTimedOut;  // judged on what was stored
    // By the plan's channels: what the account says each file holds, and (analog) the times of
    // the triggers of the waveforms it writes.
    std::vector<Span> mWritten;
    std::vector<std::vector<int64_t>> mTriggers;
    // By the plan's channels: what the file holds, from its first sample to its last, in
    // microseconds from the export's zero time; nothing when it holds none.
    std::vector<std::optional<Span>> mFiles;
    bool mSuccessful = false;
    double mRecordedSeconds = 0.0;
    std::vector<std::string> mNotes;
    // By the plan's channels: the names a note may call it by.
    std::vector<std::vector<std::string>> mNames;
    // The recording threw, or its export failed.
    std::optional<std::string> mError;
    // The first time, after a message, that a channel's bookkeeping counted towards completion
    // what its storage no longer held (DataRecorderSession::HoldingOnceStored).
    std::optional<std::string> mCountedNotStored;
    // After each message fed, by its index, then by the plan's channels: the stretches its storage
    // holds (RecordedChannel::StoredStretches), in microseconds from the capture's zero.
    std::vector<std::vector<Runs>> mStored;
};

Observed RecordPlan(const Plan& plan);

}  // namespace Zelkor::Testing::CaptureModel
