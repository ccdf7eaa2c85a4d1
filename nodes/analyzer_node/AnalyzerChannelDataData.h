#pragma once
// The private state of an AnalyzerChannelData: the host's source and the offset between
// the host's sample numbers and the plug-in's, fixed at construction.

#include "Analyzer/AnalyzerChannelData.h"

#include <cstdint>

class AnalyzerChannelDataData
{
public:
    explicit AnalyzerChannelDataData(ChannelData* source) : mSource(source), mSampleOffset(source->GetSampleOffset()) {}

    std::uint64_t NativeToPublicSample(std::uint64_t native) const { return native - mSampleOffset; }
    std::uint64_t PublicToNativeSample(std::uint64_t publicSample) const { return publicSample + mSampleOffset; }

    ChannelData* mSource;
    std::uint64_t mSampleOffset;
};
