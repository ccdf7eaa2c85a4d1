// The logging set-up reads ZELKOR_LOGGING and DISABLE_CONSOLE once per process, so every
// case runs in a process of its own: CMake registers each test of this program separately,
// with the environment the case names (see this folder's CMakeLists.txt). Each case first
// checks that it got that environment. This program has its own main: it sets nothing up.

#include "zelkor_base/Logging.h"
#include "zelkor_base/Utilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace Zelkor::Testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct SetUpResult
{
    std::string stdoutText;  // everything the process wrote to standard output meanwhile
    std::string error;       // what InitializeLogger threw, if anything
};

// Runs the set-up, then `afterwards` (while logging still works), then shuts logging down
// so that every queued record has been written, all with standard output captured.
template <class Afterwards>
SetUpResult RunSetUp(Afterwards afterwards)
{
    SetUpResult result;
    ::testing::internal::CaptureStdout();
    try
    {
        InitializeLogger(nullptr);
    }
    catch (const std::runtime_error& e)
    {
        result.error = e.what();
    }
    afterwards();
    ShutdownZelkorLog();
    std::fflush(stdout);
    result.stdoutText = ::testing::internal::GetCapturedStdout();
    return result;
}

SetUpResult RunSetUp()
{
    return RunSetUp([] {});
}

void ExpectEnvironment(std::optional<std::string> logging, std::optional<std::string> disableConsole)
{
    ASSERT_EQ(Utilities::GetEnvironmentVar("ZELKOR_LOGGING"), logging) << "registered with the wrong environment";
    ASSERT_EQ(Utilities::GetEnvironmentVar("DISABLE_CONSOLE"), disableConsole)
        << "registered with the wrong environment";
}

// Every record logged on the bare loggers and main after the set-up.
void LogOnEveryKindOfLogger()
{
    ZLOG_CRITICAL(Loggers::main, "main record");
    ZLOG_CRITICAL(Loggers::cli, "cli record");
    ZLOG_CRITICAL(Loggers::cli__result, "result record");
}

}  // namespace

TEST(LoggingEnvironment, Defaults)
{
    ExpectEnvironment(std::nullopt, std::nullopt);
    const auto result = RunSetUp(LogOnEveryKindOfLogger);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(ConsoleOutEnabled());
    EXPECT_EQ(Loggers::main->level(), spdlog::level::info);
    EXPECT_EQ(Loggers::kez__fpga->level(), spdlog::level::info);
    EXPECT_THAT(result.stdoutText,
                ::testing::ContainsRegex("\\[C\\] \\[tid +[0-9]+\\] \\[main\\] \\[Logging.cpp:[0-9]+\\] Global logging "
                                         "level is set to: info\n"));
    // The bare loggers write the message alone, each line once.
    EXPECT_THAT(result.stdoutText, HasSubstr("\ncli record\n"));
    EXPECT_THAT(result.stdoutText, HasSubstr("\nresult record\n"));
    EXPECT_THAT(result.stdoutText,
                ::testing::ContainsRegex("\\[main\\] \\[LoggingEnvironmentTests.cpp:[0-9]+\\] main record"));
}

namespace {
void ExpectNothingOnStandardOutput()
{
    const auto result = RunSetUp([] {
        LogOnEveryKindOfLogger();
        ZLOG_INFO(Loggers::usb, "usb record");
        FlushZelkorLog(false);
    });
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(ConsoleOutEnabled());
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(Loggers::bare_sink, nullptr);
    ASSERT_EQ(Loggers::sinks.size(), 1u);
    EXPECT_EQ(Loggers::sinks[0], Loggers::callback_sink);
    for (const auto* logger : {&Loggers::cli, &Loggers::cli__result, &Loggers::catch2})
        EXPECT_TRUE((*logger)->sinks().empty()) << (*logger)->name();
}
}  // namespace

TEST(LoggingEnvironment, DisableConsole)
{
    ExpectEnvironment(std::nullopt, "1");
    ExpectNothingOnStandardOutput();
}

TEST(LoggingEnvironment, DisableConsoleEmptyValue)
{
    ExpectEnvironment(std::nullopt, "");
    ExpectNothingOnStandardOutput();
}

TEST(LoggingEnvironment, DisableConsoleAnyTextWithSettings)
{
    ExpectEnvironment("usb=debug", "0");
    ExpectNothingOnStandardOutput();
    EXPECT_EQ(Loggers::usb->level(), spdlog::level::debug);
}

