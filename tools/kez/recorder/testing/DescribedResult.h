#pragma once
// A record-data result in one line, for a test's failure message: success, recorded seconds, the
// errors' messages and the notes.

#include "kez/recorder/RecordDataResult.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace Zelkor::Testing {

inline std::string Described(const RecordDataResult& result)
{
    std::vector<std::string> errors;
    for (const RecordDataError& error : result.mErrors)
        errors.push_back(error.mMessage);
    return fmt::format("successful {}, {} s, errors [{}], notes [{}]", result.mSuccessful, result.mRecordedDurationSec,
                       fmt::join(errors, " | "), fmt::join(result.mNotes, " | "));
}

}  // namespace Zelkor::Testing
