/*
 * Covers logging from the settings text to the sinks: parsing and applying levels, logger names
 * and registration, set-up, the callback sink, the macros, the backtrace, the stream wrapper and
 * flushing. The category loggers are globals that write through a worker thread, so tests that
 * change levels or callbacks have to put them back, and tests that read captured lines first wait
 * for a record known to come late. Where exact records matter, a test builds its own synchronous
 * logger with a private sink instead.
 */
#include "zelkor_base/Logging.h"

#include "zelkor_base/testing/DeathTestLog.h"
#include "zelkor_base/testing/LogCapture.h"
#include "zelkor_base/testing/WaitUntil.h"

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace Zelkor::Testing {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(LoggingSettings, ParseAcceptsOnlyTheExactLevelWords)
{
    struct Case
    {
        std::string_view text;
        std::vector<std::pair<std::string, spdlog::level::level_enum>> settings;
    };
    // One trailing comma is accepted, and the settings keep the order of the text. An empty
    // category passes here; it is ApplyLoggerSettings that refuses it.
    const Case cases[] = {
        {"", {}},
        {"kez.fpga=trace", {{"kez.fpga", spdlog::level::trace}}},
        {"main=debug,", {{"main", spdlog::level::debug}}},
        {"=info", {{"", spdlog::level::info}}},
        {"*=off,usb=warn,a=error,b=critical,c=info",
         {{"*", spdlog::level::off},
          {"usb", spdlog::level::warn},
          {"a", spdlog::level::err},
          {"b", spdlog::level::critical},
          {"c", spdlog::level::info}}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::pair<std::string, spdlog::level::level_enum>> parsed;
        for (const auto& setting : ParseLoggerSettings(c.text))
            parsed.emplace_back(setting.category, setting.level);
        EXPECT_EQ(parsed, c.settings) << c.text;
    }
}

TEST(LoggingSettings, ParseErrorTexts)
{
    struct Case
    {
        std::string_view text, error;
    };
    // The message quotes just the piece that failed, so an empty piece, as in a leading or doubled
    // comma, leaves nothing after the colon. Blanks are not trimmed: "main = debug" yields the
    // level " debug", hence the two blanks in its error.
    const Case cases[] = {
        {",main=debug", "Malformed setting string: "},
        {"main=", "Malformed setting string: main="},
        {"main", "Malformed setting string: main"},
        {"main=debug=x", "Malformed setting string: main=debug=x"},
        {"main=debug,,usb=info", "Malformed setting string: "},
        {"usb=warning", "Invalid logger level: warning"},
        {"usb=Debug", "Invalid logger level: Debug"},
        {"main = debug", "Invalid logger level:  debug"},
        {"main=debug,usb=loud", "Invalid logger level: loud"},
    };
    for (const auto& c : cases)
    {
        try
        {
            ParseLoggerSettings(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string_view(e.what()), c.error) << c.text;
        }
    }
}

TEST(LoggingSettings, ApplyChangesLevelsInOrderAndReportsEach)
{
    LogCapture log;
    // Settings take effect from left to right, so "*" first puts the loggers at error and the
    // later entries then override it for two of them. With "*" last, those two would end at error
    // as well.
    ApplyLoggerSettings(ParseLoggerSettings("*=error,usb=debug,kez.firmware=trace"));
    EXPECT_EQ(Loggers::usb->level(), spdlog::level::debug);
    EXPECT_EQ(Loggers::kez__firmware->level(), spdlog::level::trace);
    EXPECT_EQ(Loggers::device->level(), spdlog::level::err);
    EXPECT_EQ(Loggers::main->level(), spdlog::level::err);
    // Waits for the message of the last setting. The other two were queued before it, so Contains
    // can look for them without waiting.
    EXPECT_TRUE(log.WaitFor("Updating logger 'kez.firmware' to level 'trace'"));
    EXPECT_TRUE(log.Contains("Updating logger '*' to level 'error'"));
    EXPECT_TRUE(log.Contains("Updating logger 'usb' to level 'debug'"));
    ApplyLoggerSettings({{"usb", spdlog::level::warn}});
    EXPECT_TRUE(log.WaitFor("Updating logger 'usb' to level 'warning'"));
    // Puts the shared loggers back to info, which later tests expect of device and main.
    ApplyLoggerSettings({{"*", spdlog::level::info}});
}

TEST(LoggingSettings, UnknownCategoryIsLoggedThenThrownAndLaterSettingsAreSkipped)
{
    LogCapture log;
    struct Case
    {
        std::string category;
        std::string_view error;
    };
    const Case cases[] = {
        {"kez__firmware", "Invalid logger category: kez__firmware"},
        {"", "Invalid logger category: "},
        {"Main", "Invalid logger category: Main"},
    };
    for (const auto& c : cases)
    {
        try
        {
            // The bad category stands between two good ones: usb before it is changed, while
            // device after it stays at info, which shows that the work stops at the error without
            // undoing what came earlier.
            ApplyLoggerSettings(
                {{"usb", spdlog::level::debug}, {c.category, spdlog::level::debug}, {"device", spdlog::level::trace}});
            ADD_FAILURE() << "accepted " << c.category;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string_view(e.what()), c.error);
        }
        EXPECT_EQ(Loggers::usb->level(), spdlog::level::debug);
        EXPECT_EQ(Loggers::device->level(), spdlog::level::info);
        EXPECT_TRUE(log.WaitFor(std::string(c.error)));
        ApplyLoggerSettings({{"usb", spdlog::level::info}});
    }
}

TEST(LoggingNames, DoubleUnderscoreBecomesADot)
{
    struct Case
    {
        std::string_view category, name;
    };
    // Pairs are replaced from left to right without overlap: three underscores give a dot and one
    // left over, four give two dots. A single underscore stays, as in digital_trigger.
    const Case cases[] = {
        {"rendering__manager", "rendering.manager"},
        {"kez__fpga", "kez.fpga"},
        {"a___b", "a._b"},
        {"a____b", "a..b"},
        {"__", "."},
        {"_", "_"},
        {"digital_trigger", "digital_trigger"},
        {"main__", "main."},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_log_name(c.category), c.name) << c.category;
}

TEST(LoggingNames, EveryCategoryIsRegisteredUnderItsName)
{
    struct Case
    {
        std::shared_ptr<spdlog::logger>* logger;
        std::string_view name;
    };
    const Case cases[] = {
        {&Loggers::main, "main"},
        {&Loggers::digital_trigger, "digital_trigger"},
        {&Loggers::kez__firmware, "kez.firmware"},
        {&Loggers::kez__sc, "kez.sc"},
        {&Loggers::rendering__actions, "rendering.actions"},
        {&Loggers::cli__result, "cli.result"},
        {&Loggers::catch2, "catch2"},
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(*c.logger) << c.name;
        EXPECT_EQ((*c.logger)->name(), c.name);
        // The registry has to return the very same object, not merely a logger of equal name, so
        // that a level set through one is seen through the other.
        EXPECT_EQ(spdlog::get(std::string(c.name)), *c.logger);
    }
    EXPECT_EQ(spdlog::default_logger(), Loggers::main);
}

TEST(LoggingSetUp, ASecondInitializationChangesNothing)
{
    const auto logfile = std::filesystem::path(::testing::TempDir()) / "zelkor-never-created.log";
    // Removes a file left by an earlier run, since the test ends by checking that none exists.
    std::filesystem::remove(logfile);
    const auto before = Loggers::main;
    const auto sinkCount = Loggers::usb->sinks().size();
    // Asks for a file, no console and main switched off; because the loggers already exist, none
    // of this may show in the checks below.
    InitializeLogger(logfile.c_str(), false, {{"main", spdlog::level::off}});
    InitializeLogger(nullptr);
    EXPECT_EQ(Loggers::main, before);
    EXPECT_EQ(Loggers::main->level(), spdlog::level::info);
    EXPECT_EQ(Loggers::usb->sinks().size(), sinkCount);
    EXPECT_FALSE(std::filesystem::exists(logfile));
}

TEST(LoggingSetUp, CategoryLoggersShareTheSinksButTheBareOnesHaveOnlyTheBareSink)
{
    // The test program runs with the console on unless DISABLE_CONSOLE is set.
    if (!ConsoleOutEnabled())
        GTEST_SKIP() << "console disabled";
    // The shared list holds the console sink, the callback sink and the bare sink, in this order.
    // Category loggers take the first two, so their lines reach both console and callback, while
    // the bare loggers bypass the callback.
    ASSERT_EQ(Loggers::sinks.size(), 3u);
    EXPECT_EQ(Loggers::sinks[1], Loggers::callback_sink);
    EXPECT_EQ(Loggers::sinks[2], Loggers::bare_sink);
    EXPECT_THAT(Loggers::usb->sinks(), ElementsAre(Loggers::sinks[0], Loggers::sinks[1]));
    for (const auto* logger : {&Loggers::cli, &Loggers::cli__result, &Loggers::catch2})
        EXPECT_THAT((*logger)->sinks(), ElementsAre(Loggers::bare_sink)) << (*logger)->name();
}

TEST(LoggingCallback, ReceivesFormattedLinesOfTheCategoryLoggers)
{
    LogCapture log;
    ZLOG_INFO(Loggers::test, "callback line {}", 1);
    EXPECT_TRUE(log.WaitFor("callback line 1"));
    // The callback sink keeps spdlog's own line format: logger name, level, source.
    EXPECT_THAT(log.Lines().back(), ::testing::ContainsRegex("\\[test\\] \\[info\\] \\[LoggingTests.cpp:[0-9]+\\] "
                                                             "callback line 1\n$"));
}

TEST(LoggingMacros, LevelChosenAtRunTimeKeepsFileAndLine)
{
    LogCapture log;
    Loggers::test->set_level(spdlog::level::info);
    // The debug record in the middle is below the logger's info level. The error record comes
    // last, so once "run-time level E" has arrived, a missing D means it was dropped and not just
    // late.
    for (const auto level : {spdlog::level::warn, spdlog::level::debug, spdlog::level::err})
        ZLOG(Loggers::test, level, "run-time level {}", spdlog::level::to_short_c_str(level));
    EXPECT_TRUE(log.WaitFor("run-time level E"));
    EXPECT_THAT(log.Lines(), ::testing::Contains(::testing::ContainsRegex(
                                 "\\[test\\] \\[warning\\] \\[LoggingTests.cpp:[0-9]+\\] run-time level W\n$")));
    EXPECT_FALSE(log.Contains("run-time level D"));
}

TEST(LoggingCallback, ReplacingAndSwitchingOff)
{
    // A plain spdlog logger calls its sink on the calling thread, so the vectors can be read right
    // after each call without waiting or locking.
    auto sink = std::make_shared<CallbackLogSink>();
    spdlog::logger logger("callback-test", sink);
    std::vector<std::string> first, second;
    logger.info("nobody listens");
    sink->SetCallback([&](spdlog::memory_buf_t& line) { first.emplace_back(line.data(), line.size()); });
    logger.info("to first");
    sink->SetCallback([&](spdlog::memory_buf_t& line) { second.emplace_back(line.data(), line.size()); });
    logger.info("to second");
    sink->SetCallback({});
    logger.info("to nobody");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_THAT(first[0], HasSubstr("to first"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_THAT(second[0], HasSubstr("to second"));
}

TEST(LoggingBacktrace, KezLoggersKeepRecordsBelowTheirLevelUntilDumped)
{
    LogCapture log;
    ZLOG_DEBUG(Loggers::kez__fpga, "kept below level");
    ZLOG_DEBUG(Loggers::device, "dropped below level");
    // Acts as a marker: it is queued after the two debug records, so when it arrives, neither of
    // them can still be on its way.
    ZLOG_INFO(Loggers::device, "after both");
    EXPECT_TRUE(log.WaitFor("after both"));
    EXPECT_FALSE(log.Contains("kept below level"));
    // Replays what the kez loggers kept. The device logger keeps nothing below its level, so its
    // debug record stays lost even after the dump.
    DumpBacktraceLoggers();
    EXPECT_TRUE(log.WaitFor("kept below level"));
    EXPECT_FALSE(log.Contains("dropped below level"));
}

TEST(LoggingMacros, ArgumentsBelowTheLevelAreEvaluatedOnlyForTheBacktrace)
{
    int evaluated = 0;
    // Counts how often a macro evaluates its argument, which tells whether a message was built
    // even when nothing is written.
    const auto count = [&] { return ++evaluated; };
    Loggers::device->set_level(spdlog::level::info);
    Loggers::kez__scope->set_level(spdlog::level::info);
    ZLOG_DEBUG(Loggers::device, "not built {}", count());
    ZLOG_TRACE(Loggers::device, "not built {}", count());
    EXPECT_EQ(evaluated, 0);
    ZLOG_INFO(Loggers::device, "built {}", count());
    EXPECT_EQ(evaluated, 1);
    // Below the level, yet the argument is evaluated: the backtrace stores finished text, so the
    // message has to be built now.
    ZLOG_DEBUG(Loggers::kez__scope, "kept for the backtrace {}", count());
    EXPECT_EQ(evaluated, 2);
    // A macro is one statement.
    if (evaluated == 0)
        ZLOG_INFO(Loggers::device, "never {}", count());
    else
        ZLOG_DEBUG(Loggers::device, "below {}", count());
    // Still 2: the condition is false, so the else branch runs, and its debug call is below the
    // level of device. A macro that expanded to more than one statement, or to a bare if, would
    // break this if/else.
    EXPECT_EQ(evaluated, 2);
}

namespace {
// Records level and text of what reaches it, synchronously.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

protected:
    // Runs with the lock of base_sink held. The payload is only a view into the message, so the
    // text is copied. Records from a stream must carry no source location, and the check here
    // fails whichever test is running.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        EXPECT_TRUE(msg.source.empty());
    }
    void flush_() override {}
};

struct RecordingLogger
{
    // Declared before the logger because members are initialized in this order and the logger is
    // built from the sink. The trace level set in the constructor keeps the logger from filtering
    // out the lower levels.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("stream-test", sink);
    RecordingLogger() { logger->set_level(spdlog::level::trace); }
};
}  // namespace

TEST(SpdLogStream, WholeTextBecomesOneRecordAtTheChosenLevel)
{
    struct Case
    {
        spdlog::level::level_enum level, logged;
    };
    // The level off cannot serve as the level of a record, so a stream opened with it logs at
    // info; the other levels pass through unchanged.
    const Case cases[] = {
        {spdlog::level::trace, spdlog::level::trace}, {spdlog::level::debug, spdlog::level::debug},
        {spdlog::level::info, spdlog::level::info},   {spdlog::level::warn, spdlog::level::warn},
        {spdlog::level::err, spdlog::level::err},     {spdlog::level::critical, spdlog::level::critical},
        {spdlog::level::off, spdlog::level::info},
    };
    for (const auto& c : cases)
    {
        RecordingLogger recording;
        {
            // Leaving the block destroys the stream, which sends the text as one record. The
            // newline does not split it, and the braces are not taken as format placeholders.
            SpdLogStream stream(recording.logger, c.level);
            stream << "line one\n" << 42 << " and {braces}";
        }
        ASSERT_EQ(recording.sink->records.size(), 1u);
        EXPECT_EQ(recording.sink->records[0].first, c.logged);
        EXPECT_EQ(recording.sink->records[0].second, "line one\n42 and {braces}");
    }
}

TEST(SpdLogStream, FlushEmptiesAndNothingIsLoggedForNoText)
{
    RecordingLogger recording;
    {
        SpdLogStream silent(recording.logger, spdlog::level::err);
    }
    EXPECT_TRUE(recording.sink->records.empty());
    {
        SpdLogStream stream(recording.logger, spdlog::level::warn);
        stream << "first";
        stream.Flush();
        // The buffer is already empty, so this adds no record. The destructor then logs "second",
        // which makes two in total.
        stream.Flush();
        stream << "second";
    }
    ASSERT_EQ(recording.sink->records.size(), 2u);
    EXPECT_EQ(recording.sink->records[0].second, "first");
    EXPECT_EQ(recording.sink->records[1].second, "second");
}

TEST(FlushZelkorLog, WithoutWaitReturnsAndWrittenRecordsArrive)
{
    LogCapture log;
    ZLOG_WARN(Loggers::main, "before flush");
    FlushZelkorLog(false);
    EXPECT_TRUE(log.WaitFor("before flush"));
}

// A sink that records what it is given and whose flush waits until the test lets it go.
class HeldFlushSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    bool WaitUntilFlushing()
    {
        std::unique_lock lock(mStateMutex);
        // Gives up after the default wait and returns false, so a flush that never starts fails
        // the test instead of hanging it.
        return mChanged.wait_for(lock, LogCapture::kDefaultWait, [&] { return mFlushing; });
    }
    void Release()
    {
        std::lock_guard lock(mStateMutex);
        // Stays set, so flushes that come after the release pass straight through.
        mReleased = true;
        mChanged.notify_all();
    }
    // The records written when a flush last ended (none yet: nothing).
    std::optional<int> Flushed()
    {
        std::lock_guard lock(mStateMutex);
        return mFlushed;
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override
    {
        std::lock_guard lock(mStateMutex);
        ++mWritten;
    }
    // Blocks the logging worker until Release is called. The wait gives up mStateMutex while it
    // sleeps, so the test thread can still call Release and Flushed. The count is stored only
    // after the release; a caller that returns too early finds no value.
    void flush_() override
    {
        std::unique_lock lock(mStateMutex);
        mFlushing = true;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mReleased; });
        mFlushed = mWritten;
    }

