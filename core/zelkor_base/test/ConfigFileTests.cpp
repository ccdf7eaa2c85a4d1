/*
 * Checks the reader that fills variables from a text file of labels and numbers. A test writes a
 * small file into a temporary folder and passes a list of entries, which pair a label with a
 * target address and a number kind. The parsed values land in the fixture's mGain and mCount,
 * which start at -1 in each test because the framework builds a new fixture for it.
 */
#include "zelkor_base/ConfigFile.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace Zelkor::Testing {

using Utilities::ReadConfigValue;

class ConfigFile : public ::testing::Test
{
protected:
    std::filesystem::path Write(std::string_view text)
    {
        const auto path = mFolder / "offsets.cfg";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Binary mode keeps "\r\n" exactly as the case spells it.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::vector<ReadConfigValue> Entries()
    {
        return {{"gain", &mGain, ReadConfigValue::kDouble}, {"count", &mCount, ReadConfigValue::kInteger}};
    }

    TemporaryFolder mFolder{"zelkor-config"};
    double mGain = -1;
    std::int64_t mCount = -1;
};

TEST_F(ConfigFile, ReadsEveryExpectedLabelOnce)
{
    struct Case
    {
        std::string_view text;
        double gain;
        std::int64_t count;
    };
    // The colon after a label is optional, and words after the number are ignored. Integers drop
    // their fraction toward zero: -7.9 gives -7, where rounding down would give -8.
    const Case cases[] = {
        {"gain: 2.5\ncount 7\n", 2.5, 7},
        {"count 7.9\ngain 2.5", 2.5, 7},
        {"count -7.9\ngain: -1e2 trailing words\n", -100.0, -7},
        {"  gain\t0.5\r\ncount 1\r\n", 0.5, 1},
    };
    for (const auto& c : cases)
    {
        Utilities::ReadConfigFile(Write(c.text), Entries());
        EXPECT_EQ(mGain, c.gain) << c.text;
        EXPECT_EQ(mCount, c.count) << c.text;
    }
}

TEST_F(ConfigFile, FailuresNameTheirCause)
{
    struct Case
    {
        std::string_view text, error;
    };
    // Blank lines are errors, not skipped, and "gain:5" fails for want of white space after the
    // label. Labels are case-sensitive and can be used once: the second "gain" is reported as
    // unknown, although the first was accepted. 1e30 does not fit a 64-bit integer.
    const Case cases[] = {
        {"gain 2.5\n\ncount 7\n", "unable to parse line "},
        {"gain 2.5\n   \ncount 7\n", "unable to parse line    "},
        {"gain:5\ncount 7\n", "unable to parse line gain:5"},
        {"gain\ncount 7\n", "unable to parse line gain"},
        {"gain x\ncount 7\n", "unable to parse line gain x"},
        {"count 1e30\ngain 1\n", "unable to parse line count 1e30"},
        {"gain 1\ngain 2\ncount 7\n", "unkown label gain found in config file"},
        {"Gain: 1\n", "unkown label Gain found in config file"},
        {"gain 1\n", "not all labels read from config file"},
        {"", "not all labels read from config file"},
    };
    for (const auto& c : cases)
    {
        try
        {
            Utilities::ReadConfigFile(Write(c.text), Entries());
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(ConfigFile, AMissingLabelFailsAfterTheOthersAreStored)
{
    std::int64_t offset = -1;
    auto entries = Entries();
    // The file has no "offset", which comes to light only after the whole file is read. By then
    // gain and count are already stored, so a caller that catches the error must not assume its
    // variables are unchanged.
    entries.push_back({"offset", &offset, ReadConfigValue::kInteger});
    EXPECT_THROW(Utilities::ReadConfigFile(Write("gain: 2.5\ncount 7\n"), entries), std::runtime_error);
    EXPECT_EQ(mGain, 2.5);
    EXPECT_EQ(mCount, 7);
    EXPECT_EQ(offset, -1);
}

TEST_F(ConfigFile, UnknownKindStoresNothing)
{
    std::int64_t untouched = 5;
    // The label matches, so the line is accepted without an error, but kind 7 selects no
    // conversion and the target keeps its 5.
    Utilities::ReadConfigFile(Write("odd 9\n"), {{"odd", &untouched, 7}});
    EXPECT_EQ(untouched, 5);
}

TEST_F(ConfigFile, RetriesAMissingFileFiveTimesThenFails)
{
    const auto missing = mFolder / "missing.cfg";
    const auto start = std::chrono::steady_clock::now();
    try
    {
        Utilities::TryReadConfigFile(missing, Entries());
        ADD_FAILURE() << "missing file accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(e.what(), "unable to load file " + missing.string());
    }
    // Four pauses of 5 ms between five attempts (a lower bound only).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST_F(ConfigFile, RetryingStopsAtTheFirstSuccess)
{
    Utilities::TryReadConfigFile(Write("gain 3\ncount 4\n"), Entries());
    EXPECT_EQ(mGain, 3.0);
    EXPECT_EQ(mCount, 4);
}

}  // namespace Zelkor::Testing