TEST(LoggingEnvironment, RegisteredNameIsAccepted)
{
    ExpectEnvironment("kez.firmware=debug", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::kez__firmware->level(), spdlog::level::debug);
    EXPECT_EQ(Loggers::kez->level(), spdlog::level::info);
    EXPECT_THAT(result.stdoutText, HasSubstr("Updating logger 'kez.firmware' to level 'debug'"));
}

TEST(LoggingEnvironment, WarnIsAcceptedAndPrintedAsWarning)
{
    ExpectEnvironment("usb=warn", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::usb->level(), spdlog::level::warn);
    EXPECT_THAT(result.stdoutText, HasSubstr("Updating logger 'usb' to level 'warning'"));
}

TEST(LoggingEnvironment, TrailingCommaIsIgnored)
{
    ExpectEnvironment("main=debug,", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::main->level(), spdlog::level::debug);
    EXPECT_THAT(result.stdoutText, HasSubstr("Global logging level is set to: debug"));
}

TEST(LoggingEnvironment, Catch2IsReportedButStaysAtInfo)
{
    ExpectEnvironment("catch2=debug", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_THAT(result.stdoutText, HasSubstr("Updating logger 'catch2' to level 'debug'"));
    EXPECT_EQ(Loggers::catch2->level(), spdlog::level::info);
}

TEST(LoggingEnvironment, StarOffSilencesEveryLogger)
{
    ExpectEnvironment("*=off", std::nullopt);
    const auto result = RunSetUp(LogOnEveryKindOfLogger);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::main->level(), spdlog::level::off);
    EXPECT_EQ(Loggers::rendering__frame->level(), spdlog::level::off);
    EXPECT_THAT(result.stdoutText, Not(HasSubstr("Global logging level is set to")));
    EXPECT_THAT(result.stdoutText, Not(HasSubstr("main record")));
    EXPECT_THAT(result.stdoutText, Not(HasSubstr("cli record")));
}

TEST(LoggingEnvironment, StarTracePrintsTrace)
{
    ExpectEnvironment("*=trace", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::device->level(), spdlog::level::trace);
    EXPECT_THAT(result.stdoutText, HasSubstr("Updating logger '*' to level 'trace'"));
    EXPECT_THAT(result.stdoutText, HasSubstr("Global logging level is set to: trace"));
}

TEST(LoggingEnvironment, LastSettingForALoggerWins)
{
    ExpectEnvironment("*=error,usb=debug,usb=critical", std::nullopt);
    const auto result = RunSetUp();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(Loggers::usb->level(), spdlog::level::critical);
    EXPECT_EQ(Loggers::graph->level(), spdlog::level::err);
    EXPECT_THAT(result.stdoutText, HasSubstr("Global logging level is set to: error"));
}

namespace {
// A bad value ends the set-up with its error, after the loggers exist and main is the
// default logger; a second initialization then changes nothing and does not throw again.
void ExpectFailedSetUp(std::string_view error, bool loggedAsCategory)
{
    const auto result = RunSetUp([] {
        EXPECT_NO_THROW(InitializeLogger(nullptr));
        ASSERT_TRUE(Loggers::main);
        EXPECT_EQ(spdlog::default_logger(), Loggers::main);
    });
    EXPECT_EQ(result.error, error);
    EXPECT_THAT(result.stdoutText, Not(HasSubstr("Global logging level is set to")));
    // An unknown category is also logged at critical before it is thrown.
    if (loggedAsCategory)
    {
        EXPECT_THAT(result.stdoutText, ::testing::ContainsRegex("\\[C\\] .*\\[main\\] .*" + std::string(error)));
    }
}
}  // namespace

TEST(LoggingEnvironment, UnderscoreCategoryFails)
{
    ExpectEnvironment("kez__firmware=debug", std::nullopt);
    ExpectFailedSetUp("Invalid logger category: kez__firmware", true);
}

TEST(LoggingEnvironment, EmptyCategoryFails)
{
    ExpectEnvironment("=info", std::nullopt);
    ExpectFailedSetUp("Invalid logger category: ", true);
}

TEST(LoggingEnvironment, WarningIsNotALevelWord)
{
    ExpectEnvironment("usb=warning", std::nullopt);
    ExpectFailedSetUp("Invalid logger level: warning", false);
}

TEST(LoggingEnvironment, LeadingCommaIsMalformed)
{
    ExpectEnvironment(",main=debug", std::nullopt);
    ExpectFailedSetUp("Malformed setting string: ", false);
}

TEST(LoggingEnvironment, BlanksAreNotTrimmed)
{
    ExpectEnvironment("main = debug", std::nullopt);
    ExpectFailedSetUp("Invalid logger level:  debug", false);
}

}  // namespace Zelkor::Testing

int main(int argc, char** argv)
{
    // The logging worker is a second thread: death tests, if any, must re-execute.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
