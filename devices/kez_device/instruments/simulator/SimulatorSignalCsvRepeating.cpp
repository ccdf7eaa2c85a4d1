/*
 * Repeats a list of time and voltage points as an endless waveform, and answers sample and trigger
 * requests on it. Points are parsed and checked first, then kept in two forms: seconds for the
 * trigger search, and integer ticks for sampling. Both requests reduce an absolute time to a phase
 * within the period and look for the points around it. The checks on the points carry the rest:
 * strictly ascending times and a period of at least one tick keep the divisions and table indexes
 * below valid. A trigger search also leaves behind, in the caller's state, whether the next search
 * may fire at once.
 */
#include "kez_device/instruments/simulator/SimulatorSignalCsvRepeating.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <stdexcept>

namespace Zelkor {

// Both factors are powers of two, so scaling by them changes only a double's exponent and does not
// round.
const double SimulatorSignalCsvRepeating::kTicksPerSecond = std::pow(2.0, 40);
const double SimulatorSignalCsvRepeating::kSecondsPerTick = 1.0 / std::pow(2.0, 40);

namespace {

struct CsvPoints
{
    std::vector<double> mTimes;
    std::vector<float> mVoltages;
};

// A parse failure with the number of lines completed before the failing one.
struct CsvParseError
{
    uint64_t mLinesCompleted = 0;
    std::string mMessage;
};

// Reads the points; throws CsvParseError, or std::ios_base::failure for read errors.
CsvPoints ParseCsv(std::istream& stream)
{
    CsvPoints points;
    uint64_t lines = 0;
    // Captures `lines` by reference, so the error carries the count at the moment of failure: a
    // bad third line reports 2. It throws, so parsing does not go on after a call.
    auto fail = [&](const char* message) { throw CsvParseError{lines, message}; };
    while (true)
    {
        double time = 0.0;
        if (!(stream >> time))
        {
            // The normal way out after a final newline: the read finds no number and hits the end
            // of the file.
            if (stream.eof())
                break;
            fail("expected floating point time value");
        }
        if (stream.eof())
            break;  // a last line with only a time
        if (stream.get() != ',')
            fail("expected comma");
        float voltage = 0.0f;
        if (!(stream >> voltage))
            fail("expected floating point voltage value");
        // The point is stored before the line ending is checked, so a last line without a newline
        // still counts.
        points.mTimes.push_back(time);
        points.mVoltages.push_back(voltage);

        const int next = stream.get();
        if (next == std::char_traits<char>::eof())
            break;
        if (next == '\r')
        {
            if (stream.get() != '\n')
                fail("expected newline after CR");
        }
        else if (next != '\n')
        {
            fail("expected EOL");
        }
        ++lines;
    }
    return points;
}

// Sampling counts ticks of 2^-40 s in 64 bits: times from 2^24 s on have no tick count.
constexpr double kTimeLimitSeconds = 16777216.0;  // 2^24

// Why the points cannot be repeated, or nothing.
std::optional<std::string> FindPointsProblem(const std::vector<double>& times)
{
    if (times.empty())
        return "the file has no points";
    for (size_t i = 0; i < times.size(); ++i)
    {
        // Written as a negated comparison so that NaN is refused as well; the checks below follow
        // the same pattern.
        if (!(times[i] >= 0.0))
            return fmt::format("times must not be negative: {} at point {}", times[i], i + 1);
        if (!(times[i] < kTimeLimitSeconds))
            return fmt::format("times must be below 16777216 s (2^64 ticks of 2^-40 s): {} at point {}", times[i],
                               i + 1);
        // Equal times are refused too, since interpolation divides by the difference of
        // neighbouring times.
        if (i > 0 && !(times[i] > times[i - 1]))
            return fmt::format("times must ascend: {} after {} at point {}", times[i], times[i - 1], i + 1);
    }
    // The phase arithmetic works in whole picoseconds.
    if (!(times.back() * 1e12 >= 1.0))
        return fmt::format("the last time (the period) must be positive: {}", times.back());
    return std::nullopt;
}

}  // namespace

SimulatorSignalCsvRepeating::SimulatorSignalCsvRepeating(const KezDeviceConstants& constants)
    : SimulatorSignal(constants)
{
}

SimulatorSignalCsvRepeating::SimulatorSignalCsvRepeating(const KezDeviceConstants& constants, std::vector<double> times,
                                                         std::vector<float> voltages)
    : SimulatorSignal(constants), mVoltages(std::move(voltages)), mSampleTimes(std::move(times))
{
    ZELKOR_ASSERT(mSampleTimes.size() == mVoltages.size());
    // Must come before the tables are rebuilt, which reads the first and last point without
    // looking whether there are any.
    ZELKOR_ASSERT(!FindPointsProblem(mSampleTimes).has_value(), "times ascending, the last one positive");
    RebuildDerivedTables();
}

std::optional<std::string> SimulatorSignalCsvRepeating::TryLoadFile(const std::filesystem::path& path)
{
    // Binary mode passes CR through unchanged, so the parser sees the same line endings on every
    // platform.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
        return fmt::format("failed loading CSV file at {}:0: cannot open the file", path.string());
    // The classic locale fixes '.' as the decimal point; a global locale with a decimal comma
    // would clash with the separator.
    file.imbue(std::locale::classic());
    CsvPoints points;
    try
    {
        // Only badbit throws. Malformed numbers and the end of the file set failbit or eofbit,
        // which ParseCsv tells apart itself.
        file.exceptions(std::ios::badbit);
        points = ParseCsv(file);
    }
    catch (const CsvParseError& error)
    {
        return fmt::format("failed loading CSV file at {}:{}: {}", path.string(), error.mLinesCompleted,
                           error.mMessage);
    }
    catch (const std::ios_base::failure& error)
    {
        return fmt::format("IO failed loading CSV file at {}: {}", path.string(), error.what());
    }
    if (auto problem = FindPointsProblem(points.mTimes))
        return fmt::format("failed loading CSV file at {}: {}", path.string(), *problem);

    // Reached only after parsing and checking have succeeded on the local copy, which is why a
    // failed load leaves the current points alone.
    mSampleTimes = std::move(points.mTimes);
    mVoltages = std::move(points.mVoltages);
    RebuildDerivedTables();
    return std::nullopt;
}

bool SimulatorSignalCsvRepeating::LoadFile(const std::filesystem::path& path)
{
    if (auto error = TryLoadFile(path))
    {
        ZLOG_ERROR(Loggers::main, "{}", *error);
        return false;
    }
    return true;
}

// Fills the tick tables so that they start at tick 0 and end at the period, with at least two
// entries. Points (0.25 s, 1 V) and (1 s, 3 V) give ticks 0, 2^38 and 2^40 with 3, 1 and 3 V.
// Needs at least one point.
void SimulatorSignalCsvRepeating::RebuildDerivedTables()
{
    mTickTimes.clear();
    mTickVoltages.clear();
    mPeriod = mSampleTimes.back();
    if (mSampleTimes.front() != 0.0)
    {
        mTickTimes.push_back(0);
        mTickVoltages.push_back(mVoltages.back());
    }
    for (size_t i = 0; i < mSampleTimes.size(); ++i)
    {
        // Truncation can put close points on the same tick; ascending order is kept, but no longer
        // strictly.
        mTickTimes.push_back(static_cast<uint64_t>(mSampleTimes[i] * kTicksPerSecond));
        mTickVoltages.push_back(mVoltages[i]);
    }
    // Becomes 0 when there are more entries than ticks in the period, so users must check it
    // before dividing.
    mMeanTickSpacing = static_cast<uint64_t>(mPeriod * kTicksPerSecond / static_cast<double>(mTickTimes.size()));
}

double SimulatorSignalCsvRepeating::PhaseOf(const Graph::GraphTime& time) const
{
    const double phase = time % mPeriod;
    // A remainder that comes out as the period itself is taken as 0, because the lookups need a
    // point later than the phase.
    return phase < mPeriod ? phase : 0.0;
}

size_t SimulatorSignalCsvRepeating::NextPointAfter(double phase) const
{
    return static_cast<size_t>(std::upper_bound(mSampleTimes.begin(), mSampleTimes.end(), phase) -
                               mSampleTimes.begin());
}

float SimulatorSignalCsvRepeating::VoltageAtPhase(double phase) const
{
    const size_t q = NextPointAfter(phase);
    // Holds for phases from PhaseOf: they stay below the period, which is the last point's time.
    ZELKOR_ASSERT_AS(q < mSampleTimes.size(), "next_sample_time_it != mSampleTimes.end()");
    // Before the first point, the line runs from the last voltage at time 0. With points (0.25 s,
    // 1 V) and (1 s, 3 V), phase 0.125 gives f = 0.5 and 2 V. The divisor is positive, as the
    // first time is greater than the phase.
    if (q == 0)
    {
        const float f = static_cast<float>(phase / mSampleTimes[0]);
        return (1.0f - f) * mVoltages.back() + f * mVoltages[0];
    }
    // With the same two points, phase 0.4375 gives f = 1 - 0.5625 / 0.75 = 0.25 and so 1.5 V.
    const float f = 1.0f - static_cast<float>((mSampleTimes[q] - phase) / (mSampleTimes[q] - mSampleTimes[q - 1]));
    return (1.0f - f) * mVoltages[q - 1] + f * mVoltages[q];
}

float SimulatorSignalCsvRepeating::GetVoltageAt(const Graph::GraphTime& time) const
{
    ZELKOR_ASSERT(!mSampleTimes.empty(), "the signal has points");
    return VoltageAtPhase(PhaseOf(time));
}

// Looks at points only, which is enough because a straight line between two points does not go
// beyond them. Each point is tested at most once, and a level met exactly counts. A hit before
// `from` belongs to the next period and is marked as wrapped.
std::optional<SimulatorSignalCsvRepeating::Crossing> SimulatorSignalCsvRepeating::FindPoint(size_t from,
                                                                                            Condition condition,
                                                                                            float level) const
{
    auto meets = [&](size_t i) {
        return condition == Condition::AtLeast ? mVoltages[i] >= level : mVoltages[i] <= level;
    };
    for (size_t i = from; i < mVoltages.size(); ++i)
        if (meets(i))
            return Crossing{i, false};
    for (size_t i = 0; i < std::min(from, mVoltages.size()); ++i)
        if (meets(i))
            return Crossing{i, true};
    return std::nullopt;
}

// Interpolates back from the found point to the level. Between (0.25 s, 1 V) and (1 s, 3 V), level
// 2 gives f = 0.5 and time 0.625; from search phase 0.5 the offset is 0.125, or 1.125 when wrapped
// with a period of 1 s. Point 0 is preceded by the last voltage at time 0.
double SimulatorSignalCsvRepeating::CrossingOffset(const Crossing& crossing, float level, double searchPhase) const
{
    const size_t p = crossing.mPoint;
    const double previousTime = p == 0 ? 0.0 : mSampleTimes[p - 1];
    const float previousVoltage = p == 0 ? mVoltages.back() : mVoltages[p - 1];
    // Two equal voltages meet the level together: the crossing is at the point itself.
    const float f =
        mVoltages[p] == previousVoltage ? 1.0f : 1.0f - (mVoltages[p] - level) / (mVoltages[p] - previousVoltage);
    const double time = f * mSampleTimes[p] + (1.0f - f) * previousTime;
    return crossing.mWrapped ? mPeriod - searchPhase + time : time - searchPhase;
}

std::optional<Graph::GraphTime> SimulatorSignalCsvRepeating::FindHysteresisArming(
    const TriggerConfiguration& trigger, const AnalogChannelConfiguration& channel,
    const Graph::GraphInterval& window) const
{
    if (trigger.mHysteresis == 0.0)
        return window.mBegin;
    if (mSampleTimes.empty())
        return std::nullopt;
    // The hysteresis is limited to the channel's voltage span, or to 1 V when no voltage scale is
    // configured. std::clamp needs the span not to be negative.
    double range = 1.0;
    if (const auto* scale = std::get_if<AfeConfig_VoltageScale>(&channel.mAfeConfig))
        range = scale->mMaxVoltageScale - scale->mMinVoltageScale;
    const double h = std::clamp(trigger.mHysteresis, 0.0, range);
    const auto low = static_cast<float>(trigger.mThreshold - h);
    const auto high = static_cast<float>(trigger.mThreshold + h);

    const double phase = PhaseOf(window.mBegin);
    const float v = VoltageAtPhase(phase);
    const size_t q = NextPointAfter(phase);

    std::optional<double> offset;
    // Keeps the smallest offset, so that when either edge counts, the level reached first arms the
    // trigger.
    auto earliest = [&](Condition condition, float level) {
        if (const auto crossing = FindPoint(q, condition, level))
        {
            const double candidate = CrossingOffset(*crossing, level, phase);
            if (!offset || candidate < *offset)
                offset = candidate;
        }
    };
    switch (GetTriggerDirection(trigger))
    {
    case EdgeType::Rising:
        // A signal already at or beyond the arming level arms at the start of the window, without
        // a search.
        if (v <= low)
            return window.mBegin;
        earliest(Condition::AtMost, low);
        break;
    case EdgeType::Falling:
        if (v >= high)
            return window.mBegin;
        earliest(Condition::AtLeast, high);
        break;
    default:
        if (v <= low || v >= high)
            return window.mBegin;
        earliest(Condition::AtLeast, high);
        earliest(Condition::AtMost, low);
        break;
    }
    if (!offset)
        return std::nullopt;
    const Graph::GraphTime armed = window.mBegin + *offset;
    // Arming after the window does not count; FindTrigger then leaves the state unarmed, and a
    // later call searches again.
    if (armed > window.mEnd)
        return std::nullopt;
    return armed;
}

std::optional<Graph::GraphTime> SimulatorSignalCsvRepeating::FindTrigger(const TriggerConfiguration& trigger,
                                                                         const AnalogChannelConfiguration& channel,
                                                                         const Graph::GraphInterval& window,
                                                                         SimulatorSignalTriggerState& state)
{
    if (mSampleTimes.empty())
        return std::nullopt;
    Graph::GraphInterval searched = window;
    // An unarmed search must first find the arming time and looks for the trigger only from there
    // on, so that noise smaller than the hysteresis does not fire again.
    if (!state.mArmed)
    {
        const auto armed = FindHysteresisArming(trigger, channel, window);
        if (!armed)
            return std::nullopt;
        state.mArmed = true;
        searched.mBegin = *armed;
    }

    const double phase = PhaseOf(searched.mBegin);
    const float v = VoltageAtPhase(phase);
    const size_t q = NextPointAfter(phase);
    const auto threshold = static_cast<float>(trigger.mThreshold);

    // One search, or a search for the opposite side first and then for the crossing.
    auto search = [&](Condition first, std::optional<Condition> then) -> std::optional<Crossing> {
        auto found = FindPoint(q, first, threshold);
        if (!found || !then)
            return found;
        auto second = FindPoint(found->mPoint, *then, threshold);
        // A wrap in either step puts the crossing in the next period. Both cannot wrap: if the
        // first step finds nothing from `q` to the end, those points all lie on the side that the
        // second step looks for.
        if (second)
            second->mWrapped = second->mWrapped || found->mWrapped;
        return second;
    };
    std::optional<Crossing> crossing;
    switch (GetTriggerDirection(trigger))
    {
    // From above the threshold, the signal has to come down before it can rise through it. With
    // points (0 s, 0 V), (1 s, 2 V), (2 s, 0 V) and threshold 1, phase 0.25 needs one search and
    // gives offset 0.25; phase 0.75 finds point 2, then point 1 wrapped, and gives 2 - 0.75 + 0.5
    // = 1.75.
    case EdgeType::Rising:
        crossing =
            threshold >= v ? search(Condition::AtLeast, std::nullopt) : search(Condition::AtMost, Condition::AtLeast);
        break;
    case EdgeType::Falling:
        crossing =
            threshold <= v ? search(Condition::AtMost, std::nullopt) : search(Condition::AtLeast, Condition::AtMost);
        break;
    default:
        // One search is enough, because the first point on the other side is a crossing whatever
        // its direction. A signal exactly at the threshold is treated as lying above it.
        crossing = threshold > v ? search(Condition::AtLeast, std::nullopt) : search(Condition::AtMost, std::nullopt);
        break;
    }
    if (!crossing)
        return std::nullopt;
    const Graph::GraphTime triggerTime = searched.mBegin + CrossingOffset(*crossing, threshold, phase);
    // The state stays armed here, so the next window can look for the crossing straight away.
    if (triggerTime > searched.mEnd)
        return std::nullopt;
    // Prepares the next call: the trigger is armed again only if the signal reaches the arming
    // level between this trigger and the end of the window.
    state.mArmed = FindHysteresisArming(trigger, channel, {triggerTime, searched.mEnd}).has_value();
    return triggerTime;
}

std::shared_ptr<Graph::AnalogData> SimulatorSignalCsvRepeating::GenerateSamples(
    double sampleRate, const Graph::LinearTransform& adcToVolts, const Graph::GraphTime& start, int64_t count)
{
    if (count < 1 || mSampleTimes.empty())
        return std::make_shared<Graph::AnalogData>();
    ZELKOR_ASSERT(sampleRate > 0.0, "sample rate > 0");

    // Times below 2^24 s keep the period below 2^64 ticks. A step is taken modulo the period
    // (exact in double: both are whole numbers), so that neither it nor the position plus it
    // leaves 64 bits however low the rate.
    const auto period = static_cast<uint64_t>(mPeriod * kTicksPerSecond);
    // At 0.4 Hz with a period of 1 s, a step is 2.5 periods, of which 2^39 ticks remain. The
    // period is at least one tick, since the smallest accepted last time, 1e-12 s, is about 1.0995
    // ticks.
    const auto step =
        static_cast<uint64_t>(std::fmod(std::floor(kTicksPerSecond / sampleRate), static_cast<double>(period)));
    // Truncation can bring a phase just below the period up to the same tick count, and the
    // remainder turns that into 0.
    uint64_t position = static_cast<uint64_t>(PhaseOf(start) * kTicksPerSecond) % period;
    // Entries to jump ahead in one go when the samples are far apart compared with the points.
    const uint64_t jump = mMeanTickSpacing > 0 ? step / mMeanTickSpacing : 0;
    const size_t size = mTickTimes.size();

    auto samples = std::make_shared<Graph::AnalogData::Samples>(static_cast<size_t>(count));
    size_t entry = 1;
    for (int64_t i = 0; i < count; ++i)
    {
        // Ends inside the table, because the last entry equals the period and the position stays
        // below it.
        while (mTickTimes[entry] < position)
        {
            if (jump <= 1)
            {
                ++entry;
                continue;
            }
            // Jump a sample's worth of entries while still before the position; once past
            // it, the entry lies in the last jump: search it by halves.
            const size_t ahead = std::min(entry + jump, size - 1);
            if (mTickTimes[ahead] < position)
            {
                entry = ahead + 1;
                continue;
            }
            // The current entry lies before the position and `ahead` does not, so only the entries
            // after the one, up to and including the other, are searched. For a jump of 50 that
            // takes about 6 comparisons instead of up to 50.
            entry = static_cast<size_t>(std::lower_bound(mTickTimes.begin() + static_cast<std::ptrdiff_t>(entry) + 1,
                                                         mTickTimes.begin() + static_cast<std::ptrdiff_t>(ahead) + 1,
                                                         position) -
                                        mTickTimes.begin());
        }
        const uint64_t t0 = mTickTimes[entry - 1];
        const uint64_t t1 = mTickTimes[entry];
        const float v0 = mTickVoltages[entry - 1];
        const float v1 = mTickVoltages[entry];
        // Equal ticks get here only at the start of the table, for example with points at 0 and
        // 0.5e-12 s, which both truncate to tick 0. Taking the later voltage avoids a division by
        // zero.
        const double volts = t1 == t0 ? v1
                                      : v0 + (static_cast<double>(v1) - v0) *
                                                 (static_cast<double>(position - t0) * kSecondsPerTick) /
                                                 (static_cast<double>(t1 - t0) * kSecondsPerTick);
        (*samples)[static_cast<size_t>(i)] = VoltsToCode(volts, adcToVolts);

        // Compares with the distance left instead of adding first, since the sum could exceed 64
        // bits.
        if (step < period - position)
        {
            position += step;
        }
        else
        {
            // With period 100, position 90 and step 25 the new position is 25 - 10 = 15. The step
            // is below the period, so one wrap is enough, and the entry search restarts because
            // the position has moved back.
            position = step - (period - position);
            entry = 1;
        }
    }
    return std::make_shared<Graph::AnalogData>(std::move(samples));
}

}  // namespace Zelkor
