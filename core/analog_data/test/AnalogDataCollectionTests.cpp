/*
 * Checks a collection of analog messages through its readers and iterators: numbering, trims,
 * value and crossing searches, statistics and sample copies. The first tests use small hand-made
 * messages whose codes often equal their sample numbers, so an expected value can be read off the
 * position. The later ones use a fixture that pushes random messages and keeps the same codes in
 * one flat vector; each query is then compared with a plain scan of that vector. In both parts
 * data is pushed first and a reader taken afterwards, since a reader shows the collection as it
 * was when the reader was made.
 */
#include "analog_data/AnalogDataCollection.h"
#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/ErrorText.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

using Iterator = AnalogDataCollection::Reader::Iterator;

// Wraps the codes in the shared, constant form that PushBack takes. An empty vector gives a
// message without samples, not a null pointer.
std::shared_ptr<const AnalogData> Message(std::vector<int16_t> samples)
{
    return std::make_shared<const AnalogData>(std::make_shared<const std::vector<int16_t>>(std::move(samples)));
}

// Codes begin, begin + 1, and so on, so a code names its own sample number as long as it fits in
// int16_t, that is up to 32767.
std::vector<int16_t> Ramp(int64_t begin, int64_t count)
{
    std::vector<int16_t> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        v[static_cast<size_t>(i)] = static_cast<int16_t>(begin + i);
    return v;
}

// At 1000 samples per second one sample lasts one millisecond, so sample n lies at GraphTime(5000
// + n, 0): sample 120 is at 5120.
const SamplingConfiguration kConfig{1000.0, GraphTime(5000, 0.0)};

// Messages of 100 and 50 samples whose codes equal their sample numbers.
std::unique_ptr<AnalogDataCollection> TwoMessages()
{
    auto c = std::make_unique<AnalogDataCollection>();
    c->SetSamplingConfiguration(kConfig);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(c->PushBack(Message(Ramp(0, 100))));
    EXPECT_TRUE(c->PushBack(Message(Ramp(100, 50))));
    return c;
}

TEST(AnalogDataCollectionTest, NumbersMessagesConsecutively)
{
    AnalogDataCollection c;
    EXPECT_FALSE(c.IsReady());
    // Before a configuration is set the rate reads as 0, and IsReady() is false.
    EXPECT_EQ(c.GetSamplingConfiguration().mSampleRate, 0.0);
    c.SetSamplingConfiguration(kConfig);
    EXPECT_TRUE(c.IsReady());
    EXPECT_TRUE(c.PushBack(Message(Ramp(0, 100))));
    EXPECT_FALSE(c.PushBack(Message({})));  // empty: not stored, numbering unchanged
    // A null message is refused with false, like an empty one, and takes no sample numbers either.
    EXPECT_FALSE(c.PushBack(nullptr));
    EXPECT_TRUE(c.PushBack(Message(Ramp(100, 50))));

    auto r = c.GetReader();
    EXPECT_EQ(r.GetSampleInterval(), (SampleInterval{0, 150}));
    // The end is the time of sample 150, one past the last stored sample, because the interval is
    // half-open like the sample interval.
    EXPECT_EQ(r.GetGraphInterval(), (GraphInterval{GraphTime(5000, 0), GraphTime(5150, 0)}));
    EXPECT_EQ(r.GetStartTime(), GraphTime(5000, 0));

    // Sample 120 is at offset 20 of the second message, so 30 of its 50 samples remain.
    // GetChunkSamples starts at the iterator's position, not at the start of the message.
    auto it = r.IteratorAt(120);
    EXPECT_EQ(*it, 120);
    EXPECT_EQ(it.GetChunkSamples().size(), 30u);
    EXPECT_EQ(it.GetChunkSamples()[0], 120);
    EXPECT_EQ(it.GetTime(), GraphTime(5120, 0));
    // A position outside the reader gives End() on either side instead of throwing.
    EXPECT_EQ(r.IteratorAt(150), r.End());
    EXPECT_EQ(r.IteratorAt(-1), r.End());
    EXPECT_EQ(r.End() - r.Begin(), 150);
}

