/*
 * Gives the plug-in its view of one channel by forwarding each call to the host's source. Absolute
 * sample numbers are shifted by a fixed offset on the way in and out, while sample counts and
 * pulse widths are distances and pass unchanged.
 */
#include "Analyzer/AnalyzerChannelData.h"

#include "analyzer_node/AnalyzerChannelDataData.h"

ChannelData::ChannelData() = default;
ChannelData::~ChannelData() = default;

// The source must not be null, since its sample offset is read here, once. It is held as a plain
// pointer and not deleted here, so it must outlive this object.
AnalyzerChannelData::AnalyzerChannelData(ChannelData* source) : mData(std::make_unique<AnalyzerChannelDataData>(source))
{
}

AnalyzerChannelData::~AnalyzerChannelData() = default;

std::uint32_t AnalyzerChannelData::Advance(std::uint32_t sampleCount) { return mData->mSource->Advance(sampleCount); }

std::uint32_t AnalyzerChannelData::AdvanceToAbsPosition(std::uint64_t sample)
{
    // With an offset of 1000, the plug-in's sample 50 is the source's sample 1050; GetSampleNumber
    // subtracts the same 1000.
    return mData->mSource->AdvanceToAbsPosition(mData->PublicToNativeSample(sample));
}

void AnalyzerChannelData::AdvanceToNextEdge() { mData->mSource->AdvanceToNextEdge(); }

bool AnalyzerChannelData::DoMoreTransitionsExistInCurrentData()
{
    return mData->mSource->DoMoreTransitionsExistInCurrentData();
}

BitState AnalyzerChannelData::GetBitState() { return mData->mSource->GetBitState(); }

std::uint64_t AnalyzerChannelData::GetMinimumPulseWidthSoFar() { return mData->mSource->GetMinimumPulseWidthSoFar(); }

std::uint64_t AnalyzerChannelData::GetSampleNumber()
{
    return mData->NativeToPublicSample(mData->mSource->GetSampleNumber());
}

std::uint64_t AnalyzerChannelData::GetSampleOfNextEdge()
{
    return mData->NativeToPublicSample(mData->mSource->GetSampleOfNextEdge());
}

void AnalyzerChannelData::TrackMinimumPulseWidth() { mData->mSource->TrackMinimumPulseWidth(); }

bool AnalyzerChannelData::WouldAdvancingCauseTransition(std::uint32_t sampleCount)
{
    return mData->mSource->WouldAdvancingCauseTransition(sampleCount);
}

bool AnalyzerChannelData::WouldAdvancingToAbsPositionCauseTransition(std::uint64_t sample)
{
    return mData->mSource->WouldAdvancingToAbsPositionCauseTransition(mData->PublicToNativeSample(sample));
}
