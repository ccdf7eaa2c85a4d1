#pragma once
// Which streams a capture no longer waits for once what it holds is past its lag budget, decided
// in one place: pure values and functions, no lock, no collection, no thread. The session gathers
// what its storage last said it held and how far behind each stream it may wait for lies, asks,
// and stops waiting for the streams chosen (StreamLag::StopWaitingFor), with a note.
//
//     LagBudgetInputs inputs{heldBytes, measuredAt, planGeneration, budget, lag.Floor(), {}};
//     for (each stream that may hold the capture back)
//         inputs.mCandidates.push_back({index, lag.Delivered(index) && !lag.Stopped(index),
//                                       lag.Behind(index)});
//     if (const std::optional<LagBudgetChoice> choice = StreamsPastTheBudget(inputs)) ...
//
// Nothing is chosen unless what is held is past the budget (strictly: a budget of 0 lets go of
// every stream past the floor as soon as anything is held) and a stream still waited for lies
// more than the floor of the lag allowance behind the newest data. Then the streams still waited
// for that lie furthest behind go, with those at least half as far behind: all chosen at once,
// since letting one go narrows the allowance the others would be judged by. A measure of what is
// held taken under an older plan decides nothing: that plan held what the streams let go since
// no longer holds.

#include "graph_time/GraphInterval.h"
#include "graph_time/GraphTime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Zelkor {

// A stream that may hold the capture back.
struct LagCandidate
{
    size_t mStream = 0;           // its index in the lag
    bool mWaitedFor = false;      // it delivered and has not stopped (nor been let go)
    double mBehindSeconds = 0.0;  // how far its end lies behind the newest data
};

struct LagBudgetInputs
{
    // What the storage held, and the plan generation it held it under; against the generation
    // of the plan now.
    uint64_t mHeldBytes = 0;
    uint64_t mMeasuredAtGeneration = 0;
    uint64_t mCurrentGeneration = 0;
    uint64_t mBudgetBytes = 0;
    double mFloorSeconds = 0.0;  // the floor of the lag allowance
    std::vector<LagCandidate> mCandidates;
};

struct LagBudgetChoice
{
    std::vector<size_t> mStreams;   // their indices in the lag, in the candidates' order
    double mFurthestSeconds = 0.0;  // how far behind the furthest of them lay
};

// The streams no longer to wait for; nothing while the budget holds, the measure is stale, or no
// stream waited for lies more than the floor behind.
std::optional<LagBudgetChoice> StreamsPastTheBudget(const LagBudgetInputs& inputs);

// What a second of a capture's data costs to hold: the bytes held over the time the plan holds,
// from `from` to the newest data (`reach`) and, of a timed capture's held stretch, what lies
// before `from` (the time between them is let go). Nothing without `from`, or where that time
// is not positive.
std::optional<double> BytesPerSecondHeld(uint64_t heldBytes, Graph::GraphTime reach,
                                         const std::optional<Graph::GraphTime>& from,
                                         const std::optional<Graph::GraphInterval>& heldStretch = std::nullopt);

}  // namespace Zelkor
