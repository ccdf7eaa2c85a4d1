#include "zelkor_base/Logging.h"

#include "zelkor_base/Utilities.h"

#include <spdlog/async.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace Zelkor {

namespace Loggers {
std::shared_ptr<spdlog::logger> main, device, graph, analyzer, node, store, usb, python, digital_trigger, kez,
    kez__firmware, kez__fpga, kez__scope, kez__sc, rendering, rendering__manager, rendering__frame, rendering__actions,
    monitor, analytics, test, cli, cli__result, catch2;
std::vector<spdlog::sink_ptr> sinks;
spdlog::sink_ptr bare_sink;
std::shared_ptr<CallbackLogSink> callback_sink;
}  // namespace Loggers

namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%f] [%^%L%$] [tid %6t] [%n] [%s:%#] %v";
constexpr std::size_t kQueueSize = 8192;
constexpr std::size_t kBacktraceSize = 10000;
// How much longer than its 500 ms a waiting flush gives a busy logging worker.
constexpr std::chrono::seconds kDrainWait{10};
constexpr std::size_t kLogFileSize = 5242880;
constexpr std::size_t kLogFileCount = 3;

std::once_flag mLoggerInitializeOnceFlag;

// True on the logging worker's thread: a flush there cannot wait for the worker.
thread_local bool tOnLogWorker = false;

// Counts the flush requests of its logger that the worker has carried out. A waiting flush
// queues one behind the default logger's flush request: once the worker reaches it, every
// record queued before has been written and the default logger's sinks flushed.
class FlushProgressSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    // Queues a request and returns its number; the requests are carried out in that order.
    uint64_t Post(spdlog::logger& logger)
    {
        std::lock_guard lock(mPostMutex);
        logger.flush();
        return ++mPosted;
    }

    // Whether request `ticket` was carried out before `deadline`.
    bool WaitFor(uint64_t ticket, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mDoneMutex);
        return mDoneChanged.wait_until(lock, deadline, [&] { return mDone >= ticket; });
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {}
    void flush_() override
    {
        {
            std::lock_guard lock(mDoneMutex);
            ++mDone;
        }
        mDoneChanged.notify_all();
    }

private:
    std::mutex mPostMutex;  // a number and its place in the queue go together
    uint64_t mPosted = 0;
    std::mutex mDoneMutex;
    std::condition_variable mDoneChanged;
    uint64_t mDone = 0;
};

std::shared_ptr<FlushProgressSink> gFlushProgress;
// Not registered: no level setting or apply_all reaches it.
std::shared_ptr<spdlog::logger> gFlushProgressLogger;

struct Category
{
    const char* name;
    std::shared_ptr<spdlog::logger>* global;
};

// Creation order of the category loggers.
const std::array<Category, 24> kCategories{{
    {"main", &Loggers::main},
    {"device", &Loggers::device},
    {"graph", &Loggers::graph},
    {"analyzer", &Loggers::analyzer},
    {"node", &Loggers::node},
    {"store", &Loggers::store},
    {"usb", &Loggers::usb},
    {"python", &Loggers::python},
    {"digital_trigger", &Loggers::digital_trigger},
    {"kez", &Loggers::kez},
    {"kez__firmware", &Loggers::kez__firmware},
    {"kez__fpga", &Loggers::kez__fpga},
    {"kez__scope", &Loggers::kez__scope},
    {"kez__sc", &Loggers::kez__sc},
    {"rendering", &Loggers::rendering},
    {"rendering__manager", &Loggers::rendering__manager},
    {"rendering__frame", &Loggers::rendering__frame},
    {"rendering__actions", &Loggers::rendering__actions},
    {"monitor", &Loggers::monitor},
    {"analytics", &Loggers::analytics},
    {"test", &Loggers::test},
    {"cli", &Loggers::cli},
    {"cli__result", &Loggers::cli__result},
    {"catch2", &Loggers::catch2},
}};

// The loggers that keep a backtrace of every record, whatever their level.
std::array<std::shared_ptr<spdlog::logger>*, 5> BacktraceLoggers()
{
    return {&Loggers::kez, &Loggers::kez__firmware, &Loggers::kez__fpga, &Loggers::kez__scope, &Loggers::kez__sc};
}

