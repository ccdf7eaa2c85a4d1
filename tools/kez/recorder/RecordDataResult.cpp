/*
 * Builds the result of a recording and turns it to and from JSON. One Serialize function per
 * struct handles both directions, with SerializeData deciding which, so keys cannot drift apart
 * between writing and reading. The error builders pair a type with its message, and the duration
 * is cleaned separately, before it is stored.
 */
#include "kez/recorder/RecordDataResult.h"

#include "zelkor_base/Serialization.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace Zelkor {

void RecordDataError::Serialize(RecordDataError& error, SerializeData& data)
{
    SerializeByPointer(error.mType, "/type", data);
    SerializeByPointer(error.mMessage, "/message", data);
}

void RecordDataResult::Serialize(RecordDataResult& result, SerializeData& data)
{
    SerializeByPointer(result.mRecordedDurationSec, "/recordedDurationSec", data);
    SerializeByPointer(result.mSuccessful, "/successful", data);
    SerializeByPointer(result.mErrors, "/errors", data);
    SerializeByPointer(result.mExportedFiles, "/exportedFiles", data);
    // When loading, this stays empty if the key is absent, and the result's earlier notes are then
    // replaced by an empty list.
    std::optional<std::vector<std::string>> notes;
    if (data.IsSave() && !result.mNotes.empty())
        notes = result.mNotes;
    SerializeByPointer(notes, "/notes", data);
    if (!data.IsSave())
        result.mNotes = notes.value_or(std::vector<std::string>());
}

double ResultDurationSec(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 1e-10)
        return 0.0;
    // GraphTime::kToleranceSeconds: times closer than a femtosecond are one time.
    constexpr double kFemtosecondsPerSecond = 1e15;
    // For example, 0.0499999999999999 s becomes 49.9999999999999 fs, rounds to 50 and comes back
    // as 0.05.
    const double atFemtosecond = std::round(seconds * kFemtosecondsPerSecond) / kFemtosecondsPerSecond;
    // Decimal rounding to 15 significant digits, then the double nearest to that decimal.
    char text[32];
    // No terminating NUL is written, so written.out marks the end for the parse; 15 digits with
    // point and exponent fit in 32 characters.
    const auto written = fmt::format_to_n(text, sizeof(text), "{:.15g}", atFemtosecond);
    double rounded = seconds;
    // A failed parse leaves the unrounded seconds in place.
    std::from_chars(text, written.out, rounded);
    return rounded;
}

RecordDataError MissingInstrumentError(uint8_t instrumentIndex)
{
    if (instrumentIndex == 0)
        return {RecordDataErrorType::MissingInstrumentError, "Oscilloscope missing."};
    // Index 0 has already returned, so the subtraction cannot go negative: index 3 names port 2.
    return {RecordDataErrorType::MissingInstrumentError,
            fmt::format("Logic analyzer probe missing from port {}.", instrumentIndex - 1)};
}

RecordDataError TimedOutError()
{
    return {RecordDataErrorType::DataCollectionTimedOutError, "Failed to complete recording before timeout."};
}

RecordDataError DeviceFailedError(std::string_view text)
{
    return {RecordDataErrorType::UnknownError,
            fmt::format("Device error: {}", text.empty() ? "the instrument entered its error state" : text)};
}

}  // namespace Zelkor
