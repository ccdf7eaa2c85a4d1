#pragma once
// The classic result record a plug-in publishes (AnalyzerResults::AddFrame). A plain
// value with no virtual functions; the store counts each one as 40 bytes.

#include "Analyzer/AnalyzerExport.h"

#include <cstdint>

class ANALYZER_EXPORT Frame
{
public:
    // Every field 0.
    Frame();
    Frame(const Frame& other);
    Frame& operator=(const Frame& other);
    ~Frame();

    // True when mFlags has any bit of flag set; always false for flag 0.
    bool HasFlag(std::uint8_t flag) const;

    std::int64_t mStartSample;  // first sample the frame covers
    std::int64_t mEndSample;    // last sample the frame covers (inclusive)
    std::uint64_t mData1;       // the plug-in's data words
    std::uint64_t mData2;
    std::uint8_t mType;   // the plug-in's frame type
    std::uint8_t mFlags;  // the plug-in's flag bits
};
