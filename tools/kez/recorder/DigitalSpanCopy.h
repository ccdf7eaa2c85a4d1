#pragma once
// A copy of one stretch of a digital channel's collection, in a collection of its own: the
// collection can only be released at its ends, so a stretch that must outlive what lies
// between it and the newest data is copied out before the original is released from the front.
//
//     std::unique_ptr<Graph::DigitalDataCollection2> held = CopyDigitalSpan(collection, span);
//     collection.ReleaseBeforeThisSampleNumber(newest);  // `held` keeps the span
//
// The copy has the original's sampling configuration and the same sample numbers, so a reader
// of it sees the same levels at the same times. Runs are copied as levels: a gap block (a
// bridged restart) inside the span becomes a low run of the same length and is no longer
// marked as a gap.
//
// Threads: the original is read through a snapshot reader, so another thread may write it
// meanwhile; only the copy's own writer is taken.

#include "digital_data/DigitalDataCollection2.h"
#include "graph_time/SampleInterval.h"

#include <memory>

namespace Zelkor {

// A new collection holding the samples [span.mBegin, span.mEnd) of `from`, cut to what `from`
// holds. nullptr when `from` is not ready or holds none of the span.
std::unique_ptr<Graph::DigitalDataCollection2> CopyDigitalSpan(Graph::DigitalDataCollection2& from,
                                                               const Graph::SampleInterval& span);

}  // namespace Zelkor
