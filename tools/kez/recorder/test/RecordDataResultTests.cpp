/*
 * Pins the JSON form of a recording's result: the exact text written, what reading it back gives
 * or throws, and how a duration is rounded before it is stored. The writing tests fill a
 * RecordDataResult and compare what ToJsonText gives, so a reordered key or a reworded message
 * fails here. The reading tests go through ReadJsonText, some into a result that already holds
 * values, to show that these are replaced. ResultDurationSec is checked twice, as a number and
 * through the text, because equal doubles can still be written with different digits.
 */
#include "kez/recorder/RecordDataResult.h"

#include "zelkor_base/JsonText.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace Zelkor::Testing {
namespace {

// Turns the outcome of a read into text a table can compare. A document that is accepted gives "no
// error", which matches no expected message, so a reader grown too lenient fails the test instead
// of passing unnoticed.
std::string ResultReadError(std::string_view text)
{
    RecordDataResult result;
    try
    {
        ReadJsonText(result, text);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

TEST(RecordDataResult, SuccessfulResultText)
{
    RecordDataResult result;
    result.mRecordedDurationSec = 1.5;
    result.mSuccessful = true;
    result.mExportedFiles = {"/out/digital.csv", "/out/r\xC3\xA9sultat/analog_0.bin"};
    EXPECT_EQ(ToJsonText(result), "{\"recordedDurationSec\":1.5,\"successful\":true,\"errors\":[],"
                                  "\"exportedFiles\":[\"/out/digital.csv\",\"/out/r\xC3\xA9sultat/analog_0.bin\"]}");
}

TEST(RecordDataResult, UnsuccessfulResultKeepsEveryKey)
{
    RecordDataResult result;
    // The argument 3 is reported as port 2, and 0 as the oscilloscope: the number is one above the
    // logic analyzer port, which leaves 0 free.
    result.mErrors = {MissingInstrumentError(3),
                      MissingInstrumentError(0),
                      TimedOutError(),
                      {RecordDataErrorType::UnknownError, "Exception during recording: disk gone"}};
    EXPECT_EQ(ToJsonText(result),
              "{\"recordedDurationSec\":0.0,\"successful\":false,\"errors\":["
              "{\"type\":\"MissingInstrumentError\",\"message\":\"Logic analyzer probe missing from port 2.\"},"
              "{\"type\":\"MissingInstrumentError\",\"message\":\"Oscilloscope missing.\"},"
              "{\"type\":\"DataCollectionTimedOutError\",\"message\":\"Failed to complete recording before timeout.\"},"
              "{\"type\":\"UnknownError\",\"message\":\"Exception during recording: disk gone\"}],"
              "\"exportedFiles\":[]}");
}

TEST(RecordDataResult, NotesOnlyWhenThereAreSome)
{
    RecordDataResult result;
    result.mSuccessful = true;
    result.mNotes = {"analog 3 has no waveform to export; analog_3.bin holds only its header"};
    const std::string text = ToJsonText(result);
    EXPECT_EQ(text, "{\"recordedDurationSec\":0.0,\"successful\":true,\"errors\":[],\"exportedFiles\":[],"
                    "\"notes\":[\"analog 3 has no waveform to export; analog_3.bin holds only its header\"]}");
    RecordDataResult read;
    // The stale note must give way to the one in the text. The second read below goes into the
    // same object from a text without a "notes" key, which must empty the list rather than leave
    // it alone.
    read.mNotes = {"old"};
    ReadJsonText(read, text);
    EXPECT_EQ(read, result);
    ReadJsonText(read, "{\"recordedDurationSec\":2,\"successful\":false,\"errors\":[],\"exportedFiles\":[]}");
    EXPECT_TRUE(read.mNotes.empty());
    EXPECT_EQ(read.mRecordedDurationSec, 2.0) << "an integer reads as a double";
}

TEST(RecordDataResult, RoundTripReplacesEverything)
{
    RecordDataResult result;
    result.mRecordedDurationSec = 0.125;
    result.mSuccessful = false;
    result.mErrors = {TimedOutError()};
    result.mExportedFiles = {"a", "b/c"};
    RecordDataResult read;
    // Two old errors against one in the text, and one old file against two: a reader that
    // appended, or overwrote only the leading elements, would leave a wrong count in one of the
    // lists.
    read.mErrors = {MissingInstrumentError(1), MissingInstrumentError(2)};
    read.mExportedFiles = {"x"};
    ReadJsonText(read, ToJsonText(result));
    EXPECT_EQ(read, result);
}

TEST(RecordDataResult, BadDocuments)
{
    // Valid remaining keys, so that a case built with them has its fault in the duration or the
    // success flag alone.
    const std::string good = "\"errors\":[],\"exportedFiles\":[]";
    const struct
    {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"successful\":true," + good + "}", "json value is not present for IsRapidJsonType<double>"},
        {"{\"recordedDurationSec\":\"1\",\"successful\":true," + good + "}",
         "json value is not a Number. It's a String"},
        {"{\"recordedDurationSec\":1," + good + "}", "json value is not present for IsRapidJsonType<bool>"},
        {"{\"recordedDurationSec\":1,\"successful\":1," + good + "}",
         "json value is not an IsRapidJsonType<bool>. It's a Number"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"exportedFiles\":[]}", "json value is not an array"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"errors\":{},\"exportedFiles\":[]}",
         "json value is not an array"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"errors\":[]}", "json value is not an array"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"errors\":[],\"exportedFiles\":[3]}",
         "json value is not an IsRapidJsonType<std::string>. It's a Number"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"errors\":[{\"type\":\"Timeout\",\"message\":\"m\"}],"
         "\"exportedFiles\":[]}",
         "No such value"},
        {"{\"recordedDurationSec\":1,\"successful\":true,\"errors\":[{\"type\":\"UnknownError\"}],"
         "\"exportedFiles\":[]}",
         "json value is not present for IsRapidJsonType<std::string>"},
        {"[]", "json value is not present for IsRapidJsonType<double>"},
    };
    // A missing key and a wrong type share the message "json value is not an array" for the lists,
    // while the scalars tell them apart. The "[]" document fails at the duration, the first key
    // looked for.
    for (const auto& c : cases)
        EXPECT_EQ(ResultReadError(c.text), c.error) << c.text;
}

TEST(RecordDataResult, WritingAnUnnamedErrorTypeFails)
{
    RecordDataResult result;
    // 7 has no name to write. The write must throw rather than put out a number or an empty type.
    result.mErrors = {{static_cast<RecordDataErrorType>(7), "?"}};
    try
    {
        ToJsonText(result);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "No such string");
    }
}

TEST(RecordDataResult, DurationOfTheRecordedInterval)
{
    // The coarser of the two limits decides: 1/1.2e9 is cut to 833333 femtoseconds, 8.33333e-10,
    // while 123.456789012345678 is cut at 15 digits, 12 of them decimals. Below 1e-10 the result
    // is 0, as it is for negative, infinite and NaN input; JSON has no number for the last two.
    const struct
    {
        double seconds;
        double written;
    } cases[] = {{1.25, 1.25},
                 // The rounding residue of summed sample periods is no part of the length.
                 {0.04999999999999999, 0.05},
                 {0.049999999999999906, 0.05},
                 {0.05000000000000001, 0.05},
                 {10.000000000000002, 10.0},
                 {3599.9999999999995, 3600.0},
                 // Whole femtoseconds, the time axis's finest step, and 15 digits at most stay.
                 {0.123456789012345, 0.123456789012345},
                 {1.0 / 1.2e9, 8.33333e-10},
                 {123.456789012345678, 123.456789012346},
                 {1e-10, 1e-10},
                 {0.99e-10, 0.0},
                 {0.0, 0.0},
                 {-3.0, 0.0},
                 {std::numeric_limits<double>::infinity(), 0.0},
                 {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    // The comparison is exact, so the result must be the very double that the short decimal names,
    // not a neighbour of it.
    for (const auto& c : cases)
        EXPECT_EQ(ResultDurationSec(c.seconds), c.written) << c.seconds;
    RecordDataResult result;
    result.mRecordedDurationSec = ResultDurationSec(0.049999999999999906);
    // rfind from position 0 can match only at the start, so this is a "starts with" check. The
    // comma in the pattern makes the digits end after 0.05.
    EXPECT_EQ(ToJsonText(result).rfind(R"({"recordedDurationSec":0.05,)", 0), 0u) << ToJsonText(result);
}

// The text of the duration holds no more digits than the duration: at most 15 significant ones,
// whatever the double's own last digits.
TEST(RecordDataResult, TheDurationIsWrittenWithItsOwnDigits)
{
    const struct
    {
        // The expected value is text because a longer spelling could read back as the same double.
        // It also fixes the notation: 0.00003928 stays plain, 8.33333e-10 takes an exponent and
        // 3600 keeps its ".0".
        double seconds;
        const char* text;
    } cases[] = {// Two waveforms of 1064 samples at full rate, less a sample period's residue.
                 {0.000039279999999999999, "0.00003928"},
                 {0.00003928, "0.00003928"},
                 {0.00006529000000000001, "0.00006529"},
                 {0.00013058000000000001, "0.00013058"},
                 {0.123456789012345, "0.123456789012345"},
                 {123.456789012345678, "123.456789012346"},
                 {1.0 / 1.2e9, "8.33333e-10"},
                 {3600.0, "3600.0"},
                 {0.0, "0.0"}};
    for (const auto& c : cases)
    {
        RecordDataResult result;
        result.mRecordedDurationSec = ResultDurationSec(c.seconds);
        const std::string text = ToJsonText(result);
        // In the format string "{{" gives one literal brace and "{}" takes the expected digits;
        // the comma after them rejects any further digit.
        EXPECT_EQ(text.rfind(fmt::format(R"({{"recordedDurationSec":{},)", c.text), 0), 0u) << text;
    }
}

}  // namespace
}  // namespace Zelkor::Testing
