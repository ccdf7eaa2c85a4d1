#pragma once
// What a triggered capture let go as it went on, counted for the result's notes: each analog
// channel's whole waveforms of the triggers the ledger found Lost, by why. Only those from where
// every digital channel has data count (a waveform before it never could be kept). While a
// digital channel has delivered nothing, where that is waits for its first data, and so do the
// triggers let go meanwhile; of them only those within the lag allowance of the newest data are
// kept one by one (an older one lies before any data such a channel can still bring), the rest
// as counts. Once every digital channel has data, those that began before it are counted apart
// (BeganBefore), with the older ones unless the data began before all of them.
//
//     LetGoAccount account(analogLists);
//     for (const Trigger& t : ledger.Update(...)) if (t.mFate == TriggerFate::Lost) account.Add(t);
//     account.Settle(ledger.From(), allDigitalDelivered, ledger.Reach(), ledger.LagAllowance());
//     ... once the intake stopped: account.Finish(); account.Notes(...)
//
// Not thread-safe: the session's mutex guards it, until the intake has stopped.

#include "kez/recorder/TriggerRule.h"

#include "graph_time/GraphTime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Zelkor {

class LetGoAccount
{
public:
    explicit LetGoAccount(size_t lists);

    // A trigger the ledger let go (Lost) as the capture went on.
    void Add(const Trigger& trigger);
    // After each update: where every digital channel that delivered has data, whether all of them
    // did, the newest data of any stream, and how far behind it a stream may still deliver.
    void Settle(const std::optional<Graph::GraphTime>& from, bool allDelivered,
                const std::optional<Graph::GraphTime>& reach, double lagSeconds);
    // Once the intake has stopped: a channel that has delivered nothing by now never will, so what
    // waited for it counts.
    void Finish();

    // List `list`'s whole waveforms let go while a digital channel had delivered nothing that
    // began before every digital channel had data (they could never count).
    uint64_t BeganBefore(size_t list) const { return mBeganBefore.at(list); }
    // List `list`'s whole waveforms let go so far: those counted, and those whose count waits for
    // where every digital channel has data (some of them may then count as BeganBefore).
    uint64_t SoFar(size_t list) const;
    // The triggers let go while a digital channel is silent that are kept one by one.
    size_t HeldOneByOne() const { return mWaiting.size(); }
    // List `list`'s notes, one per why: "{analogName}: {n} whole waveform(s) was/were let go as
    // the capture went on, since ..."; `digitalNames` by digital channel.
    std::vector<std::string> Notes(size_t list, const std::string& analogName,
                                   const std::vector<std::string>& digitalNames) const;

private:
    static constexpr size_t kWhys = EnumCount<LostBecause>();
    using Counts = std::array<uint64_t, kWhys>;
    void Count(const Trigger& trigger, std::vector<Counts>& counts, std::array<uint64_t, kWhys>& digital);

    bool mAllDelivered = false;
    std::vector<Counts> mCounts;             // by list
    std::vector<uint64_t> mBeganBefore;      // by list
    std::array<uint64_t, kWhys> mDigital{};  // by why: the digital channels that held them up
    // Waiting for where every digital channel has data: the recent triggers, and the older ones
    // counted.
    std::vector<Trigger> mWaiting;
    std::vector<Counts> mWaitingCounts;
    std::array<uint64_t, kWhys> mWaitingDigital{};
    std::optional<Graph::GraphTime> mWaitingCountedFrom;  // the earliest begin among them
};

}  // namespace Zelkor
