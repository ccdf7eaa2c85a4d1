#include "kez_device/emulated/EmulatedLevelRuns.h"

namespace Zelkor {

void AppendLevel(EmulatedLevelPieces& pieces, bool level, uint64_t count)
{
    if (!pieces.empty() && pieces.back().first == level)
        pieces.back().second += count;
    else
        pieces.push_back({level, count});
}

EmulatedDigitalSignal PeriodicSignal(EmulatedLevelPieces pieces, uint64_t& origin)
{
    origin = 0;
    if (pieces.size() > 1 && pieces.front().first == pieces.back().first)
    {
        origin = pieces.front().second;
        pieces.back().second += pieces.front().second;
        pieces.erase(pieces.begin());
    }
    EmulatedDigitalSignal signal;
    signal.initialLevel = pieces.front().first;
    for (const auto& piece : pieces)
        signal.runs.push_back(piece.second);
    return signal;
}

EmulatedDigitalSignal GlitchFiltered(const EmulatedDigitalSignal& input, uint64_t minimumPulseSamples, uint64_t& origin)
{
    origin = 0;
    if (minimumPulseSamples <= 1)
        return input;
    // The output follows a run that lasts long enough and holds its level through shorter
    // ones. At the period's start it holds the level of the period's last long run.
    bool output = input.initialLevel;
    bool level = input.initialLevel;
    for (const uint64_t run : input.runs)
    {
        if (run >= minimumPulseSamples)
            output = level;
        level = !level;
    }
    EmulatedLevelPieces pieces;
    level = input.initialLevel;
    for (const uint64_t run : input.runs)
    {
        if (run >= minimumPulseSamples)
            output = level;
        AppendLevel(pieces, output, run);
        level = !level;
    }
    return PeriodicSignal(std::move(pieces), origin);
}

}  // namespace Zelkor
