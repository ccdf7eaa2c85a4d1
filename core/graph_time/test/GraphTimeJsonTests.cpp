/*
 * Pins the JSON form of GraphTime and GraphTimeDelta: which keys are written and in what order,
 * what survives a round trip, and the exact error texts. Reading stores the two fields as they
 * stand, without the carry that the constructors apply, so a time read from JSON can hold a
 * mixed-sign or oversized fraction until a later shift normalises it.
 */
#include "graph_time/testing/GraphTestSupport.h"

#include "graph_time/GraphTime.h"
#include "graph_time/GraphTimeDelta.h"
#include "graph_time/SamplingConfiguration.h"
#include "zelkor_base/JsonText.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

// Returns the message of the runtime_error that the call throws. The fixed text for a call that
// succeeds matches no expected message, so a missing error fails the comparison; other exception
// types pass through and fail the test.
std::string ReadError(const std::function<void()>& read)
{
    try
    {
        read();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(GraphTimeJson, WritesBothFieldsInOrder)
{
    EXPECT_EQ(ToJsonText(GraphTime(1'700'000'000'123, 0.25)),
              R"({"unixTimeMilliseconds":1700000000123,"fractionalMilliseconds":0.25})");
    EXPECT_EQ(ToJsonText(GraphTime(-4, -0.75)), R"({"unixTimeMilliseconds":-4,"fractionalMilliseconds":-0.75})");
    EXPECT_EQ(ToJsonText(GraphTimeDelta{std::chrono::milliseconds(-12), GraphTime::FractionalMilliseconds(0.5)}),
              R"({"milliseconds":-12,"fractionalMilliseconds":0.5})");
}

TEST(GraphTimeJson, RoundTripKeepsEveryBit)
{
    // The fractions need up to 16 significant digits or an extreme exponent, so a writer that
    // shortens doubles fails the exact field check.
    for (const GraphTime& time : {GraphTime(1'700'000'000'123, 0.1234567890123457), GraphTime(0, -1e-300),
                                  GraphTime(-1'000'000'000'000, -0.3333333333333333)})
    {
        SCOPED_TRACE(::testing::Message() << time);
        GraphTime read;
        ReadJsonText(read, ToJsonText(time));
        EXPECT_TRUE(HasFields(read, time.GetUnixMs().count(), time.GetFractionalMs().count()));
    }
    GraphTimeDelta delta{std::chrono::milliseconds(86'400'000), GraphTime::FractionalMilliseconds(0.999)};
    GraphTimeDelta readDelta;
    ReadJsonText(readDelta, ToJsonText(delta));
    EXPECT_EQ(readDelta.mMilliseconds, delta.mMilliseconds);
    EXPECT_EQ(readDelta.mFractionalMs, delta.mFractionalMs);
}

TEST(GraphTimeJson, ReadingDoesNotNormalise)
{
    GraphTime time;
    // The keys come in the opposite order to the written form, so reading must go by name. The
    // constructor would have turned {5, -0.25} into {4, 0.75}.
    ReadJsonText(time, R"({"fractionalMilliseconds":-0.25,"unixTimeMilliseconds":5})");
    EXPECT_TRUE(HasFields(time, 5, -0.25));
    // The value is still right, and the next shift normalises.
    EXPECT_EQ(time, GraphTime(4, 0.75));
    EXPECT_TRUE(HasFieldsNear(time + 0.0, 4, 0.75));
    // An integer fraction reads as a double.
    ReadJsonText(time, R"({"unixTimeMilliseconds":0,"fractionalMilliseconds":3})");
    EXPECT_TRUE(HasFields(time, 0, 3.0));
}

TEST(GraphTimeJson, SampleZeroKeepsANonNormalisedStartTime)
{
    GraphTime start;
    ReadJsonText(start, R"({"unixTimeMilliseconds":5,"fractionalMilliseconds":-0.25})");
    const SamplingConfiguration sampling{1000.0, start};
    // Sample 0 returns the start time untouched. At 1000 samples per second, sample 1 adds 1 ms: 5
    // - 0.25 + 1 = 5.75, stored as {5, 0.75}.
    EXPECT_TRUE(HasFields(ToGraphTime(0, sampling), 5, -0.25));
    EXPECT_TRUE(HasFieldsNear(ToGraphTime(1, sampling), 5, 0.75));
}

TEST(GraphTimeJson, ReadErrors)
{
    struct Case
    {
        const char* json;
        const char* error;
    };
    // An array has no members, so it fails like an object without the first key.
    const std::vector<Case> timeCases = {
        {R"({"fractionalMilliseconds":0.5})", "json value is not present for IsRapidJsonType<int64_t>"},
        {R"({"unixTimeMilliseconds":1.5,"fractionalMilliseconds":0.5})",
         "json value is not an IsRapidJsonType<int64_t>. It's a Number"},
        {R"({"unixTimeMilliseconds":"5","fractionalMilliseconds":0.5})",
         "json value is not an IsRapidJsonType<int64_t>. It's a String"},
        {R"({"unixTimeMilliseconds":5})", "json value is not present for IsRapidJsonType<double>"},
        {R"({"unixTimeMilliseconds":5,"fractionalMilliseconds":null})", "json value is not a Number. It's a Null"},
        {R"([5, 0.5])", "json value is not present for IsRapidJsonType<int64_t>"},
    };
    for (const Case& c : timeCases)
    {
        SCOPED_TRACE(c.json);
        GraphTime time;
        EXPECT_EQ(ReadError([&] { ReadJsonText(time, c.json); }), c.error);
    }
    GraphTimeDelta delta;
    // A delta uses the key "milliseconds", so the JSON of an absolute time is refused instead of
    // being read as a duration.
    EXPECT_EQ(ReadError([&] { ReadJsonText(delta, R"({"unixTimeMilliseconds":5,"fractionalMilliseconds":0.5})"); }),
              "json value is not present for IsRapidJsonType<int64_t>");
    EXPECT_EQ(ReadError([&] { ReadJsonText(delta, R"({"milliseconds":5,"fractionalMilliseconds":true})"); }),
              "json value is not a Number. It's a True");
}

}  // namespace Zelkor::Testing
