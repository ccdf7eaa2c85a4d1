#pragma once
// What a plug-in publishes. The plug-in derives from AnalyzerResults, attaches the object
// with Analyzer::SetAnalyzerResults and, on its worker thread, adds:
//   - Frames (AddFrame): indices 0, 1, 2, ... for the life of the store, whatever is
//     discarded later; frames are added in sample order (the searches assume it);
//   - key/value frames (FrameV2 + AddFrameV2), also in time order;
//   - markers per channel index 0..63 (AddMarker), in sample order per index;
//   - result strings and tabular text for the host to show.
// The store behind it (AnalyzerResultsData) is thread-safe: the host queries, discards
// and reads from its own threads while the plug-in adds. See AnalyzerResultsData.h.
//
// Misuse the store detects raises std::out_of_range ("Index not available", a channel
// index of 64 or more) or std::runtime_error (a frame after DiscardFramesNewerThan).

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/AnalyzerHelpers.h"
#include "Analyzer/Channel.h"
#include "Analyzer/Frame.h"

#include <cstdint>
#include <memory>

class AnalyzerResultsData;
class FrameV2Data;

// Builds one key/value frame: entries in the order added, keys not checked for
// duplicates. Keys and texts must not be null.
class ANALYZER_EXPORT FrameV2
{
public:
    FrameV2();
    ~FrameV2();
    FrameV2(const FrameV2&) = delete;
    FrameV2& operator=(const FrameV2&) = delete;

    void AddString(const char* key, const char* text);
    void AddInteger(const char* key, std::int64_t value);
    void AddByteArray(const char* key, const std::uint8_t* data, std::uint64_t length);
    void AddByte(const char* key, std::uint8_t value);  // a byte array of length 1
    void AddDouble(const char* key, double value);
    void AddBoolean(const char* key, bool value);

    // The entries built so far, for the store.
    FrameV2Data* GetData();
    const FrameV2Data* GetData() const;

private:
    std::unique_ptr<FrameV2Data> mData;
};

class ANALYZER_EXPORT AnalyzerResults
{
public:
    // Stored with each marker and handed back unchanged; the host draws them.
    enum class MarkerType : std::uint32_t
    {
        Dot,
        ErrorDot,
        Square,
        ErrorSquare,
        UpArrow,
        DownArrow,
        X,
        ErrorX,
        Start,
        Stop,
        One,
        Zero,
    };

    AnalyzerResults();
    // Destroys the store (its destroy callback runs first).
    virtual ~AnalyzerResults() = 0;
    AnalyzerResults(const AnalyzerResults&) = delete;
    AnalyzerResults& operator=(const AnalyzerResults&) = delete;

    // --- the plug-in contract (the library itself never calls these five) ------------
    // Each Generate*Text call clears the result strings (ClearResultStrings or
    // ClearTabularText) and adds the texts with AddResultString / AddTabularText; the
    // host reads them with GetResultStrings / GetSearchData right after, on the same
    // thread. Frame indices are absolute (AddFrame's return values).

    // Texts for the bubble of a frame on a channel, longest first; the host shows the
    // longest that fits.
    virtual void GenerateBubbleText(std::uint64_t frameIndex, Channel& channel, DisplayBase displayBase) = 0;
    // Writes the results still kept to the file (created or truncated) in the format of
    // the export option exportTypeUserId (AnalyzerSettings::AddExportOption): from the
    // oldest frame kept, not from frame 0 (see GetNumFrames). Calls
    // UpdateExportProgressAndCheckForCancel as it goes and stops when it returns true.
    virtual void GenerateExportFile(const char* file, DisplayBase displayBase, std::uint32_t exportTypeUserId) = 0;
    // The frame's row of the host's table (AddTabularText).
    virtual void GenerateFrameTabularText(std::uint64_t frameIndex, DisplayBase displayBase) = 0;
    // The packet's row; plug-ins without packets add nothing.
    virtual void GeneratePacketTabularText(std::uint64_t packetId, DisplayBase displayBase) = 0;
    // The transaction's row; plug-ins without transactions add nothing.
    virtual void GenerateTransactionTabularText(std::uint64_t transactionId, DisplayBase displayBase) = 0;

