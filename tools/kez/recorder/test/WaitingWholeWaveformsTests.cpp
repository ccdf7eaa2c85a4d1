// A triggered capture's analog channel holds its whole waveforms back until their triggers are
// decided, fed batch by batch as the processing thread feeds it: each batch's messages through
// ProcessData, then one Settle, all with the batch's verdict.
#include "kez/recorder/DataRecorderChannels.h"
#include "kez/recorder/testing/SessionMessages.h"
#include "kez/recorder/testing/StartedSession.h"
#include "kez/recorder/testing/TriggerTimes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace Zelkor::Testing::WaitingWholeWaveforms {
namespace {

using Graph::GraphInterval;

class WaitingWholeWaveforms : public testing::Test
{
protected:
    WaitingWholeWaveforms()
    {
        mAnalog.mSettings = AnalogChannel{0, 0.0, 10.0, ProbeAttenuation::Probe1x};
        mAnalog.mWholeWaveformsOnly = true;
    }

    // Waveforms `ids` (trigger k at TriggerStart(k)), one message each, then the batch's Settle:
    // the triggers up to `decidedUpTo` are decided, those of `lost` were found lost.
    void Batch(const std::vector<uint64_t>& ids, std::optional<uint64_t> decidedUpTo, std::vector<uint64_t> lost = {},
               bool allDecided = false)
    {
        std::vector<GraphInterval> lostSpans;
        for (const uint64_t k : lost)
            lostSpans.push_back(TriggerSpan(k));
        StoreVerdict verdict;
        verdict.mAllDecided = allDecided;
        if (decidedUpTo)
            verdict.mDecidedUpTo = TriggerSpan(*decidedUpTo).mEnd;
        verdict.mLost = &lostSpans;
        for (const uint64_t k : ids)
            EXPECT_EQ(mAnalog.ProcessData(*WaveformChunks(0, k, TriggerStart(k)), verdict), 0u);
        mAnalog.Settle(verdict);
    }

    std::vector<uint64_t> Stored() { return StoredWaveformIds(*mAnalog.mCollection); }

    AnalogRecorder mAnalog;
};

// Lost triggers interleaved with the waiting ones go wherever they wait: at the front, behind
// waveforms still undecided, and as they complete; the decided ones are stored in time order,
// and one lost in an earlier batch does not come back when a later batch decides it.
TEST_F(WaitingWholeWaveforms, LostOnesGoWhereverTheyWaitAndDecidedOnesAreStoredInOrder)
{
    Batch({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt);
    EXPECT_TRUE(Stored().empty());
    // Trigger 0 was never held, 12 completes within the batch; 1 to 4 are decided.
    Batch({11, 12}, 4, {0, 2, 5, 6, 9, 12});
    EXPECT_EQ(Stored(), (std::vector<uint64_t>{1, 3, 4}));
    // No lost trigger named any more: 5, 6 and 9 stay gone.
    Batch({13}, 10);
    EXPECT_EQ(Stored(), (std::vector<uint64_t>{1, 3, 4, 7, 8, 10}));
    // Lost at the front and at the back in one batch, the rest decided as the intake stops.
    Batch({14, 15}, std::nullopt, {11, 15}, true);
    EXPECT_EQ(Stored(), (std::vector<uint64_t>{1, 3, 4, 7, 8, 10, 13, 14}));
    EXPECT_EQ(mAnalog.IncompleteWaveforms(), 0u);
}

}  // namespace
}  // namespace Zelkor::Testing::WaitingWholeWaveforms
