/*
 * Each state object creates its own empty collection and holds it by shared_ptr, so whoever copies
 * that pointer keeps the collection alive after the state is gone. The conversions carry a time
 * over as its two parts, whole and fractional milliseconds.
 */
#pragma once
// What the host's handles (AnalyzerResultsHost.h) share with a results store, and the
// conversions between the SDK's time types and the system's.

#include "Analyzer/AnalyzerResultsHost.h"
#include "analyzer_node/ResultCollections.h"
#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"

#include <memory>

class AnalyzerFramesState
{
public:
    std::shared_ptr<Zelkor::Graph::LegacyAnalyzerDataCollection> mCollection =
        std::make_shared<Zelkor::Graph::LegacyAnalyzerDataCollection>();
};

class AnalyzerFramesV2State
{
public:
    std::shared_ptr<Zelkor::Graph::AnalyzerDataCollection> mCollection =
        std::make_shared<Zelkor::Graph::AnalyzerDataCollection>();
};

inline Zelkor::Graph::GraphTime ToGraphTime(const AnalyzerTime& time)
{
    return Zelkor::Graph::GraphTime(time.mUnixMilliseconds, time.mFractionalMilliseconds);
}

inline AnalyzerTime ToAnalyzerTime(const Zelkor::Graph::GraphTime& time)
{
    return {time.GetUnixMs().count(), time.GetFractionalMs().count()};
}

// The rate passes through unchecked; AnalyzerDataCollection::TimeOf handles one that is zero,
// negative or not finite.
inline Zelkor::Graph::SamplingConfiguration ToSamplingConfiguration(const AnalyzerSamplingConfiguration& sampling)
{
    return {sampling.mSampleRate, ToGraphTime(sampling.mStartTime)};
}
