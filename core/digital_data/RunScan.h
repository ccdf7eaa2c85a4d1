#pragma once
// One pass over run bytes from outside (see digital/Rle.h for the form): whether they are
// sound and how many samples they hold. It answers exactly as Digital::FindRleProblem does
// (sound when that finds no problem) but reads a string of one-byte runs, the common case of
// a busy channel, a whole stretch at a time, and counts the samples in the same pass, so a
// caller that needs both reads the bytes once. For the words of a problem, ask
// FindRleProblem: it is not kept here, as the sound case must stay cheap.

#include "digital/Rle.h"

#include <cstdint>

namespace Zelkor::Graph {

struct RunScan
{
    bool mSound = true;
    bool mLiterals = false;     // a literal byte was met (only where they are allowed)
    std::int64_t mSamples = 0;  // all the samples, a literal counting seven; 0 when not sound
};

RunScan ScanRuns(Digital::RleBytes bytes, Digital::LiteralBytes literals = Digital::LiteralBytes::Refused);

}  // namespace Zelkor::Graph
