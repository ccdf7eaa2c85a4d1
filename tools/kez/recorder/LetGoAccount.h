#pragma once
// What a triggered capture let go as it went on, counted for the result's notes: each analog
// channel's whole waveforms of the triggers the ledger found Lost, by why. Only those from where
// every digital channel has data count (a waveform before it never could be kept). While a
// digital channel has delivered nothing, where that is waits for its first data, and so do the
// triggers let go meanwhile; of them only those of the last `lagSeconds` are kept one by one
// (an older one lies before any data such a channel can still bring), the rest as counts.
//
//     LetGoAccount account(analogLists, lagSeconds);
//     for (const Trigger& t : ledger.Update(...)) if (t.mFate == TriggerFate::Lost) account.Add(t);
//     account.Settle(ledger.From(), allDigitalDelivered, ledger.Reach());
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
    LetGoAccount(size_t lists, double lagSeconds);

    // A trigger the ledger let go (Lost) as the capture went on.
    void Add(const Trigger& trigger);
    // After each update: where every digital channel that delivered has data, whether all of them
    // did, and the newest data of any stream.
    void Settle(const std::optional<Graph::GraphTime>& from, bool allDelivered,
                const std::optional<Graph::GraphTime>& reach);
    // Once the intake has stopped: a channel that has delivered nothing by now never will, so what
    // waited for it counts.
    void Finish();

    // List `list`'s notes, one per why: "{analogName}: {n} whole waveform(s) was/were let go as
    // the capture went on, since ..."; `digitalNames` by digital channel.
    std::vector<std::string> Notes(size_t list, const std::string& analogName,
                                   const std::vector<std::string>& digitalNames) const;

private:
    static constexpr size_t kWhys = EnumCount<LostBecause>();
    using Counts = std::array<uint64_t, kWhys>;
    void Count(const Trigger& trigger, std::vector<Counts>& counts, std::array<uint64_t, kWhys>& digital);

    double mLagSeconds;
    bool mAllDelivered = false;
    std::vector<Counts> mCounts;             // by list
    std::array<uint64_t, kWhys> mDigital{};  // by why: the digital channels that held them up
    // Waiting for where every digital channel has data: the recent triggers, and the older ones
    // counted.
    std::vector<Trigger> mWaiting;
    std::vector<Counts> mWaitingCounts;
    std::array<uint64_t, kWhys> mWaitingDigital{};
};

}  // namespace Zelkor