// Settings accept exactly these words; "warning" is only the printed name of warn.
constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 7> kLevelWords{{
    {"trace", spdlog::level::trace},
    {"debug", spdlog::level::debug},
    {"info", spdlog::level::info},
    {"warn", spdlog::level::warn},
    {"error", spdlog::level::err},
    {"critical", spdlog::level::critical},
    {"off", spdlog::level::off},
}};

std::string_view PrintedLevelName(spdlog::level::level_enum level)
{
    const auto name = spdlog::level::to_string_view(level);
    return {name.data(), name.size()};
}

void RunSetUp(const char* logfile, bool console, const std::vector<LoggerSetting>& settings)
{
    if (console)
        console = ConsoleOutEnabled();
    spdlog::init_thread_pool(kQueueSize, 1, [] { tOnLogWorker = true; });
    gFlushProgress = std::make_shared<FlushProgressSink>();
    gFlushProgressLogger = std::make_shared<spdlog::async_logger>("log-flush", gFlushProgress, spdlog::thread_pool(),
                                                                  spdlog::async_overflow_policy::block);

    Loggers::sinks.clear();
    if (console)
        Loggers::sinks.push_back(
            std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
    for (auto& sink : Loggers::sinks)
        sink->set_pattern(kPattern);
    Loggers::callback_sink = std::make_shared<CallbackLogSink>();
    Loggers::sinks.push_back(Loggers::callback_sink);

    for (const auto& category : kCategories)
    {
        auto logger = std::make_shared<spdlog::async_logger>(format_log_name(category.name), Loggers::sinks.begin(),
                                                             Loggers::sinks.end(), spdlog::thread_pool(),
                                                             spdlog::async_overflow_policy::block);
        *category.global = logger;
        spdlog::register_logger(logger);
        logger->set_level(spdlog::level::info);
    }
    for (auto* logger : BacktraceLoggers())
        (*logger)->enable_backtrace(kBacktraceSize);

    if (console)
    {
        Loggers::bare_sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
        Loggers::bare_sink->set_pattern("%v");
        Loggers::sinks.push_back(Loggers::bare_sink);
    }
    spdlog::set_default_logger(Loggers::main);

    ApplyLoggerSettings(settings);
    ApplyLoggerSettingsFromEnvironment();

    for (auto* logger : {&Loggers::cli, &Loggers::cli__result, &Loggers::catch2})
    {
        auto& loggerSinks = (*logger)->sinks();
        loggerSinks.clear();
        if (Loggers::bare_sink)
            loggerSinks.push_back(Loggers::bare_sink);
    }
    Loggers::catch2->set_level(spdlog::level::info);

    if (logfile != nullptr)
    {
        auto fileSink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logfile, kLogFileSize, kLogFileCount, false);
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(fileSink); });
        ZLOG_INFO(Loggers::main, "Logfile path set to: {}", logfile);
    }

    auto defaultLogger = spdlog::default_logger();
    SPDLOG_LOGGER_CRITICAL(defaultLogger, "Global logging level is set to: {}",
                           PrintedLevelName(defaultLogger->level()));
}

}  // namespace

void CallbackLogSink::SetCallback(LogCallback callback)
{
    {
        std::lock_guard lock(mutex_);
        std::swap(mCallback, callback);
    }
    // `callback` now holds the replaced function and is destroyed here, unlocked.
}

void CallbackLogSink::sink_it_(const spdlog::details::log_msg& msg)
{
    if (!mCallback)
        return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    mCallback(formatted);
}

void InitializeLogger(const char* logfile, bool console, const std::vector<LoggerSetting>& settings)
{
    // A failing set-up (a bad ZELKOR_LOGGING) still counts as the one run: its loggers are
    // registered already, and running it again could only fail on their names.
    std::exception_ptr error;
    std::call_once(mLoggerInitializeOnceFlag, [&] {
        try
        {
            RunSetUp(logfile, console, settings);
        }
        catch (...)
        {
            error = std::current_exception();
        }
    });
    if (error)
        std::rethrow_exception(error);
}