    // --- adding -----------------------------------------------------------------------
    // Returns the new frame's index.
    std::uint64_t AddFrame(const Frame& frame);
    // Stores a copy of the frame's entries with the type and the start and end samples
    // (their times follow from the store's sampling configuration); the frame is left as
    // it is and may be stored again.
    void AddFrameV2(const FrameV2& frame, const char* type, std::uint64_t startingSample, std::uint64_t endingSample);
    // Only the channel's index (0..63) selects the marker list.
    void AddMarker(std::uint64_t sampleNumber, MarkerType markerType, Channel& channel);
    void AddChannelBubblesWillAppearOn(const Channel& channel);
    bool DoBubblesAppearOnChannel(Channel& channel);
    // Always false.
    bool DoMarkersAppearOnChannel(Channel& channel);
    // Reports progress up to the newest frame's end sample; reports nothing when there is
    // no frame or the newest one is gone (discarded, and held by none of the host's readers).
    //
    // Frames reach the host when they are added; a commit moves only its progress. It
    // costs about as much as an AddFrame plus the host's progress callback (it registers
    // no reader and, unless a discard has reached the newest frame, takes only the lock
    // around that callback). Commit after every frame, or after each group of frames that
    // one step of the decode adds: a worker waiting for more data inside
    // AnalyzerChannelData cannot commit, so frames left uncommitted show no progress until
    // the data goes on. Committing only every few thousand frames saves under a tenth of
    // the decode's time where frames are about 20 edges apart, less where they are wider.
    void CommitResults();

    // --- queries ----------------------------------------------------------------------
    // Frames ever added, counted from frame 0 and including those the host has discarded
    // (after DiscardFramesNewerThan, up to the newest frame kept): GetNumFrames() - 1 is
    // the newest frame kept. During a long capture the host discards the oldest frames, at
    // any time and from its own thread, so frame 0 may be gone: the oldest frame kept is
    // the one GetFrameAfterSample(INT64_MIN, &index) finds (false: none is kept). A walk
    // over the frames starts there and, when GetFrame throws because the host discarded
    // more meanwhile, goes on from the oldest frame kept again, as the example plug-in's
    // export does.
    std::uint64_t GetNumFrames();
    // A frame the host discarded stays readable while one of the host's readers still holds
    // it. Throws std::out_of_range "Index not available" for a frame no longer (or not) held.
    Frame GetFrame(std::uint64_t frameIndex);
    // The last frame ending at or before sample.
    bool GetFrameBeforeSample(std::int64_t sample, std::uint64_t* frameIndex);
    // The first frame starting at or after sample.
    bool GetFrameAfterSample(std::int64_t sample, std::uint64_t* frameIndex);
    // Frames ending after firstSample and starting before lastSample; inclusive indices.
    // None: false and both outputs 0.
    bool GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample, std::uint64_t* firstFrameIndex,
                          std::uint64_t* lastFrameIndex);
    // Markers ever added on the channel's index.
    std::uint64_t GetNumMarkers(Channel& channel);
    void GetMarker(Channel& channel, std::uint64_t markerIndex, MarkerType* markerType, std::uint64_t* sampleNumber);
    // Markers from firstSample to lastSample, both included; none: false, outputs kept.
    bool GetMarkersInRange(Channel& channel, std::int64_t firstSample, std::int64_t lastSample,
                           std::uint64_t* firstMarkerIndex, std::uint64_t* lastMarkerIndex);

    // --- strings ----------------------------------------------------------------------
    // One string from the pieces that are not null (the first must not be).
    void AddResultString(const char* str1, const char* str2 = nullptr, const char* str3 = nullptr,
                         const char* str4 = nullptr, const char* str5 = nullptr, const char* str6 = nullptr);
    void ClearResultStrings();
    // Null and 0 when empty. Valid until the list changes or the next call.
    void GetResultStrings(const char*** resultStrings, std::uint32_t* numStrings);
    void AddTabularText(const char* str1, const char* str2 = nullptr, const char* str3 = nullptr,
                        const char* str4 = nullptr, const char* str5 = nullptr, const char* str6 = nullptr);
    void ClearTabularText();
    void GetSearchData(const char*** searchData, std::uint32_t* numStrings);

    // --- export -----------------------------------------------------------------------
    // Reports done / total to the host; true when the host wants the export cancelled.
    bool UpdateExportProgressAndCheckForCancel(std::uint64_t completedFrames, std::uint64_t totalFrames);

    // --- packets and transactions: kept for plug-ins that use them; they do nothing ---
    void AddPacketToTransaction(std::uint64_t transactionId, std::uint64_t packetId);
    std::uint64_t CommitPacketAndStartNewPacket();
    void CancelPacketAndStartNewPacket();
    std::uint64_t GetNumPackets();
    std::uint64_t GetPacketContainingFrame(std::uint64_t frameIndex);
    std::uint64_t GetPacketContainingFrameSequential(std::uint64_t frameIndex);
    void GetFramesContainedInPacket(std::uint64_t packetId, std::uint64_t* firstFrameIndex,
                                    std::uint64_t* lastFrameIndex);
    std::uint64_t GetTransactionContainingPacket(std::uint64_t packetId);
    void GetPacketsContainedInTransaction(std::uint64_t transactionId, std::uint64_t** packetIdArray,
                                          std::uint64_t* packetIdCount);
    double GetProgress();
    void StartExportThread(const char* file, DisplayBase displayBase, std::uint32_t exportTypeUserId);
    void CancelExport();

    // The store, for the host; it stays this object's.
    AnalyzerResultsData* GetAnalyzerResultsData();

private:
    std::unique_ptr<AnalyzerResultsData> mData;
};
