#pragma once
// One export file's format: every writer fills one ExportStream from channel infos that
// the exporter owns and outlive it. The exporter picks the writers, opens their files,
// and turns a failure of the stream into the export's error.

#include "export_node/ExportStream.h"
#include "graph_time/GraphInterval.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace Zelkor::Graph {

// What every writer of one export shares.
struct ExportContext
{
    GraphInterval mInterval;  // the export interval
    GraphTime mZeroTime;      // the time written as 0 s
    const std::atomic<bool>* mCancel = nullptr;
    // The writer's own fraction of its work, in [0, 1].
    std::function<void(double)> mProgress;
    bool mIsoTime = false;    // CSV time cells as ISO 8601 text
    int64_t mDownsample = 1;  // every d-th sample; at least 1
    std::optional<uint64_t> mRequestIdLimit;
    // Worker threads that format CSV text while the writer's thread writes; 0: none.
    unsigned mFormatThreads = 0;

    bool IsCancelled() const { return mCancel != nullptr && mCancel->load(std::memory_order_relaxed); }
    void ReportProgress(double fraction) const
    {
        if (mProgress)
            mProgress(fraction);
    }
    double SecondsFromZero(const GraphTime& t) const { return t.GetDifferenceSeconds(mZeroTime); }
};

// Writers report progress once per this many rows, transitions or pieces: often enough
// for a progress bar, rare enough to cost nothing next to the formatting.
inline constexpr uint32_t kProgressEvery = 1u << 16;

class ExportWriter
{
public:
    virtual ~ExportWriter() = default;
    // Writes the whole file; returns early (with what it has written) once cancelled.
    // Stream failures leave as ExportStreamError.
    virtual void Write(ExportStream& out, const ExportContext& context) = 0;
};

}  // namespace Zelkor::Graph
