#pragma once
// A recording held against the model: where it differs, one line each, "what: how" (the part
// before the colon names the kind of disagreement, so that runs of many plans can be counted
// by kind). Nothing when the recording matches the model under one of its readings and every
// promise that holds of every recording holds (every file the same span, the files as the
// account says, a channel that writes nothing named and counted as no time held), and, after
// every message, the session's storage held what the model says the result may still need and
// nothing wholly before what the model holds (CaptureModel::Holding).
//
//     for (const std::string& line : Disagreements(plan, RecordPlan(plan))) ...

#include "kez/recorder/testing/CaptureModel.h"
#include "kez/recorder/testing/ModelledSession.h"

#include <string>
#include <vector>

namespace Zelkor::Testing::CaptureModel {

std::vector<std::string> Disagreements(const Plan& plan, const Observed& observed);

// The kind of a disagreement: its text before the colon.
std::string KindOf(const std::string& disagreement);

}  // namespace Zelkor::Testing::CaptureModel