TEST(AnalogDataCollectionTest, RejectedMessagesDoNotMoveTheNumbering)
{
    AnalogDataCollection c;
    // A trim set while nothing is stored still applies to later pushes. Each message would cover
    // [0, 100), which ends before sample 1000, so it is refused.
    c.ReleaseBeforeThisSampleNumber(1000);
    EXPECT_FALSE(c.PushBack(Message(Ramp(0, 100))));
    EXPECT_FALSE(c.PushBack(Message(Ramp(0, 100))));
    // Numbered from 0 again each time, so nothing ever reaches the trim.
    EXPECT_EQ(c.GetReader().GetSampleInterval().Length(), 0);
}

TEST(AnalogDataCollectionTest, IteratorMoves)
{
    auto owner = TwoMessages();
    auto& c = *owner;
    auto r = c.GetReader();
    auto it = r.IteratorAt(99);
    // Sample 99 is the last of the first message, so this single step has to switch to the second.
    ++it;
    EXPECT_EQ(it.GetSampleNumber(), 100);
    EXPECT_EQ(*it, 100);
    EXPECT_EQ(it.GetChunkSamples().size(), 50u);

    // 99 + 51 = 150, exactly the end; the jump passes over the whole second message.
    auto far = r.IteratorAt(99) + 51;
    EXPECT_EQ(far, r.End());
    EXPECT_TRUE(far.IsAtEnd());
    EXPECT_EQ(far.GetChunkSamples().size(), 0u);  // the old chunk stays, but nothing lies ahead in it
    EXPECT_EQ(ErrorText([&] { (void)*far; }), "invalid vector subscript");
    EXPECT_EQ(ErrorText([&] { (void)*r.End(); }), "invalid vector subscript");
    // Moving back from the end has to find the first message again: 150 - 51 = 99.
    far -= 51;
    EXPECT_EQ(*far, 99);

    auto back = r.Begin();
    // Stepping before the first sample throws, while reaching the end is allowed and only reading
    // there throws.
    EXPECT_EQ(ErrorText([&] { --back; }), "Provided SampleNumber is out of range for this Reader");

    it = r.IteratorAt(10);
    // The postfix forms return the old position: the first gives 10 and leaves 11, the second
    // gives 11 and leaves 10.
    EXPECT_EQ((it++).GetSampleNumber(), 10);
    EXPECT_EQ((it--).GetSampleNumber(), 11);
    EXPECT_TRUE(r.IteratorAt(3) < r.IteratorAt(4));
    EXPECT_TRUE(r.IteratorAt(4) >= r.IteratorAt(4));

    r.SetLinearTransform({0.5, 1.0});
    // The raw code 10 goes through the reader's transform: 10 * 0.5 + 1.0 = 6.0.
    EXPECT_DOUBLE_EQ(r.IteratorAt(10).GetValue(), 6.0);
}

