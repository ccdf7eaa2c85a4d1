// What a triggered capture let go, counted for the notes: by list and why; while a digital channel
// is silent, kept one by one only within the lag and counted once every digital channel has data
// (those before it as having begun before it), or, when one never delivers, all as let go.
#include "kez/recorder/LetGoAccount.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor::Testing::LetGoAccountTests {
namespace {

using Graph::GraphTime;

// Trigger k let go, held by both lists, for `why`, digital channel 0 lacking.
Trigger LetGo(uint64_t k, LostBecause why)
{
    Trigger trigger{TriggerSpan(k), TriggerFate::Lost, 3};
    trigger.mWhy = why;
    trigger.mDigitalLacking = 1;
    return trigger;
}

const std::vector<std::string> kDigitalNames{"LA 0.0"};

TEST(LetGoAccount, CountsEachListByWhyAndWhatBeganBeforeTheDigitalData)
{
    constexpr double kLag = 0.01;  // ten triggers
    struct Case
    {
        const char* mName;
        std::optional<uint64_t> mDataFrom;  // the trigger where LA 0.0's data begins (after 100 let go)
        bool mFinished;                     // the intake stopped
        uint64_t mCounted;                  // let go, counted in the notes
        uint64_t mBeganBefore;
    };
    const Case cases[] = {
        {"a cable that never delivers: every one counts once the intake stops", std::nullopt, true, 100, 0},
        {"while it is silent nothing counts yet", std::nullopt, false, 0, 0},
        {"a cable whose data begins after all of them", 100, false, 0, 100},
        {"a cable whose data begins within the lag of the newest", 95, false, 5, 95},
        {"a cable whose data begins before all of them", 0, false, 100, 0},
        // Where among those counted apart it begins is not known: they count as before it.
        {"a cable whose data begins among the older ones", 50, false, 11, 89},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        LetGoAccount account(2);
        for (uint64_t k = 0; k < 100; ++k)
        {
            account.Add(LetGo(k, LostBecause::DigitalSilent));
            account.Settle(std::nullopt, false, TriggerSpan(k).mEnd, kLag);
            // Only the triggers within the lag of the newest data are held one by one.
            ASSERT_LE(account.HeldOneByOne(), 11u) << k;
        }
        if (c.mDataFrom)
            account.Settle(TriggerStart(*c.mDataFrom), true, TriggerSpan(100).mEnd, kLag);
        if (c.mFinished)
            account.Finish();
        for (size_t list = 0; list < 2; ++list)
        {
            EXPECT_EQ(account.BeganBefore(list), c.mBeganBefore) << list;
            const std::vector<std::string> notes = account.Notes(list, "analog", kDigitalNames);
            if (c.mCounted == 0)
            {
                EXPECT_TRUE(notes.empty()) << fmt::format("{}", fmt::join(notes, "\n"));
                continue;
            }
            EXPECT_EQ(notes, std::vector<std::string>{fmt::format(
                                 "analog: {} whole waveforms were let go as the capture went on, since LA 0.0 had "
                                 "not delivered any data by then",
                                 c.mCounted)});
        }
    }
}

TEST(LetGoAccount, NamesEveryWhyOnceWithItsCount)
{
    LetGoAccount account(2);
    account.Settle(TriggerStart(0), true, TriggerSpan(0).mEnd, 0.0);
    const LostBecause whys[] = {LostBecause::AnalogLacked,    LostBecause::AnalogSilent,   LostBecause::DigitalLacked,
                                LostBecause::DigitalStopped,  LostBecause::IntakeStopped,  LostBecause::DigitalLacked,
                                LostBecause::DigitalBrokeOff, LostBecause::DigitalBrokeOff};
    uint64_t k = 0;
    for (const LostBecause why : whys)
        account.Add(LetGo(k++, why));
    // One held by list 1 alone.
    Trigger alone = LetGo(k, LostBecause::AnalogLacked);
    alone.mHeldBy = 2;
    account.Add(alone);
    EXPECT_EQ(account.Notes(0, "analog channel 0", kDigitalNames),
              (std::vector<std::string>{
                  "analog channel 0: 1 whole waveform was let go as the capture went on, since another analog "
                  "channel did not hold their triggers whole",
                  "analog channel 0: 1 whole waveform was let go as the capture went on, since an analog channel "
                  "had not delivered any data by then",
                  "analog channel 0: 2 whole waveforms were let go as the capture went on, since the data of LA 0.0 "
                  "did not reach them in time",
                  "analog channel 0: 1 whole waveform was let go as the capture went on, since the data of LA 0.0 "
                  "stopped after it, before the capture could complete",
                  "analog channel 0: 2 whole waveforms were let go as the capture went on, since the data of LA 0.0 "
                  "broke off after them, before the capture could complete",
                  "analog channel 0: 1 whole waveform was let go as the capture went on, since the capture ended "
                  "before every channel held them",
              }));
    EXPECT_EQ(account.Notes(1, "analog channel 1", kDigitalNames).front(),
              "analog channel 1: 2 whole waveforms were let go as the capture went on, since another analog channel "
              "did not hold their triggers whole");
}

}  // namespace
}  // namespace Zelkor::Testing::LetGoAccountTests
