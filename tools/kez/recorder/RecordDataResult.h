#pragma once
// The answer of the record-data command, as JSON: how long the recording that every
// channel covers is, whether it succeeded, the typed errors that made it fail, the files
// exported, and notes on what was exported without data.
//
//     {"recordedDurationSec":1.5,"successful":true,"errors":[],"exportedFiles":["/out/digital.csv"]}
//
// "errors" and "exportedFiles" are always written, empty or not; "notes" (an array of
// texts) only when there is one. Reading takes the same keys, every one of the four
// required, "notes" optional.

#include "zelkor_base/Enum.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Zelkor {

class SerializeData;

ZELKOR_ENUM_TYPED(RecordDataErrorType, int32_t, MissingInstrumentError, DataCollectionTimedOutError, UnknownError)

struct RecordDataError
{
    RecordDataErrorType mType = RecordDataErrorType::MissingInstrumentError;
    std::string mMessage;

    bool operator==(const RecordDataError&) const = default;
    // "/type" (the enumerator's name), then "/message".
    static void Serialize(RecordDataError& error, SerializeData& data);
};

struct RecordDataResult
{
    double mRecordedDurationSec = 0.0;
    bool mSuccessful = false;
    std::vector<RecordDataError> mErrors;
    std::vector<std::filesystem::path> mExportedFiles;
    // Channels exported without data and the like; left out of the JSON when empty.
    std::vector<std::string> mNotes;

    bool operator==(const RecordDataResult&) const = default;
    static void Serialize(RecordDataResult& result, SerializeData& data);
};

// The duration written for a recorded interval of `seconds`: below 1e-10 (negative
// included), and anything that is not a finite number, it is 0. Otherwise it is given in whole
// femtoseconds, the finest difference the time axis tells apart (GraphTime's tolerance), and to
// at most 15 significant digits, all that a double holds in decimal: the interval's ends are
// sums of sample periods, whose rounding residue is no part of the length (50 ms of samples
// reads 0.05, not 0.0499999999999999).
double ResultDurationSec(double seconds);

// The error of an instrument that was not ready in time: instrument 0 is the oscilloscope
// ("Oscilloscope missing."), instrument p + 1 the logic-analyzer probe on port p
// ("Logic analyzer probe missing from port {}.").
RecordDataError MissingInstrumentError(uint8_t instrumentIndex);
// "Failed to complete recording before timeout."
RecordDataError TimedOutError();
// The instrument's own error, as its error state gives it: an UnknownError "Device error: {}".
RecordDataError DeviceFailedError(std::string_view text);

}  // namespace Zelkor
