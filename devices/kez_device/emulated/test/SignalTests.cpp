// Input signals from files, and the run writer of the digital packets.
#include "kez_device/emulated/EmulatedKezScenarios.h"
#include "kez_device/emulated/EmulatedRle.h"
#include "kez_device/emulated/EmulatedSignals.h"

#include "zelkor_base/Exceptions.h"
#include "zelkor_base/TemporaryFiles.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Zelkor::Testing {

namespace {

// The text is written byte for byte, so the CR LF line ends in the tests reach the loader
// unchanged. Returns the path of the file.
std::string File(std::string_view name, std::string_view text)
{
    return Utilities::WriteToTemporaryFile(name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}).string();
}

}  // namespace

TEST(EmulatedKezSignals, RunsAreWrittenInTheFewestBytes)
{
    struct Case
    {
        uint64_t length;
        std::vector<uint8_t> bytes;
    };
    // The value stored is the length minus one, highest bits first: 6 bits in the first byte,
    // where 0x40 means more follow, then 7 per byte, where 0x80 means the same. For 200 that is
    // 199 = 1 * 128 + 71, giving 0x41 and 0x47.
    const Case cases[] = {
        {1, {0x00}},
        {64, {0x3F}},
        {65, {0x40, 0x40}},
        {200, {0x41, 0x47}},
        {8192, {0x7F, 0x7F}},
        {8193, {0x40, 0xC0, 0x00}},
        {1048577, {0x40, 0xC0, 0x80, 0x00}},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> out;
        AppendEmulatedRun(out, c.length);
        EXPECT_EQ(out, c.bytes) << c.length;
    }
    std::vector<uint8_t> big;
    // Nine bytes hold 6 + 8 * 7 = 62 bits, so 2^62 is the longest run that still fits in them.
    AppendEmulatedRun(big, uint64_t{1} << 62);
    EXPECT_EQ(big.size(), 9u);
}

TEST(EmulatedKezSignals, FilesReplaceAChannelsSignal)
{
    const EmulatedAnalogSignal a = LoadAnalogSignalFile(File("analog.txt", "10\n-20\r\n\n30\n"));
    EXPECT_EQ(a.codes, (std::vector<int16_t>{10, -20, 30}));
    const EmulatedDigitalSignal d = LoadDigitalSignalFile(File("digital.txt", "1 5\n1 5\n0 3\n"));
    EXPECT_TRUE(d.initialLevel);
    // Two lines in a row with the same level become one run of 10.
    EXPECT_EQ(d.runs, (std::vector<uint64_t>{10, 3}));
    EXPECT_TRUE(d.LevelAt(9));
    EXPECT_FALSE(d.LevelAt(10));
    // The period is 13 samples, so sample 13 is sample 0 of the next one.
    EXPECT_TRUE(d.LevelAt(13));

    struct Bad
    {
        const char* name;
        const char* text;
        bool analog;
    };
    // 40000 is too large for a 16-bit code, 2 is not a level and a run cannot be 0 long. The last
    // file begins and ends high, so its levels would not alternate from one period to the next.
    const Bad bad[] = {
        {"bad1.txt", "12\nx\n", true}, {"bad2.txt", "40000\n", true}, {"bad3.txt", "", true},
        {"bad4.txt", "2 5\n", false},  {"bad5.txt", "1 0\n", false},  {"bad6.txt", "1 5\n0 5\n1 5\n", false},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.name);
        const std::string path = File(b.name, b.text);
        if (b.analog)
            EXPECT_THROW(LoadAnalogSignalFile(path), std::runtime_error);
        else
            EXPECT_THROW(LoadDigitalSignalFile(path), std::runtime_error);
    }
    EXPECT_THROW(LoadAnalogSignalFile("/nonexistent/signal.txt"), std::runtime_error);

    // Stray content on a line is refused with the file and the line, not read in part; spaces
    // around the fields and CR LF line ends are not stray.
    struct Stray
    {
        const char* text;
        bool analog;
        const char* message;
    };
    // A number is read up to the first character that does not belong to it: "1.5" gives the code
    // 1 and leaves ".5", which the message must quote.
    const Stray strays[] = {
        {"10\n1.5\n", true, "line 2: '.5' follows the code"},
        {"10\n 20 30 \r\n", true, "line 2: '30' follows the code"},
        {"0 5\n0 5 7\n1 5\n", false, "line 2: '7' follows the count"},
        {"0 5\r\n1 5 #x\r\n", false, "line 2: '#x' follows the count"},
    };
    for (const Stray& c : strays)
    {
        SCOPED_TRACE(c.text);
        const std::string path = File("stray.txt", c.text);
        try
        {
            if (c.analog)
                LoadAnalogSignalFile(path);
            else
                LoadDigitalSignalFile(path);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("signal file " + path + " " + c.message), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(LoadAnalogSignalFile(File("spaces.txt", " 7 \r\n\t-8\t\n")).codes, (std::vector<int16_t>{7, -8}));
    EXPECT_EQ(LoadDigitalSignalFile(File("spaces.txt", " 0  5 \r\n1 5\t\n")).runs, (std::vector<uint64_t>{5, 5}));

    // Counts a 64-bit reader would take in, refused on their own line: a sign, one beyond the
    // longest period, and runs that together (merged or not) exceed it.
    struct BadCount
    {
        const char* text;
        int line;
    };
    const BadCount counts[] = {
        {"0 5\n1 -1\n", 2},
        {"0 5\n1 +5\n", 2},
        {"0 5\n1 5x\n", 2},
        {"0 5\n\n1 9007199254740993\n", 3},
        {"0 100000000\n1 18446744073709551615\n1 1\n0 1\n1 100000000\n", 2},
        {"0 9007199254740992\n1 1\n", 2},
        {"0 9007199254740991\n0 1\n0 1\n1 1\n", 3},
    };
    for (const BadCount& c : counts)
    {
        SCOPED_TRACE(c.text);
        try
        {
            LoadDigitalSignalFile(File("count.txt", c.text));
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find(fmt::format("line {}:", c.line)), std::string::npos)
                << error.what();
        }
    }
    // 2^53 - 1 and 1 add up to exactly the limit, which is still accepted.
    const EmulatedDigitalSignal longest = LoadDigitalSignalFile(File("long.txt", "0 9007199254740991\n1 1\n"));
    EXPECT_EQ(longest.Period(), kMaxSignalPeriodSamples);

    EmulatedKezOptions options;
    // Everything after the equals sign is the path, and the number in the name is the channel.
    // There is no channel 4, so that name is refused below.
    ApplyEmulatedKezScenario(options, "analog-signal-2=" + File("scenario.txt", "7\n8\n"));
    EXPECT_EQ(options.signals.analog[2].codes, (std::vector<int16_t>{7, 8}));
    EXPECT_THROW(ApplyEmulatedKezScenario(options, "analog-signal-4=x"), ZelkorException);
    // A file that cannot be read has to surface as the scenario's own exception type.
    EXPECT_THROW(ApplyEmulatedKezScenario(options, "cable-signal-1=/nonexistent"), ZelkorException);
}

}  // namespace Zelkor::Testing
