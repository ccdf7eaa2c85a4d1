#pragma once
// The program's named loggers (one category per component), their sinks and the one
// asynchronous worker that writes every record. Log through the ZLOG_* macros so each
// record carries its file, line and function:
//
//     ZLOG_INFO(Loggers::usb, "Opened {} endpoints", count);
//
// The Loggers:: globals are empty until InitializeLogger has run.

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor {

struct LoggerSetting
{
    std::string category;  // registered name (kez.fpga), or "*" for every logger
    spdlog::level::level_enum level = spdlog::level::info;
};

using LogCallback = std::function<void(spdlog::memory_buf_t&)>;

// Sink that hands each formatted line to a callback; drops records unformatted when none is set.
class CallbackLogSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // An empty function switches the callback off. The replaced callback is destroyed
    // after the sink's mutex is released, never in the middle of a call.
    void SetCallback(LogCallback callback);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    LogCallback mCallback;
};

namespace Loggers {
extern std::shared_ptr<spdlog::logger> main, device, graph, analyzer, node, store, usb, python, digital_trigger, kez,
    kez__firmware, kez__fpga, kez__scope, kez__sc, rendering, rendering__manager, rendering__frame, rendering__actions,
    monitor, analytics, test, cli, cli__result, catch2;

// Console sink, callback sink, then the bare "%v" console sink (console sinks only when the console is on).
extern std::vector<spdlog::sink_ptr> sinks;
extern spdlog::sink_ptr bare_sink;
extern std::shared_ptr<CallbackLogSink> callback_sink;
}  // namespace Loggers

// Runs the set-up once per process; later calls of any form change nothing, also after a
// set-up that threw (a malformed ZELKOR_LOGGING or an unknown category in it).
void InitializeLogger(const char* logfile, bool console = true, const std::vector<LoggerSetting>& settings = {});

// "category=level,category=level"; throws std::runtime_error on a malformed piece or unknown level word.
std::vector<LoggerSetting> ParseLoggerSettings(std::string_view text);
// Applies in order; an unknown category is logged, flushed and thrown as std::runtime_error.
void ApplyLoggerSettings(const std::vector<LoggerSetting>& settings);
// Parses and applies ZELKOR_LOGGING when it is set.
void ApplyLoggerSettingsFromEnvironment();

// Queues a flush on the default logger; waiting, returns after 500 ms once what was queued before is written and
// flushed (10 s more at most; on the logging worker's own thread at once); then flushes the shared sinks.
void FlushZelkorLog(bool wait);
void ShutdownZelkorLog();
void DumpBacktraceLoggers();
void SetLogCallback(LogCallback callback);

// False when DISABLE_CONSOLE is set to anything (read once per process).
bool ConsoleOutEnabled();
// "kez__fpga" -> "kez.fpga".
std::string format_log_name(std::string_view category);

// A string stream whose whole text becomes one record at a chosen level when flushed or destroyed.
class SpdLogStream : public std::ostringstream
{
public:
    SpdLogStream(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level);
    ~SpdLogStream() override;
    SpdLogStream(const SpdLogStream&) = delete;
    SpdLogStream& operator=(const SpdLogStream&) = delete;

    void Flush();

private:
    std::shared_ptr<spdlog::logger> mLogger;
    spdlog::level::level_enum mLevel;
};

}  // namespace Zelkor

// The level test sits at the call site: a line below its logger's level costs one inline
// test and its arguments are not evaluated, unless the logger keeps a backtrace (the kez
// loggers), which records every line. ZLOG takes the level as an argument, for a level
// chosen at run time:
//
//     ZLOG(Loggers::usb, atEnd ? spdlog::level::info : spdlog::level::debug, "Pipe reset");
#define ZLOG(logger, lvl, ...)                                                                                 \
    do                                                                                                         \
    {                                                                                                          \
        auto& zlogLogger_ = *(logger);                                                                         \
        const spdlog::level::level_enum zlogLevel_ = (lvl);                                                    \
        if (zlogLogger_.should_log(zlogLevel_) || zlogLogger_.should_backtrace())                              \
            zlogLogger_.log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, zlogLevel_, __VA_ARGS__); \
    } while (false)

#define ZLOG_TRACE(logger, ...) ZLOG(logger, spdlog::level::trace, __VA_ARGS__)
#define ZLOG_DEBUG(logger, ...) ZLOG(logger, spdlog::level::debug, __VA_ARGS__)
#define ZLOG_INFO(logger, ...) ZLOG(logger, spdlog::level::info, __VA_ARGS__)
#define ZLOG_WARN(logger, ...) ZLOG(logger, spdlog::level::warn, __VA_ARGS__)
#define ZLOG_ERROR(logger, ...) ZLOG(logger, spdlog::level::err, __VA_ARGS__)
#define ZLOG_CRITICAL(logger, ...) ZLOG(logger, spdlog::level::critical, __VA_ARGS__)