TEST(AnalogDataCollectionTest, AdvanceAndRetreat)
{
    AnalogDataCollection c;
    c.SetSamplingConfiguration(kConfig);
    std::vector<int16_t> first(100, 0);
    first[10] = 7;
    c.PushBack(Message(first));
    std::vector<int16_t> second(50, 0);
    // Offset 20 of the second message is sample 120, because the first message holds 100 samples.
    second[20] = 9;
    c.PushBack(Message(second));
    auto r = c.GetReader();

    auto it = r.IteratorAt(10);
    it.AdvanceToNextValueGE(7);  // the position itself qualifies
    EXPECT_EQ(it.GetSampleNumber(), 10);
    it = r.IteratorAt(11);
    it.AdvanceToNextValueGE(7);  // found in the next message
    EXPECT_EQ(it.GetSampleNumber(), 120);
    EXPECT_EQ(*it, 9);
    // The 9 under the iterator does not exceed 9 and no later sample does, so the miss is shown by
    // moving to the end.
    it.AdvanceToNextValueGT(9);
    EXPECT_EQ(it, r.End());
    it.AdvanceToNextValueGT(0);  // at the end nothing moves
    EXPECT_EQ(it, r.End());

    it = r.Begin();
    EXPECT_FALSE(it.RetreatToValueLT(100));  // at the first sample: false, no look
    EXPECT_EQ(it, r.Begin());
    it = r.IteratorAt(1);
    EXPECT_FALSE(it.RetreatToValueGT(0));  // moves to the first sample, which fails too
    EXPECT_EQ(it.GetSampleNumber(), 0);
    // Sample 119 is 0, so the search goes back over the message boundary, past the zeros, to the 7
    // at sample 10.
    it = r.IteratorAt(119);
    EXPECT_TRUE(it.RetreatToValueGE(7));
    EXPECT_EQ(it.GetSampleNumber(), 10);
    it = r.End();
    EXPECT_TRUE(it.RetreatToValueGT(8));  // from the end the search starts at the last sample
    EXPECT_EQ(it.GetSampleNumber(), 120);
}

TEST(AnalogDataCollectionTest, Crossings)
{
    AnalogDataCollection c;
    c.SetSamplingConfiguration(kConfig);
    //                    0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17
    c.PushBack(Message({9, 9, 5, 5, 1, 5, 5, 9, 9, 5, 1, 1}));
    c.PushBack(Message({5, 5, 5, 9, 9, 9}));
    auto r = c.GetReader();
    using S = CrossingSearchStatus;
    // One search for a crossing of threshold 5, with its expected outcome.
    struct Case
    {
        int64_t from;
        CrossingDirection direction;
        // How many samples past from may be looked at, the last one included; 0 means no limit.
        int64_t limit;
        S status;
        // Where the result's iterator stands: on the crossing, on from + limit, or on 18, the end
        // of the data.
        int64_t at;
    };
    // A rising search from 0 is armed by the 1 at sample 4, passes the 5s at 5 and 6 and stops at
    // the 9 at sample 7. Limit 6 ends just before that and limit 7 just reaches it. From 12 with
    // limit 6 the limit falls on 18, the end itself, and the end is what gets reported.
    const Case cases[] = {
        // From above: wait for a sample below 5, then the first above it; equal samples pass.
        {0, CrossingDirection::Rising, 0, S::Found, 7},
        {4, CrossingDirection::Rising, 0, S::Found, 7},
        {7, CrossingDirection::Rising, 0, S::Found, 15},  // across the message boundary
        {0, CrossingDirection::Falling, 0, S::Found, 4},
        {4, CrossingDirection::Falling, 0, S::Found, 10},
        {0, CrossingDirection::Either, 0, S::Found, 4},  // above: falling
        {4, CrossingDirection::Either, 0, S::Found, 7},  // below: rising
        {2, CrossingDirection::Either, 0, S::Found, 7},  // equal counts as below
        {0, CrossingDirection::Rising, 6, S::LimitReached, 6},
        {0, CrossingDirection::Rising, 7, S::Found, 7},
        {12, CrossingDirection::Falling, 0, S::EndReached, 18},
        {12, CrossingDirection::Falling, 3, S::LimitReached, 15},
        {12, CrossingDirection::Falling, 6, S::EndReached, 18},
        {15, CrossingDirection::Rising, 0, S::EndReached, 18},
    };
    // The checks do not stop the loop, and each failure prints its row's inputs, so one run shows
    // which rows fail.
    for (const auto& t : cases)
    {
        const auto result = r.IteratorAt(t.from).FindNextCrossing(5, t.direction, t.limit);
        EXPECT_EQ(result.mStatus, t.status) << t.from << " " << fmt::format("{}", t.direction) << " " << t.limit;
        EXPECT_EQ(result.mIterator.GetSampleNumber(), t.at)
            << t.from << " " << fmt::format("{}", t.direction) << " " << t.limit;
    }
}

