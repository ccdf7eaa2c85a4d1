/*
 * Pins down the text SimpleArchive writes and how it reads it back. Values written with << follow
 * a header as space-separated tokens, GetString hands over the whole text, and SetString checks a
 * header before >> takes the tokens in the same order. A bad token makes >> return false, while a
 * bad header makes SetString throw.
 */
#include "Analyzer/SimpleArchive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Zelkor::Testing {
namespace {

// 22 is the length of the name after it, the same count-then-text form strings use. 20 is the
// version: the tests below want 21 refused and 18 accepted.
const std::string kHeader = "22 serialization::archive 20";

TEST(SimpleArchive, NewArchiveHoldsTheHeaderAlone)
{
    SimpleArchive archive;
    EXPECT_EQ(std::string(archive.GetString()), kHeader);
}

TEST(SimpleArchive, WritesEveryKindAsItsTokens)
{
    SimpleArchive archive;
    Channel wide((1ull << 32) + 2, 3);
    Channel narrow(0, 1);
    EXPECT_TRUE(archive << std::uint32_t{5});
    EXPECT_TRUE(archive << true);
    EXPECT_TRUE(archive << "abc");
    EXPECT_TRUE(archive << wide);
    EXPECT_TRUE(archive << narrow);
    EXPECT_TRUE(archive << 1.5);
    // The first channel brings a preamble of 0 0 that the second does not repeat. A channel's
    // first number is split into high and low 32-bit words, so 2^32 + 2 with 3 gives 1 2 3, and
    // the narrow one gives 0 0 1.
    EXPECT_EQ(std::string(archive.GetString()), kHeader + " 5 1 3 abc 0 0 1 2 3 0 0 1 1.50000000000000000e+00");
}

TEST(SimpleArchive, SignedNumbersAndEmptyStrings)
{
    SimpleArchive archive;
    archive << std::int32_t{-7};
    archive << std::int64_t{-9'000'000'000};
    // An empty string is its length 0, a separator and no characters, hence the two spaces before
    // the 5.
    archive << "";
    archive << std::uint32_t{5};
    EXPECT_EQ(std::string(archive.GetString()), kHeader + " -7 -9000000000 0  5");
}

TEST(SimpleArchive, RoundTripOfEveryKind)
{
    SimpleArchive out;
    Channel first(0xABCD'0000'1234ull, 7, static_cast<ChannelDataType>(2));
    Channel second(9, 1);
    out << std::uint64_t{UINT64_MAX};
    out << std::uint32_t{UINT32_MAX};
    out << std::int64_t{INT64_MIN};
    out << std::int32_t{-1};
    out << 0.1;
    out << false;
    out << "";
    // The space and newline must survive: the stated length, 5, marks where the string ends, not
    // whitespace.
    out << "a b\nc";
    out << first;
    out << second;
    EXPECT_EQ(first.mDataType, ChannelDataType::Digital);

    SimpleArchive in;
    in.SetString(out.GetString());
    std::uint64_t u64 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::int32_t i32 = 0;
    double number = 0;
    bool flag = true;
    const char* empty = nullptr;
    const char* text = nullptr;
    Channel readFirst;
    Channel readSecond;
    ASSERT_TRUE(in >> u64);
    ASSERT_TRUE(in >> u32);
    ASSERT_TRUE(in >> i64);
    ASSERT_TRUE(in >> i32);
    ASSERT_TRUE(in >> number);
    ASSERT_TRUE(in >> flag);
    ASSERT_TRUE(in >> &empty);
    // Checked at once, because a later string read may replace the text behind this pointer.
    EXPECT_EQ(std::string(empty), "");
    ASSERT_TRUE(in >> &text);
    ASSERT_TRUE(in >> readFirst);
    ASSERT_TRUE(in >> readSecond);
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(i32, -1);
    EXPECT_EQ(number, 0.1);
    EXPECT_FALSE(flag);
    EXPECT_EQ(std::string(text), "a b\nc");
    EXPECT_EQ(readFirst, Channel(0xABCD'0000'1234ull, 7));
    EXPECT_EQ(readSecond, second);

    // Past the last token every read fails, a string read too.
    EXPECT_FALSE(in >> u32);
    EXPECT_FALSE(in >> &text);
}

TEST(SimpleArchive, ChannelPreambleWithAHigherClassVersionFailsTheRead)
{
    SimpleArchive in;
    // The second preamble number is the class version, 1 here where the writer emits 0. The 0 4 2
    // after it is a well-formed channel, so the version is what fails.
    in.SetString((kHeader + " 0 1 0 4 2").c_str());
    Channel channel;
    EXPECT_FALSE(in >> channel);
}

TEST(SimpleArchive, TokensOfTheWrongKindFail)
{
    SimpleArchive in;
    in.SetString((kHeader + " x").c_str());
    std::uint32_t number = 7;
    EXPECT_FALSE(in >> number);
    EXPECT_EQ(number, 7u);
    in.SetString((kHeader + " 2").c_str());
    bool flag = false;
    EXPECT_FALSE(in >> flag);
    in.SetString((kHeader + " 4294967296").c_str());
    EXPECT_FALSE(in >> number);  // does not fit 32 bits
}

// A stated length larger than the rest of the input fails without allocating it.
TEST(SimpleArchive, AStringLengthBeyondTheInputFails)
{
    SimpleArchive in;
    in.SetString((kHeader + " 1000000000000000000 abc").c_str());
    const char* text = nullptr;
    EXPECT_FALSE(in >> &text);
    EXPECT_EQ(text, nullptr);

    in.SetString((kHeader + " 5 abc").c_str());
    EXPECT_FALSE(in >> &text);
}

TEST(SimpleArchive, SetStringRejectsABadHeader)
{
    struct Case
    {
        std::string mText;
        SimpleArchiveException::Code mCode;
    };
    // The first case counts its misspelled name correctly as 21, so it is the signature comparison
    // that fails, not the parsing. A text that stops early or states a length past its end is a
    // stream error instead.
    const Case cases[] = {
        {"21 serialization::archiv 20", SimpleArchiveException::Code::InvalidSignature},
        {"22 serialization::archive 21", SimpleArchiveException::Code::UnsupportedVersion},
        {"22 serialization::archive", SimpleArchiveException::Code::InputStreamError},
        {"", SimpleArchiveException::Code::InputStreamError},
        {"99999999999 serialization::archive 20", SimpleArchiveException::Code::InputStreamError},
    };
    for (const Case& item : cases)
    {
        SimpleArchive in;
        try
        {
            in.SetString(item.mText.c_str());
            ADD_FAILURE() << "no throw for " << item.mText;
        }
        catch (const std::exception& error)
        {
            const auto* archiveError = dynamic_cast<const SimpleArchiveException*>(&error);
            ASSERT_NE(archiveError, nullptr);
            EXPECT_EQ(archiveError->GetCode(), item.mCode) << item.mText;
        }
        std::uint32_t value = 0;
        EXPECT_FALSE(in >> value);
    }
    SimpleArchive older;
    EXPECT_NO_THROW(older.SetString("22 serialization::archive 18 5"));
}

TEST(SimpleArchive, SetStringRestartsTheInputAndTheChannelPreamble)
{
    SimpleArchive out;
    Channel channel(1, 2);
    out << channel;
    const std::string text = out.GetString();
    SimpleArchive in;
    // The text after the header is 0 0 0 1 2. If SetString kept the preamble marked as read, the
    // second round would take 0 0 0 as the channel and the comparison would fail.
    for (int round = 0; round < 2; ++round)
    {
        in.SetString(text.c_str());
        Channel read;
        ASSERT_TRUE(in >> read);
        EXPECT_EQ(read, channel);
    }
}

TEST(SimpleArchive, AStringReadReplacesTheTextGetStringHandedOut)
{
    SimpleArchive archive;
    archive << "xyz";
    const char* written = archive.GetString();
    // The input is the archive's own output pointer. It is not used again after the string read;
    // GetString is called anew, and reading has not consumed the output.
    archive.SetString(written);
    const char* read = nullptr;
    ASSERT_TRUE(archive >> &read);
    EXPECT_EQ(std::string(read), "xyz");
    EXPECT_EQ(std::string(archive.GetString()), kHeader + " 3 xyz");
}

}  // namespace
}  // namespace Zelkor::Testing
