// The end of a recording: trim to the common span, channel summary, recorded interval.
#include "kez/recorder/DataRecorderSession.h"

#include "zelkor_base/Logging.h"

#include <cmath>
#include <stdexcept>

namespace Zelkor {

using Graph::GraphInterval;
using Graph::GraphTime;

namespace {

// A gap end inside the kept span would put a bridged hole into the exported data.
void CheckGapEnd(const std::optional<GraphTime>& lastGapEnd, const GraphTime& start)
{
    if (lastGapEnd && !(*lastGapEnd <= start))
        throw std::runtime_error(fmt::format("gap end {} must be earlier than trim start {}", *lastGapEnd, start));
}

void TrimDigital(Graph::DigitalDataCollection2& collection, const GraphTime& start, const GraphTime& end)
{
    // A channel that never delivered has nothing to cut.
    if (!collection.IsReady())
        return;
    const Graph::SamplingConfiguration sampling = collection.GetSamplingConfiguration();
    collection.ReleaseAfterThisSampleNumber(SampleNumberAt(sampling, end));
    collection.ReleaseBeforeThisSampleNumber(SampleNumberAt(sampling, start));
}

GraphInterval StoredInterval(Graph::WaveformDataCollection& collection)
{
    return collection.GetReader().GetGraphInterval();
}

}  // namespace

GraphInterval DataRecorderSession::PartialCommonInterval() const
{
    std::vector<GraphInterval> delivered;
    for (const auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, interval] : recorder.mCollectedIntervals)
            if (HasLength(interval))
                delivered.push_back(interval);
    for (const auto& [channel, recorder] : mDerivedDigitalRecorders)
        if (HasLength(recorder.mCollectedInterval))
            delivered.push_back(recorder.mCollectedInterval);
    for (const auto& [channel, recorder] : mAnalogRecorders)
        if (HasLength(recorder.mCollectedInterval))
            delivered.push_back(recorder.mCollectedInterval);
    return Graph::ComputeCommonInterval(delivered);
}

void DataRecorderSession::TrimAndSummarise(bool partial)
{
    PrintChannelSummary();
    Trim(partial);
    PrintChannelSummary();
}

void DataRecorderSession::Trim(bool partial)
{
    // A complete timed recording keeps the gap-free stretch that completed it.
    const std::optional<GraphInterval> stretch = partial ? std::nullopt : CompletingStretch();
    const GraphInterval common = partial ? PartialCommonInterval() : stretch ? *stretch : GetCollectedIntervals().mAll;
    const GraphTime start = common.mBegin;
    GraphTime end = common.mEnd;
    if (const auto* timed = std::get_if<TimedCaptureSettings>(&mOptions.mCaptureSettings))
    {
        const GraphTime wanted = start + GraphTime::FractionalMilliseconds(timed->mDurationSec * 1000.0);
        if (wanted > common.mEnd && !partial)
            throw std::runtime_error("not enough data to trim");
        if (!(wanted > common.mEnd))
            end = wanted;
    }
    if (end <= start)
    {
        if (!partial)
            throw std::runtime_error("trim interval is zero or negative");
        ZLOG_WARN(Loggers::main, "the channels that delivered data have no time in common; nothing is trimmed");
        mNotes.emplace_back(fmt::format("the recorded channels have no time in common"));
        return;
    }
    ZLOG_INFO(Loggers::main, "Trim Span: {} to {}, {} seconds", start, end, end.GetDifferenceSeconds(start));

    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
        {
            CheckGapEnd(recorder.mLastGapEnds[channel], start);
            TrimDigital(recorder.mCollections.at(channel), start, end);
        }
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
    {
        CheckGapEnd(recorder.mLastGapEnd, start);
        TrimDigital(recorder.mCollection, start, end);
    }
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        recorder.mCollection.ReleaseBeforeThisTime(start);
        recorder.mCollection.ReleaseAfterThisTime(end);
    }
}

