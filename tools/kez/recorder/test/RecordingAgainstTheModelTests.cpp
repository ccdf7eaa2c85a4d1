// The session fed by hand through random plans and held against the model of what the README
// promises a recording writes (CaptureModel.h). A fixed set of seeds runs every time; more
// run from the environment:
//
//     ZELKOR_MODEL_PLANS=5000 ZELKOR_MODEL_SEED=100000 kez_recorder_tests --gtest_filter='RecordingAgainstTheModel.*'
//     ZELKOR_MODEL_KIND=triggered ...   (only the triggered plans among them)
//     ZELKOR_MODEL_RESTARTS=back-over ...   (streams may also restart back over what they sent)
//
// A plan that disagrees prints its seed and the plan in words; once its fault is mended, it
// becomes a row of the mended seeds below.
#include "kez/recorder/testing/CaptureModel.h"
#include "kez/recorder/testing/CapturePlans.h"
#include "kez/recorder/testing/ModelComparison.h"
#include "kez/recorder/testing/ModelledSession.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Zelkor::Testing::CaptureModel {
namespace {

// The seeds that run every time: 1 to kFixedSeeds, and the mended ones below. Under the
// sanitizers a plan takes eight (ThreadSanitizer) to twenty (AddressSanitizer) times as long:
// the first sixty, with the mended ones, still drive the session and its processing thread
// through every kind of plan, and the plain build runs all two hundred.
#if defined(ZELKOR_SANITIZED)
constexpr uint64_t kFixedSeeds = 60;
#else
constexpr uint64_t kFixedSeeds = 200;
#endif

// Seeds an earlier recorder got wrong, each a fault since mended: they run every time, as they
// were drawn before the oscilloscope could come late or a stream restart in place.
const std::map<uint64_t, const char*> kMended = {
    {10162, "timed: a cable that broke off before the capture and lags cut the stretch kept short"},
    {11555, "timed: judged complete beside a cable whose first data came late, then wrote less"},
    {12046, "timed, beside a late cable far behind: wrote more than the capture may hold while it waits"},
    {12477, "timed: the trim threw on a restart after the stretch kept"},
    {12812, "timed, beside a silent channel and a cable far behind: the analog channels wrote nothing"},
    {12900, "timed: a late channel beside a cable far behind kept it from ever completing"},
    {14195, "timed: a channel that wrote nothing was not named in the notes"},
    {10362, "timed, beside a silent channel and a cable far behind: nothing was written"},
    {13434, "timed: a cable between two packets was taken for one that ended before the first waveform, and the "
            "stretch the channels held together was let go"},
    {13964, "timed: a cable whose data ended before the first waveform wrote its own data, and the analog channels "
            "nothing"},
    {14654, "timed, beside a cable behind: the stretch a gap ended before the cable reached it was lost"},
    {12150, "timed: waveforms that came while a digital channel was broken off were not taken in, though its "
            "restart covered them"},
    {31526, "timed: the waveforms that came before a restart's packet were not taken in, so the stretch began late"},
    {20696, "timed: the waveforms of a break-off's restart were not taken in, and an earlier, shorter stretch was "
            "written"},
    {13544, "timed, beside a cable that starts late and lags: the stretch that a gap ended before the cable reached "
            "it was lost, and nothing was written"},
    {22496, "timed, beside a derived channel that starts late: stretches shorter than the duration within the lag "
            "before the newest data were let go before its first data chose among them"},
    {31892, "timed, beside a late cable far behind: the stretch held with it was let go before it came, and nothing "
            "was written"},
    {20710, "triggered, beside a cable far behind: a trigger an analog channel lacked was counted as held after an "
            "open one, which went too early"},
    {32476, "triggered, beside a silent cable: the triggers an analog channel lacked, counted as held after the one "
            "the channels that delivered held together, let it go"},
    {22263, "triggered, beside a cable whose first data came before the oscilloscope's and that lags it far: taken "
            "for stopped before it could show its lag, its first triggers were let go"},
    {31355, "triggered, the same beside a cable that stops and a derived channel that breaks off"},
    {64562, "triggered, beside a silent cable: a later trigger an analog channel was about to pass, counted as held "
            "after the one the channels that delivered held together, let it go"},
    {52208, "triggered, beside a derived channel that breaks off and a late cable far behind: the triggers the "
            "derived channel's stream had passed were counted as held after the open ones, which went too early"},
};

// The same for seeds drawn once the oscilloscope could come late, before a stream could restart
// in place.
const std::map<uint64_t, const char*> kMendedWithALateOscilloscope = {
    {101680, "triggered, beside a late cable, an oscilloscope 162 ms behind: its waveforms that began before the "
             "cable's first data and behind what the capture had let go were held as counted, though nothing stored "
             "them"},
    {100370, "triggered, beside a cable that broke off and one far behind that kept delivering: a trigger the "
             "broken-off cable was no longer waited for, beyond the lag the streams showed, was held while the other "
             "was still waited for, and written in place of a later one"},
    {101436, "triggered, beside a cable that stops while it lags and a late cable far behind: a trigger the late "
             "cable, having delivered nothing, was no longer waited for was held while the other was still waited for"},
    {109019, "triggered, beside a cable 119 ms behind that stops: the model took it for stopped once its data "
             "ended more than the lag allowance before the newest, though the newest had not gone on that far since "
             "it last moved on, and let go a trigger the recording rightly held"},
    {112953, "triggered, the same beside a cable 45 ms behind that stops before the oscilloscope's first waveform "
             "and one that breaks off"},
};

// `scopeMayLag` false and Restarts::None: the plan the seed made before the oscilloscope could
// come late and before a stream could restart without skipping anything (RandomScenario).
std::vector<std::string> Check(uint64_t seed, std::string& described, bool scopeMayLag = true,
                               Restarts restarts = Restarts::InPlace)
{
    const Scenario scenario = RandomScenario(seed, scopeMayLag, restarts);
    const Plan plan = PlanOf(scenario);
    described = Describe(scenario) + DescribeDeliveries(plan);
    return Disagreements(plan, RecordPlan(plan));
}

void ExpectAgreement(uint64_t seed, bool scopeMayLag = true, Restarts restarts = Restarts::InPlace)
{
    std::string described;
    const std::vector<std::string> found = Check(seed, described, scopeMayLag, restarts);
    EXPECT_TRUE(found.empty()) << described << "\n  " << fmt::format("{}", fmt::join(found, "\n  "));
}

// A count from the environment; nothing when unset, and a clear failure when it does not read.
std::optional<uint64_t> FromEnvironment(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return std::nullopt;
    uint64_t value = 0;
    const std::string_view view(text);
    const auto [at, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || at != view.data() + view.size() || view.empty())
    {
        ADD_FAILURE() << name << " must be a whole number, not \"" << text << "\"";
        return std::nullopt;
    }
    return value;
}

TEST(RecordingAgainstTheModel, WritesWhatTheModelSaysOnAFixedSetOfPlans)
{
    for (uint64_t seed = 1; seed <= kFixedSeeds; ++seed)
        ExpectAgreement(seed);
    // As they were drawn when their fault was found.
    for (const auto& [seed, fault] : kMended)
    {
        SCOPED_TRACE(fault);
        ExpectAgreement(seed, false, Restarts::None);
    }
    for (const auto& [seed, fault] : kMendedWithALateOscilloscope)
    {
        SCOPED_TRACE(fault);
        ExpectAgreement(seed, true, Restarts::None);
    }
}

// ZELKOR_MODEL_PLANS plans from seed ZELKOR_MODEL_SEED (1 by default) on; with
// ZELKOR_MODEL_KIND set to "timed" or "triggered", only the plans of that kind among them; with
// ZELKOR_MODEL_RESTARTS set to "back-over", plans whose streams may also restart back over what
// they sent (Restarts::InPlaceOrBackOver). Every plan that disagrees is printed, the smallest
// first, then the kinds of disagreement with their seeds.
TEST(RecordingAgainstTheModel, WritesWhatTheModelSaysOnThePlansTheEnvironmentAsksFor)
{
    const std::optional<uint64_t> plans = FromEnvironment("ZELKOR_MODEL_PLANS");
    const uint64_t from = FromEnvironment("ZELKOR_MODEL_SEED").value_or(1);
    if (!plans)
        GTEST_SKIP() << "ZELKOR_MODEL_PLANS is not set";
    const std::string kind = std::getenv("ZELKOR_MODEL_KIND") ? std::getenv("ZELKOR_MODEL_KIND") : "";
    if (kind != "" && kind != "timed" && kind != "triggered")
        FAIL() << "ZELKOR_MODEL_KIND must be \"timed\" or \"triggered\", not \"" << kind << "\"";
    const std::string restartsAsked = std::getenv("ZELKOR_MODEL_RESTARTS") ? std::getenv("ZELKOR_MODEL_RESTARTS") : "";
    if (restartsAsked != "" && restartsAsked != "back-over")
        FAIL() << "ZELKOR_MODEL_RESTARTS must be \"back-over\", not \"" << restartsAsked << "\"";
    const Restarts restarts = restartsAsked == "back-over" ? Restarts::InPlaceOrBackOver : Restarts::InPlace;
    std::map<std::pair<size_t, uint64_t>, std::string> failing;  // by the plan's messages, then seed
    std::map<std::string, std::vector<uint64_t>> byKind;
    uint64_t checked = 0;
    for (uint64_t seed = from; seed < from + *plans; ++seed)
    {
        const Scenario scenario = RandomScenario(seed, true, restarts);
        if (kind != "" && scenario.mDurationUs.has_value() != (kind == "timed"))
            continue;
        ++checked;
        std::string described;
        const std::vector<std::string> found = Check(seed, described, true, restarts);
        if (found.empty())
            continue;
        failing[{PlanOf(scenario).mArrivals.size(), seed}] =
            described + "\n  " + fmt::format("{}", fmt::join(found, "\n  "));
        std::set<std::string> kinds;
        for (const std::string& line : found)
            kinds.insert(KindOf(line));
        for (const std::string& kind : kinds)
            byKind[kind].push_back(seed);
    }
    std::string summary;
    for (const auto& [size, text] : failing)
        summary += "\n" + text;
    for (const auto& [kind, seeds] : byKind)
        summary += fmt::format("\n{}: {} plans, seeds {}", kind, seeds.size(), fmt::join(seeds, " "));
    EXPECT_TRUE(failing.empty()) << failing.size() << " of " << checked << " plans disagree with the model" << summary;
}

}  // namespace
}  // namespace Zelkor::Testing::CaptureModel
