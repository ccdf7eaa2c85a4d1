#pragma once
// What a host reads from a results store (AnalyzerResultsData's host side), in types of
// the SDK alone.
//
// AnalyzerFrames and AnalyzerFramesV2 share the store's frame and key/value frame
// collections: a handle keeps its collection alive after the store is gone. A Reader is a
// snapshot of the items kept when it was taken, indices [GetBeginIndex, GetEndIndex): they
// stay readable, unchanged, while the Reader lives, whatever the plug-in adds and the host
// discards meanwhile. Readers take no lock to read; any thread may hold them.
//
// Indices are the absolute ones AddFrame returned (key/value frames count 0, 1, 2, ... in
// the order added). Searches assume the items were added in sample order, as the plug-in
// contract asks; frame samples compare signed.

#include "Analyzer/AnalyzerExport.h"
#include "Analyzer/Frame.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// A point in time: whole milliseconds since 1970-01-01 UTC plus a fraction of a millisecond
// (normalised: |fraction| < 1, with the whole part's sign).
struct AnalyzerTime
{
    std::int64_t mUnixMilliseconds = 0;
    double mFractionalMilliseconds = 0.0;
};

// Ties sample numbers to times: sample n lies n / mSampleRate seconds after mStartTime.
struct AnalyzerSamplingConfiguration
{
    double mSampleRate = 0.0;  // samples per second; 0: samples have no times
    AnalyzerTime mStartTime;   // the time of sample 0
};

// One entry of a stored key/value frame. Only the member of its kind holds a value; texts
// and bytes point into the store and stay valid while the Reader that gave them lives.
struct AnalyzerFrameV2Entry
{
    enum class Kind : std::uint8_t
    {
        String,
        Integer,
        ByteArray,
        Double,
        Boolean,
    };

    std::string_view mKey;
    Kind mKind = Kind::String;
    std::string_view mString;
    std::int64_t mInteger = 0;
    const std::uint8_t* mBytes = nullptr;
    std::uint64_t mByteCount = 0;
    double mDouble = 0.0;
    bool mBoolean = false;
};

class AnalyzerFramesState;
class AnalyzerFramesV2State;

class ANALYZER_EXPORT AnalyzerFrames
{
public:
    class ANALYZER_EXPORT Reader
    {
    public:
        ~Reader();
        Reader(Reader&& other) noexcept;
        Reader& operator=(Reader&& other) noexcept;

        std::uint64_t GetBeginIndex() const;
        std::uint64_t GetEndIndex() const;
        // A copy of the frame; std::out_of_range "Index not available" outside the snapshot.
        Frame GetFrame(std::uint64_t index) const;
        // The last frame ending at or before sample.
        bool GetFrameBefore(std::int64_t sample, std::uint64_t* index) const;
        // The first frame starting at or after sample.
        bool GetFrameStartingAtOrAfter(std::int64_t sample, std::uint64_t* index) const;
        // From the first frame ending after firstSample to the last starting before
        // lastSample, both indices inclusive; none: false.
        bool GetFramesInRange(std::int64_t firstSample, std::int64_t lastSample, std::uint64_t* firstIndex,
                              std::uint64_t* lastIndex) const;

    private:
        friend class AnalyzerFrames;
        struct Snapshot;
        explicit Reader(std::unique_ptr<Snapshot> snapshot);
        std::unique_ptr<Snapshot> mSnapshot;
    };

    // Made by the store (AnalyzerResultsData::GetFrames).
    explicit AnalyzerFrames(std::shared_ptr<AnalyzerFramesState> state);
    AnalyzerFrames(const AnalyzerFrames&);
    AnalyzerFrames& operator=(const AnalyzerFrames&);
    ~AnalyzerFrames();
    Reader GetReader() const;

private:
    std::shared_ptr<AnalyzerFramesState> mState;
};

class ANALYZER_EXPORT AnalyzerFramesV2
{
public:
    class ANALYZER_EXPORT Reader
    {
    public:
        ~Reader();
        Reader(Reader&& other) noexcept;
        Reader& operator=(Reader&& other) noexcept;

        std::uint64_t GetBeginIndex() const;
        std::uint64_t GetEndIndex() const;
        // Each throws std::out_of_range "Index not available" outside the snapshot.
        std::string_view GetType(std::uint64_t index) const;
        std::int64_t GetStartSample(std::uint64_t index) const;
        std::int64_t GetEndSample(std::uint64_t index) const;
        // The times of the start and end samples under the store's sampling configuration
        // (its start time for every sample while it has no rate).
        AnalyzerTime GetStartTime(std::uint64_t index) const;
        AnalyzerTime GetEndTime(std::uint64_t index) const;
        // The entries in the order they were added.
        std::vector<AnalyzerFrameV2Entry> GetEntries(std::uint64_t index) const;
        // The last key/value frame ending at or before sample.
        bool GetFrameBefore(std::int64_t sample, std::uint64_t* index) const;
        // The last key/value frame whose end time is at or before time.
        bool GetFrameBefore(const AnalyzerTime& time, std::uint64_t* index) const;
        // The first key/value frame whose start time is not before time.
        bool GetFrameStartingAtOrAfter(const AnalyzerTime& time, std::uint64_t* index) const;

    private:
        friend class AnalyzerFramesV2;
        struct Snapshot;
        explicit Reader(std::unique_ptr<Snapshot> snapshot);
        std::unique_ptr<Snapshot> mSnapshot;
    };

    // Made by the store (AnalyzerResultsData::GetFramesV2).
    explicit AnalyzerFramesV2(std::shared_ptr<AnalyzerFramesV2State> state);
    AnalyzerFramesV2(const AnalyzerFramesV2&);
    AnalyzerFramesV2& operator=(const AnalyzerFramesV2&);
    ~AnalyzerFramesV2();
    Reader GetReader() const;

private:
    std::shared_ptr<AnalyzerFramesV2State> mState;
};