std::vector<LoggerSetting> ParseLoggerSettings(std::string_view text)
{
    std::vector<LoggerSetting> result;
    for (const auto& piece : Utilities::SplitString(text, ","))
    {
        const auto parts = Utilities::SplitString(piece, "=");
        // "main=" gives one part and "main=debug=x" three: both malformed.
        if (parts.size() != 2)
            throw std::runtime_error("Malformed setting string: " + piece);
        bool found = false;
        for (const auto& [word, level] : kLevelWords)
        {
            if (parts[1] == word)
            {
                result.push_back({parts[0], level});
                found = true;
                break;
            }
        }
        if (!found)
            throw std::runtime_error("Invalid logger level: " + parts[1]);
    }
    return result;
}

void ApplyLoggerSettings(const std::vector<LoggerSetting>& settings)
{
    for (const auto& setting : settings)
    {
        if (setting.category == "*")
        {
            spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(setting.level); });
        }
        else
        {
            auto logger = spdlog::get(setting.category);
            if (!logger)
            {
                const std::string text = fmt::format("Invalid logger category: {}", setting.category);
                ZLOG_CRITICAL(Loggers::main, "{}", text);
                FlushZelkorLog(true);
                throw std::runtime_error(text);
            }
            logger->set_level(setting.level);
        }
        ZLOG_CRITICAL(Loggers::main, "Updating logger '{}' to level '{}'", setting.category,
                      PrintedLevelName(setting.level));
    }
}

void ApplyLoggerSettingsFromEnvironment()
{
    if (const auto value = Utilities::GetEnvironmentVar("ZELKOR_LOGGING"))
        ApplyLoggerSettings(ParseLoggerSettings(*value));
}

void FlushZelkorLog(bool wait)
{
    if (auto logger = spdlog::default_logger())
        logger->flush();
    // On the worker's own thread nothing queued can be written before this returns.
    if (wait && !tOnLogWorker)
    {
        // Queued right behind the flush request above. Without a pool (after the shut-down)
        // there is no worker to wait for.
        std::optional<uint64_t> ticket;
        if (gFlushProgress && spdlog::thread_pool())
            ticket = gFlushProgress->Post(*gFlushProgressLogger);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // On a loaded machine the worker may not have had its turn yet: a crash would then lose
        // its last records. Bounded, since a sink may hang.
        if (ticket)
            gFlushProgress->WaitFor(*ticket, std::chrono::steady_clock::now() + kDrainWait);
    }
    for (auto& sink : Loggers::sinks)
    {
        // The worker may be inside the callback sink's call (holding its lock) right now; its
        // flush does nothing anyway.
        if (tOnLogWorker && sink == Loggers::callback_sink)
            continue;
        sink->flush();
    }
}

void ShutdownZelkorLog() { spdlog::shutdown(); }

void DumpBacktraceLoggers()
{
    for (auto* logger : BacktraceLoggers())
        if (*logger)
            (*logger)->dump_backtrace();
}

void SetLogCallback(LogCallback callback)
{
    if (Loggers::callback_sink)
        Loggers::callback_sink->SetCallback(std::move(callback));
}

bool ConsoleOutEnabled()
{
    static const bool console_disabled = Utilities::GetEnvironmentVar("DISABLE_CONSOLE").has_value();
    return !console_disabled;
}

std::string format_log_name(std::string_view category)
{
    std::string name(category);
    std::size_t pos = 0;
    while (name.size() - pos >= 2)
    {
        if (name.compare(pos, 2, "__") == 0)
        {
            name.replace(pos, 2, ".");
            pos += 1;
        }
        else
        {
            ++pos;
        }
    }
    return name;
}

SpdLogStream::SpdLogStream(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level)
    : mLogger(std::move(logger)), mLevel(level)
{
}

SpdLogStream::~SpdLogStream()
{
    try
    {
        Flush();
    }
    catch (...)
    {
        // A destructor must not throw; a lost record is the lesser harm.
    }
}

void SpdLogStream::Flush()
{
    std::string text = str();
    if (text.empty() || !mLogger)
        return;
    const auto level =
        mLevel >= spdlog::level::trace && mLevel <= spdlog::level::critical ? mLevel : spdlog::level::info;
    mLogger->log(level, "{}", text);
    str(std::string());
}

}  // namespace Zelkor
