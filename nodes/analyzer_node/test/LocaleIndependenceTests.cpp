// Texts the library writes keep a decimal point whatever locale the host selects: a host
// with a user interface typically calls setlocale(LC_ALL, ""), and a comma-decimal locale
// must neither break the settings archive nor split a column of exported time texts.
//
// The comma locale is compiled by the fixture into a scratch folder (localedef, LOCPATH),
// so the test needs no locale installed on the machine; it is skipped with a message where
// localedef is missing.

#include "Analyzer/AnalyzerHelpers.h"
#include "Analyzer/SimpleArchive.h"

#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace Zelkor::Testing {
namespace {

constexpr const char* kLocaleName = "comma_TEST";

class CommaDecimalLocale : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::filesystem::path source = mFolder / "comma.src";
        std::ofstream(source) << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                                 "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
                                 "END LC_NUMERIC\n";
        // -c: the other categories are left undefined on purpose (they fall back to C),
        // which localedef reports as warnings.
        const std::string command = "localedef -c -i '" + source.string() + "' -f ANSI_X3.4-1968 '" +
                                    (mFolder / kLocaleName).string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
        const char* previous = std::getenv("LOCPATH");
        mPreviousLocPath = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("LOCPATH", mFolder.Path().c_str(), 1);
        if (std::setlocale(LC_ALL, kLocaleName) == nullptr)
            GTEST_SKIP() << "cannot make a comma-decimal locale here (localedef missing or failed)";
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5") << "the fixture's locale does not use a decimal comma";
    }

    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        if (mPreviousLocPath)
            setenv("LOCPATH", mPreviousLocPath->c_str(), 1);
        else
            unsetenv("LOCPATH");
    }

    TemporaryFolder mFolder{"analyzer-locale"};
    std::optional<std::string> mPreviousLocPath;
};

TEST_F(CommaDecimalLocale, ArchiveDoublesRoundTripAndLaterFieldsStillRead)
{
    SimpleArchive writer;
    ASSERT_TRUE(writer << 1.5);
    ASSERT_TRUE(writer << -0.125);
    ASSERT_TRUE(writer << std::uint32_t{7});
    const std::string text = writer.GetString();
    EXPECT_NE(text.find("1.50000000000000000e+00"), std::string::npos) << text;
    EXPECT_EQ(text.find(','), std::string::npos) << text;

    SimpleArchive reader;
    reader.SetString(text.c_str());
    double first = 0;
    double second = 0;
    std::uint32_t third = 0;
    EXPECT_TRUE(reader >> first);
    EXPECT_TRUE(reader >> second);
    EXPECT_TRUE(reader >> third);
    EXPECT_EQ(first, 1.5);
    EXPECT_EQ(second, -0.125);
    EXPECT_EQ(third, 7u);
}

TEST_F(CommaDecimalLocale, TimeStringsKeepADecimalPoint)
{
    char text[64];
    AnalyzerHelpers::GetTimeString(1500, 1000, 1000000, text, sizeof text);
    EXPECT_STREQ(text, "0.000500000000000");
    AnalyzerHelpers::GetTimeString(0, 2000000, 1000000, text, sizeof text);
    EXPECT_STREQ(text, "-2.000000000000000");
}

}  // namespace
}  // namespace Zelkor::Testing
