#pragma once
// Text formatting on several threads, written in order by the calling thread: the CSV
// writers cut their rows into numbered segments that format independently, workers
// format the next segments into their own strings, and the caller writes each string as
// soon as it and all before it are done. At most two segments per worker wait in memory.
//
// The calling thread is the only one that touches the stream. A cancellation stops after
// the segment being written; an exception from a segment's formatting, or from the
// stream, stops the workers and leaves through the caller.

#include "export_node/ExportStream.h"
#include "export_node/ExportWriter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Zelkor::Graph {

// Appends segment `index`'s text to `text` (which arrives empty). Runs on worker threads,
// several segments at once: it may only read shared state.
using SegmentFormatter = std::function<void(size_t index, std::string& text)>;

// The digital writers cut a walk into segments only from this many samples between the
// interval's ends, and into at most kMaxSegments of them.
constexpr int64_t kMinSamplesForSegments = int64_t{1} << 20;
constexpr int64_t kMaxSegments = 256;

// Worker threads for one export's formatting: the hardware's threads less the one that
// writes, at most 7; 0 means format on the calling thread.
unsigned DefaultFormatThreads();

// Formats and writes segments [0, count), reporting progress per segment; returns how
// many were written (count unless cancelled).
size_t FormatInOrder(ExportStream& out, size_t count, const SegmentFormatter& format, const ExportContext& context,
                     unsigned threads);

}  // namespace Zelkor::Graph