TEST(AnalogDataCollectionTest, StatsAndSamples)
{
    auto owner = TwoMessages();
    auto& c = *owner;
    auto r = c.GetReader();
    EXPECT_EQ(r.GetStats({42, 43}), AnalogStats(42, 42));
    // The range takes 10 samples from the first message and 20 from the second, so two partial
    // results have to be merged.
    EXPECT_EQ(r.GetStats({90, 120}), AnalogStats(90, 119));
    // An empty range throws here, while AnalogData::GetStats returns the empty value for one.
    EXPECT_EQ(ErrorText([&] { r.GetStats({5, 5}); }), "first sample can not be greater than last sample");
    EXPECT_EQ(ErrorText([&] { r.GetStats({140, 151}); }), "Provided SampleNumber is out of range for this Reader");
    EXPECT_EQ(ErrorText([&] { r.GetStats({-1, 5}); }), "Provided SampleNumber is out of range for this Reader");

    // One sample per bucket when the buckets are one sample period long.
    const auto buckets = r.GetStats(ToGraphTime(97, kConfig), 5, 1.0 / kConfig.mSampleRate);
    ASSERT_EQ(buckets.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(buckets[size_t(i)], AnalogStats(int16_t(97 + i), int16_t(97 + i)));
    // Buckets of 0.005 s hold 5 samples, so they cover [140, 145), [145, 150) and [150, 155). The
    // third lies past the last sample, and the whole call throws.
    EXPECT_EQ(ErrorText([&] { r.GetStats(ToGraphTime(140, kConfig), 3, 0.005); }),
              "Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    // A start before the first sample also throws, but with a different text from running off the
    // end.
    EXPECT_EQ(ErrorText([&] { r.GetStats(ToGraphTime(-3, kConfig), 3, 0.005); }),
              "Provided SampleNumber is out of range for this Reader");
    // Zero-length buckets give the empty value.
    EXPECT_EQ(r.GetStats(ToGraphTime(10, kConfig), 2, 0.0), std::vector<AnalogStats>(2));

    const auto set = r.GetSamples(SampleInterval{10, 20});
    EXPECT_EQ(set.mSamples, Ramp(10, 10));
    EXPECT_EQ(set.mStartTime, ToGraphTime(10, kConfig));
    EXPECT_EQ(set.mSampleRate, 1000.0);
    // Five samples come from each message, so the copy has to continue over the boundary in order.
    EXPECT_EQ(r.GetSamples(SampleInterval{95, 105}).mSamples, Ramp(95, 10));
    EXPECT_EQ(ErrorText([&] { r.GetSamples(SampleInterval{10, 10}); }), "invalid SampleInterval");
    // GetSamples reports an interval past the end with a different text from GetStats above.
    EXPECT_EQ(ErrorText([&] { r.GetSamples(SampleInterval{140, 151}); }), "invalid vector subscript");

    // The times cover samples [20, 25). The second argument adds 2 samples on each side, which
    // gives [18, 27), or 9 samples from 18.
    const GraphInterval times{ToGraphTime(20, kConfig), ToGraphTime(25, kConfig)};
    EXPECT_EQ(r.GetSamples(times, 2).mSamples, Ramp(18, 9));
}

TEST(AnalogDataCollectionTest, ReadersSeeTheirSnapshotAcrossReleases)
{
    auto owner = TwoMessages();
    auto& c = *owner;
    // Taken before the trims, so this reader must keep seeing both messages.
    auto before = c.GetReader();
    // Sample 120 lies in the second message, so the first is released as a whole and the second
    // stays, cut by the trim.
    c.ReleaseBeforeThisSampleNumber(120);
    c.ReleaseAfterThisSampleNumber(130);
    c.FreeUnusedMemory();
    // Reads the released first message after FreeUnusedMemory: as long as a reader can still reach
    // a message, its memory must stay.
    EXPECT_EQ(before.GetSamples(SampleInterval{0, 150}).mSamples, Ramp(0, 150));
    auto after = c.GetReader();
    // The right trim names the last sample kept, so the half-open interval ends at 130 + 1.
    EXPECT_EQ(after.GetSampleInterval(), (SampleInterval{120, 131}));
    EXPECT_EQ(*after.Begin(), 120);
    // The next message would start at sample 150, after the right trim at 130, so it is refused.
    EXPECT_FALSE(c.PushBack(Message(Ramp(0, 10))));
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the ordinary ones.
TEST(AnalogDataCollectionDeathTest, AcquisitionInfoMustBeSetBeforeReading)
{
    auto owner = TwoMessages();
    auto& c = *owner;
    auto r = c.GetReader();
    r.SetAcquisitionInfo({7});
    EXPECT_EQ(r.GetAcquisitionInfo().mValue, 7u);
    // The information set on r belongs to that reader alone; a second reader of the same
    // collection starts without it.
    auto fresh = c.GetReader();
    // The statement runs in a child process, so the replaced log callback does not reach the other
    // tests.
    EXPECT_DEATH(
        {
            // The assertion reports through the log; death tests read stderr.
            SetLogCallback([](spdlog::memory_buf_t& line) { fwrite(line.data(), 1, line.size(), stderr); });
            fresh.GetAcquisitionInfo();
        },
        "mAcquisitionInfo.has_value\\(\\)");
}

// ---- random data against a flat copy -------------------------------------------------

class AnalogCollectionBruteForceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mCollection.SetSamplingConfiguration(kConfig);
        std::uniform_int_distribution<int> value(-30, 30);
        // Mixes empty, very short and long messages, 25858 samples in total, so random ranges and
        // searches often cross boundaries.
        for (size_t length : {600, 0, 255, 256, 1, 20000, 17, 600, 33, 4096})
        {
            std::vector<int16_t> samples(length);
            for (auto& s : samples)
                s = static_cast<int16_t>(value(mRng));
            // Has to come before the push, which moves the samples away. The empty message adds
            // nothing here and is not stored there, so flat index and sample number stay equal.
            mFlat.insert(mFlat.end(), samples.begin(), samples.end());
            mCollection.PushBack(Message(std::move(samples)));
        }
    }

    int64_t Size() const { return static_cast<int64_t>(mFlat.size()); }
    // A valid sample number: the distribution includes both bounds, hence the - 1.
    int64_t RandomSample() { return std::uniform_int_distribution<int64_t>(0, Size() - 1)(mRng); }
    // Reaches 3 beyond the data's range of -30 to 30 on both sides, so some searches have no match
    // and others match at once.
    int16_t RandomValue() { return static_cast<int16_t>(std::uniform_int_distribution<int>(-33, 33)(mRng)); }

    // Index of the first sample from from on that passes test. A miss gives Size(), the sample
    // number of End(), so the result can be compared directly with an iterator's position.
    template <typename Test>
    int64_t ScanForward(int64_t from, Test test) const
    {
        for (int64_t i = from; i < Size(); ++i)
            if (test(mFlat[size_t(i)]))
                return i;
        return Size();
    }

    // GoogleTest builds a new fixture for each test, so with the fixed seed each one starts from
    // the same data and the same random sequence.
    std::mt19937 mRng{99};
    std::vector<int16_t> mFlat;
    AnalogDataCollection mCollection;
};

TEST_F(AnalogCollectionBruteForceTest, StatsAndSamples)
{
    auto r = mCollection.GetReader();
    ASSERT_EQ(r.GetSampleInterval(), (SampleInterval{0, Size()}));
    for (int trial = 0; trial < 2000; ++trial)
    {
        int64_t a = RandomSample();
        int64_t b = RandomSample();
        if (a > b)
            std::swap(a, b);
        // Turns the last sample into an exclusive end. The range then holds at least one sample,
        // which GetStats requires, and b is at most Size().
        b += 1;
        AnalogStats expected;
        for (int64_t i = a; i < b; ++i)
            expected.Merge(mFlat[size_t(i)]);
        ASSERT_EQ(r.GetStats({a, b}), expected) << a << " " << b;
        // Copies can be as long as the data, so only one trial in ten compares them.
        if (trial % 10 == 0)
        {
            const auto set = r.GetSamples(SampleInterval{a, b});
            ASSERT_TRUE(std::equal(set.mSamples.begin(), set.mSamples.end(), mFlat.begin() + a, mFlat.begin() + b));
        }
    }
}

TEST_F(AnalogCollectionBruteForceTest, BucketStats)
{
    auto r = mCollection.GetReader();
    for (int64_t width : {1, 7, 256, 1000})
        for (int trial = 0; trial < 20; ++trial)
        {
            const int64_t first = RandomSample();
            // Keeps only buckets that lie wholly inside the data, as one past the end would throw.
            // With first 25000 and width 1000, 858 samples remain, so the count is 0 and the
            // result must be empty.
            const uint64_t count = uint64_t(std::min<int64_t>(50, (Size() - first) / width));
            const auto buckets = r.GetStats(ToGraphTime(first, kConfig), count, double(width) / kConfig.mSampleRate);
            ASSERT_EQ(buckets.size(), count);
            for (uint64_t k = 0; k < count; ++k)
            {
                AnalogStats expected;
                // Bucket k covers width samples from first + k * width: with first 100 and width
                // 7, bucket 2 is [114, 121).
                for (int64_t i = first + int64_t(k) * width; i < first + int64_t(k + 1) * width; ++i)
                    expected.Merge(mFlat[size_t(i)]);
                ASSERT_EQ(buckets[k], expected) << "width " << width << " bucket " << k;
            }
        }
}

TEST_F(AnalogCollectionBruteForceTest, ValueSearches)
{
    auto r = mCollection.GetReader();
    for (int trial = 0; trial < 3000; ++trial)
    {
        const int64_t from = RandomSample();
        const int16_t v = RandomValue();
        // Runs one forward search and compares it with the flat scan. A failed ASSERT leaves only
        // this lambda, so the remaining checks of the trial still run.
        auto check = [&](void (Iterator::*advance)(int16_t), auto test, const char* name) {
            auto it = r.IteratorAt(from);
            (it.*advance)(v);
            ASSERT_EQ(it.GetSampleNumber(), ScanForward(from, test)) << name << " from " << from << " v " << v;
            // Reading at the end throws, so the code is compared only after a hit.
            if (!it.IsAtEnd())
            {
                ASSERT_EQ(*it, mFlat[size_t(it.GetSampleNumber())]);
            }
        };
        check(
            &Iterator::AdvanceToNextValueGE, [&](int16_t x) { return x >= v; }, "GE");
        check(
            &Iterator::AdvanceToNextValueGT, [&](int16_t x) { return x > v; }, "GT");
        check(
            &Iterator::AdvanceToNextValueLE, [&](int16_t x) { return x <= v; }, "LE");
        check(
            &Iterator::AdvanceToNextValueLT, [&](int16_t x) { return x < v; }, "LT");

        // Checks one backward search: the iterator's final position and the returned flag.
        auto retreat = [&](bool (Iterator::*back)(int16_t), auto test, const char* name) {
            auto it = r.IteratorAt(from);
            const bool passed = (it.*back)(v);
            int64_t expected = from;
            // Stops at sample 0 even if that sample fails the test, which is where the iterator
            // stays after a miss.
            while (expected > 0 && !test(mFlat[size_t(expected)]))
                --expected;
            ASSERT_EQ(it.GetSampleNumber(), expected) << name << " from " << from;
            // Starting on sample 0 gives false even if that sample would pass, hence from > 0.
            ASSERT_EQ(passed, from > 0 && test(mFlat[size_t(expected)])) << name << " from " << from;
        };
        retreat(
            &Iterator::RetreatToValueGE, [&](int16_t x) { return x >= v; }, "GE");
        retreat(
            &Iterator::RetreatToValueLT, [&](int16_t x) { return x < v; }, "LT");
    }
}

TEST_F(AnalogCollectionBruteForceTest, CrossingSearches)
{
    auto r = mCollection.GetReader();
    for (int trial = 0; trial < 3000; ++trial)
    {
        const int64_t from = RandomSample();
        // Thresholds near the edges of the value range make long searches and misses.
        const auto t = static_cast<int16_t>(std::uniform_int_distribution<int>(-31, 31)(mRng));
        // The direction changes with trial % 3 and the limit with trial % 2, so six trials in a
        // row cover each pairing once.
        const auto direction = EnumValueAt<CrossingDirection>(size_t(trial % 3));
        const int64_t limit = trial % 2 ? 0 : std::uniform_int_distribution<int64_t>(1, 3000)(mRng);

        const int16_t start = mFlat[size_t(from)];
        // Either looks for a rise when the start is at or below t, and for a fall when it is
        // above.
        const bool rising =
            direction == CrossingDirection::Rising || (direction == CrossingDirection::Either && !(start > t));
        // Either takes its direction from the start sample, which then counts as the
        // sample on the far side (a start equal to t counts as below).
        bool armed = direction == CrossingDirection::Either || (rising ? start < t : start > t);
        int64_t found = -1;
        // The scan begins after the start sample, so the start can arm the search but is never
        // itself the crossing.
        for (int64_t i = from + 1; i < Size() && found < 0; ++i)
        {
            const int16_t x = mFlat[size_t(i)];
            // A sample equal to t takes neither branch, so it neither completes a crossing nor
            // arms or disarms the search.
            if (armed && (rising ? x > t : x < t))
                found = i;
            else if (rising ? x < t : x > t)
                armed = true;
        }
        CrossingSearchStatus status;
        int64_t at;
        // A crossing exactly at from + limit still counts; a later one is reported as
        // LimitReached. If the limit reaches or passes the end, the end wins: from 25800 with
        // limit 100 gives EndReached at 25858.
        if (found >= 0 && (limit == 0 || found <= from + limit))
            std::tie(status, at) = std::pair{CrossingSearchStatus::Found, found};
        else if (limit != 0 && from + limit < Size())
            std::tie(status, at) = std::pair{CrossingSearchStatus::LimitReached, from + limit};
        else
            std::tie(status, at) = std::pair{CrossingSearchStatus::EndReached, Size()};

        const auto result = r.IteratorAt(from).FindNextCrossing(t, direction, limit);
        ASSERT_EQ(result.mStatus, status) << from << " t " << t << " " << fmt::format("{}", direction) << " " << limit;
        ASSERT_EQ(result.mIterator.GetSampleNumber(), at)
            << from << " t " << t << " " << fmt::format("{}", direction) << " " << limit << " values "
            << fmt::format("{}", fmt::join(mFlat.begin() + from, mFlat.begin() + std::min(Size(), from + 10), " "));
    }
}

TEST_F(AnalogCollectionBruteForceTest, WalkingTheChunksGivesEveryCode)
{
    auto r = mCollection.GetReader();
    std::vector<int16_t> walked;
    // No increment in the header: the body moves on by the length of the piece it has just copied.
    for (auto it = r.Begin(); it != r.End();)
    {
        // Cutting the piece to the distance to End() keeps the last step from going past the
        // reader's end.
        const auto piece =
            it.GetChunkSamples().first(size_t(std::min<int64_t>(int64_t(it.GetChunkSamples().size()), r.End() - it)));
        walked.insert(walked.end(), piece.begin(), piece.end());
        // The loop ends only because a piece is never empty before End(); empty messages are not
        // stored.
        it += int64_t(piece.size());
    }
    EXPECT_EQ(walked, mFlat);
}

}  // namespace
}  // namespace Zelkor::Testing
