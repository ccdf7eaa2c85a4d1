#pragma once
// A LogCapture that also sees the `cli` and `cli.result` loggers, which print only on the
// bare console sink in the program.

#include "zelkor_base/Logging.h"
#include "zelkor_base/testing/LogCapture.h"

#include <algorithm>

namespace Zelkor::Testing {

class CliLogCapture : public LogCapture
{
public:
    CliLogCapture()
    {
        for (auto* logger : {&Loggers::cli, &Loggers::cli__result})
        {
            auto& sinks = (*logger)->sinks();
            if (Loggers::callback_sink && std::find(sinks.begin(), sinks.end(), Loggers::callback_sink) == sinks.end())
                sinks.push_back(Loggers::callback_sink);
        }
    }
};

}  // namespace Zelkor::Testing
