/*
 * The plug-in's side of the results store: calls that add or query frames, markers and strings are
 * passed to the AnalyzerResultsData this object owns, which does the locking and the memory
 * accounting. A plug-in adds frames and markers, then calls CommitResults to report how far it has
 * got. Display strings and tabular text are two separate lists, each with its own add, clear and
 * get calls.
 */
#include "Analyzer/AnalyzerResults.h"

#include "Analyzer/AnalyzerResultsData.h"

AnalyzerResults::AnalyzerResults() : mData(std::make_unique<AnalyzerResultsData>()) {}
AnalyzerResults::~AnalyzerResults() = default;

// Returns the new frame's index, the one GetFrame takes.
std::uint64_t AnalyzerResults::AddFrame(const Frame& frame) { return mData->AddFrame(frame); }

void AnalyzerResults::AddFrameV2(const FrameV2& frame, const char* type, std::uint64_t startingSample,
                                 std::uint64_t endingSample)
{
    mData->AddFrameV2(frame, type, startingSample, endingSample);
}

// The channel's index must be below 64, or std::out_of_range is thrown. While a channel has no
// markers yet, the host's callback for it runs before the marker is appended.
void AnalyzerResults::AddMarker(std::uint64_t sampleNumber, MarkerType markerType, Channel& channel)
{
    mData->AddMarker(sampleNumber, markerType, channel);
}

void AnalyzerResults::AddChannelBubblesWillAppearOn(const Channel& channel)
{
    mData->AddChannelBubblesWillAppearOn(channel);
}

bool AnalyzerResults::DoBubblesAppearOnChannel(Channel& channel) { return mData->DoBubblesAppearOnChannel(channel); }
bool AnalyzerResults::DoMarkersAppearOnChannel(Channel&) { return false; }

// Reports the end sample of the newest frame as progress, and reports nothing if there is no such
// frame.
void AnalyzerResults::CommitResults() { mData->CommitResults(); }
std::uint64_t AnalyzerResults::GetNumFrames() { return mData->GetNumFrames(); }
Frame AnalyzerResults::GetFrame(std::uint64_t frameIndex) { return mData->GetFrame(frameIndex); }

// When this returns false, *frameIndex is left untouched, so check the result before reading it;
// GetFrameAfterSample does the same.
bool AnalyzerResults::GetFrameBeforeSample(std::int64_t sample, std::uint64_t* frameIndex)
{
    return mData->GetFrameBeforeSample(sample, frameIndex);
}

bool AnalyzerResults::GetFrameAfterSample(std::int64_t sample, std::uint64_t* frameIndex)
{
    return mData->GetFrameAfterSample(sample, frameIndex);
}

// The last index is inclusive: a found range of 3 up to but not including 7 gives 3 and 6. If
// nothing is found both are set to 0, which is also a valid index, so the return value decides.
bool AnalyzerResults::GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample,
                                       std::uint64_t* firstFrameIndex, std::uint64_t* lastFrameIndex)
{
    return mData->GetFramesInRange(firstSample, lastSample, firstFrameIndex, lastFrameIndex);
}

std::uint64_t AnalyzerResults::GetNumMarkers(Channel& channel) { return mData->GetNumMarkers(channel); }

void AnalyzerResults::GetMarker(Channel& channel, std::uint64_t markerIndex, MarkerType* markerType,
                                std::uint64_t* sampleNumber)
{
    mData->GetMarker(channel, markerIndex, markerType, sampleNumber);
}

// Here lastSample is inclusive. Unlike GetFramesInRange, a false result leaves both indexes
// unwritten.
bool AnalyzerResults::GetMarkersInRange(Channel& channel, std::int64_t firstSample, std::int64_t lastSample,
                                        std::uint64_t* firstMarkerIndex, std::uint64_t* lastMarkerIndex)
{
    return mData->GetMarkersInRange(channel, firstSample, lastSample, firstMarkerIndex, lastMarkerIndex);
}

// Joins the pieces into one stored string: "A", null, "B" adds "AB". Null is skipped for str2 to
// str6, but str1 must not be null.
void AnalyzerResults::AddResultString(const char* str1, const char* str2, const char* str3, const char* str4,
                                      const char* str5, const char* str6)
{
    mData->AddResultString(str1, str2, str3, str4, str5, str6);
}

void AnalyzerResults::ClearResultStrings() { mData->ClearResultStrings(); }

// Hands out pointers into the stored strings, without copying them. They hold until the list is
// added to or cleared, or this is called again, as the array is rebuilt each time; the lock does
// not cover the caller's use. An empty list gives null and 0.
void AnalyzerResults::GetResultStrings(const char*** resultStrings, std::uint32_t* numStrings)
{
    mData->GetResultStrings(resultStrings, numStrings);
}

void AnalyzerResults::AddTabularText(const char* str1, const char* str2, const char* str3, const char* str4,
                                     const char* str5, const char* str6)
{
    mData->AddTabularText(str1, str2, str3, str4, str5, str6);
}

void AnalyzerResults::ClearTabularText() { mData->ClearTabularText(); }

// Returns the strings added by AddTabularText, with the same limits on the pointers as
// GetResultStrings.
void AnalyzerResults::GetSearchData(const char*** searchData, std::uint32_t* numStrings)
{
    mData->GetSearchData(searchData, numStrings);
}

// True means the export must stop, and then no progress is reported. Otherwise the host gets a
// fraction: 25 of 100 is 0.25, and a total of 0 gives 0.0 rather than a division by zero.
bool AnalyzerResults::UpdateExportProgressAndCheckForCancel(std::uint64_t completedFrames, std::uint64_t totalFrames)
{
    return mData->UpdateExportProgressAndCheckForCancel(completedFrames, totalFrames);
}

void AnalyzerResults::AddPacketToTransaction(std::uint64_t, std::uint64_t) {}
std::uint64_t AnalyzerResults::CommitPacketAndStartNewPacket() { return 0; }
void AnalyzerResults::CancelPacketAndStartNewPacket() {}
std::uint64_t AnalyzerResults::GetNumPackets() { return 0; }
std::uint64_t AnalyzerResults::GetPacketContainingFrame(std::uint64_t) { return 0; }
std::uint64_t AnalyzerResults::GetPacketContainingFrameSequential(std::uint64_t) { return 0; }
void AnalyzerResults::GetFramesContainedInPacket(std::uint64_t, std::uint64_t*, std::uint64_t*) {}
std::uint64_t AnalyzerResults::GetTransactionContainingPacket(std::uint64_t) { return 0; }
void AnalyzerResults::GetPacketsContainedInTransaction(std::uint64_t, std::uint64_t**, std::uint64_t*) {}
double AnalyzerResults::GetProgress() { return 0.0; }
void AnalyzerResults::StartExportThread(const char*, DisplayBase, std::uint32_t) {}
void AnalyzerResults::CancelExport() {}
// Still owned by this object; the pointer must not be deleted or kept beyond it.
AnalyzerResultsData* AnalyzerResults::GetAnalyzerResultsData() { return mData.get(); }