private:
    // Separate from the mutex of base_sink, which stays locked for the whole blocked flush. If the
    // test's own calls needed that one, Release could never get in to end the flush.
    std::mutex mStateMutex;
    std::condition_variable mChanged;
    bool mFlushing = false;
    bool mReleased = false;
    int mWritten = 0;
    std::optional<int> mFlushed;
};

// Makes `logger` spdlog's default logger, the one FlushZelkorLog flushes, while it lives.
class DefaultLoggerSwap
{
public:
    explicit DefaultLoggerSwap(std::shared_ptr<spdlog::logger> logger)
    {
        spdlog::set_default_logger(std::move(logger));
    }
    // Restores Loggers::main, not whatever was the default before, so swaps cannot be nested.
    ~DefaultLoggerSwap() { spdlog::set_default_logger(Loggers::main); }
    DefaultLoggerSwap(const DefaultLoggerSwap&) = delete;
    DefaultLoggerSwap& operator=(const DefaultLoggerSwap&) = delete;
};

TEST(FlushZelkorLog, WaitingReturnsOnlyOnceWhatWasQueuedBeforeIsWrittenAndFlushed)
{
    const auto sink = std::make_shared<HeldFlushSink>();
    // Shares spdlog's thread pool, so this record and the flush go through the same queue as the
    // rest of the log. The block policy makes a full queue wait instead of dropping the record.
    const auto logger = std::make_shared<spdlog::async_logger>("held-flush", sink, spdlog::thread_pool(),
                                                               spdlog::async_overflow_policy::block);
    DefaultLoggerSwap swap(logger);
    logger->warn("queued before the flush");
    std::atomic<bool> returned{false};
    std::optional<int> flushedOnReturn;
    // The waiting flush needs a thread of its own, because this thread has to release the sink
    // that the flush is waiting for.
    std::thread flusher([&] {
        FlushZelkorLog(true);
        flushedOnReturn = sink->Flushed();
        returned = true;
    });
    // The worker has written the record and holds in the flush that follows it.
    EXPECT_TRUE(sink->WaitUntilFlushing());
    // Well past the wait's own 500 ms: a flush that does not wait for the worker is back by then.
    EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, std::chrono::seconds(2)));
    sink->Release();
    flusher.join();
    // Safe to read after the join. The value 1 means that the queued record was written and its
    // flush had ended when FlushZelkorLog returned; no value would mean that it came back during
    // the flush.
    EXPECT_EQ(flushedOnReturn, std::optional<int>(1));
}

TEST(FlushZelkorLog, OnTheLoggingWorkersOwnThreadItDoesNotWait)
{
    // A log callback runs on the worker, which can write nothing queued while it waits.
    std::atomic<bool> flushed{false};
    SetLogCallback([&](spdlog::memory_buf_t& line) {
        // Other lines may pass through the callback too; just the one written below triggers the
        // flush.
        if (std::string_view(line.data(), line.size()).find("flush from the worker") == std::string_view::npos)
            return;
        FlushZelkorLog(true);
        flushed = true;
    });
    ZLOG_WARN(Loggers::main, "flush from the worker");
    // Far less than the wait's bound of 10 s more.
    EXPECT_TRUE(WaitUntil([&] { return flushed.load(); }, std::chrono::seconds(5)));
    // The callback refers to the local flag, so it must be removed before the function returns.
    // The check above is an EXPECT, which lets the test get here even when it fails.
    SetLogCallback({});
}

}  // namespace Zelkor::Testing