void DataRecorderSession::PrintChannelSummary()
{
    const auto digitalLine = [](Graph::DigitalDataCollection2& collection) -> std::string {
        if (!collection.IsReady())
            return "collection holds nothing";
        auto reader = collection.GetReader();
        const GraphInterval stored = reader.GetGraphInterval();
        return fmt::format("collection holds from {} to {}, {} seconds, and {} transitions", stored.mBegin, stored.mEnd,
                           stored.mEnd.GetDifferenceSeconds(stored.mBegin), reader.CountTransitions());
    };
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
    {
        const GraphInterval& c = recorder.mCollectedInterval;
        ZLOG_INFO(Loggers::main, "Derived channel {} collected data from {} to {}, {} seconds. {}", channel, c.mBegin,
                  c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), digitalLine(recorder.mCollection));
    }
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (const auto& [channel, settings] : recorder.mChannelSettings)
        {
            const auto collected = recorder.mCollectedIntervals.find(channel);
            auto collection = recorder.mCollections.find(channel);
            if (collected == recorder.mCollectedIntervals.end() || collection == recorder.mCollections.end())
            {
                ZLOG_INFO(Loggers::main, "LASC channel {}.{} collected no data", port, channel);
                continue;
            }
            const GraphInterval& c = collected->second;
            ZLOG_INFO(Loggers::main, "LASC channel {}.{} collected data from {} to {}, {} seconds. {}", port, channel,
                      c.mBegin, c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), digitalLine(collection->second));
        }
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        const GraphInterval& c = recorder.mCollectedInterval;
        const GraphInterval stored = StoredInterval(recorder.mCollection);
        ZLOG_INFO(
            Loggers::main,
            "Analog channel {} collected data from {} to {}, {} seconds. collection holds from {} to {}, {} seconds",
            channel, c.mBegin, c.mEnd, c.mEnd.GetDifferenceSeconds(c.mBegin), stored.mBegin, stored.mEnd,
            stored.mEnd.GetDifferenceSeconds(stored.mBegin));
    }
}

GraphInterval DataRecorderSession::GetRecordedInterval()
{
    std::vector<GraphInterval> stored;
    const auto addDigital = [&](Graph::DigitalDataCollection2& collection) {
        if (!collection.IsReady())
            return;
        auto reader = collection.GetReader();
        if (reader.GetSampleInterval().Length() > 0)
            stored.push_back(reader.GetGraphInterval());
    };
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            addDigital(collection);
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        addDigital(recorder.mCollection);
    for (auto& [channel, recorder] : mAnalogRecorders)
    {
        auto reader = recorder.mCollection.GetReader();
        if (!reader.Empty())
            stored.push_back(reader.GetGraphInterval());
    }
    return Graph::ComputeCommonInterval(stored);
}

DataRecorderSession::RecordedSpan DataRecorderSession::GetRecordedSpan()
{
    RecordedSpan span;
    span.mInterval = GetRecordedInterval();
    span.mSeconds = span.mInterval.mEnd.GetDifferenceSeconds(span.mInterval.mBegin);
    // Waveforms of a triggered capture lie apart by design: its span is what it holds.
    if (!std::holds_alternative<TimedCaptureSettings>(mOptions.mCaptureSettings) || !HasLength(span.mInterval))
        return span;
    std::optional<RecordedRuns> common;
    const auto add = [&](const RecordedRuns& runs) {
        common = common ? IntersectRuns(*common, runs) : ClipRuns(runs, span.mInterval);
    };
    const auto digitalStored = [](Graph::DigitalDataCollection2& collection) {
        return collection.IsReady() && collection.GetReader().GetSampleInterval().Length() > 0;
    };
    for (auto& [port, recorder] : mLogicAnalyzerPortRecorders)
        for (auto& [channel, collection] : recorder.mCollections)
            if (digitalStored(collection))
                add(recorder.mCollectedRuns[channel]);
    for (auto& [channel, recorder] : mDerivedDigitalRecorders)
        if (digitalStored(recorder.mCollection))
            add(recorder.mCollectedRuns);
    for (auto& [channel, recorder] : mAnalogRecorders)
        if (!recorder.mCollection.GetReader().Empty())
            add(recorder.mCollectedRuns);
    if (!common)
        return span;
    span.mHeld = *common;
    span.mGaps = common->empty() ? 0 : common->size() - 1;
    // Without a hole the span's own length, free of the noise that summing pieces adds.
    const double held = TotalSeconds(*common);
    if (span.mGaps > 0 || common->empty() || std::abs(held - span.mSeconds) > 1e-9)
        span.mSeconds = held;
    return span;
}

}  // namespace Zelkor
