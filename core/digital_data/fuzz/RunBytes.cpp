// Run-length bytes from the device, through the message path (a DigitalSequence and its
// cursors) and into the digital collection (as messages and as raw chunks), with releases
// at either end in between. Nothing here may end the process: bad bytes are refused with
// an exception, and a reader always shows a consistent interval.
//
// Input: a list of steps, each a control byte and then, for a chunk, a length byte and that
// many run bytes. Control bits 0-1: 0 a chunk, 1 a raw chunk, 2 a release before, 3 a
// release after; bit 2: the chunk's initial level; bits 3-4: its kind (0, 1 or 2). A
// release takes its sample number from the next 8 bytes, big-endian (shifted right by the
// control's bits 5-7 so that small numbers are common).
#include "digital_data/DigitalDataCollection2.h"
#include "digital_data/RunScan.h"
#include "zelkor_base/Exceptions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Zelkor::Fuzz {

using namespace Graph;

namespace {

using Digital::BitState;

// Every sample a message shows, through each cursor the sequence offers; the counts agree.
void ExerciseMessage(const DigitalData& message)
{
    const Digital::DigitalSequence& sequence = message.GetSequence();
    std::uint64_t count = 0;
    try
    {
        count = sequence.GetSampleCount();
    }
    catch (const SerializationError&)
    {
        return;  // refused bytes; every later use refuses them the same way
    }
    if (count == 0)
        return;
    const auto last = static_cast<std::int64_t>(count - 1);
    auto reference = sequence.GetSampleReference(0);
    while (reference.NextRun())
    {
    }
    if (reference.RunFirstSample() != static_cast<std::int64_t>(count))
        __builtin_trap();
    auto back = sequence.GetSampleReference(last);
    for (int step = 0; step < 64 && back.PreviousEdge(Digital::SampleReference::kAny); ++step)
    {
    }
    sequence.GetBitState(last / 2);
    // The run-level cursor reads runs only; literal bytes are SampleReference's alone.
    if (Digital::FindRleProblem(sequence.GetRuns()))
        return;
    // The intake's one-pass scan agrees with the check and the count of sound runs.
    const RunScan scan = ScanRuns(sequence.GetRuns());
    if (!scan.mSound || scan.mLiterals || scan.mSamples != static_cast<std::int64_t>(count))
        __builtin_trap();
    const auto run = sequence.GetRleIterator(last);
    if (run.mFirstSample > last || run.mFirstSample + run.mLength <= last)
        __builtin_trap();
}

void Walk(DigitalDataCollection2& collection)
{
    auto reader = collection.GetReader();
    const SampleInterval interval = reader.GetSampleInterval();
    if (interval.mEnd < interval.mBegin)
        __builtin_trap();
    auto it = reader.EdgeBegin();
    const auto end = reader.EdgeEnd();
    std::int64_t previous = it.mRunStart;
    int steps = 0;
    while (it != end && it.Advance() && ++steps < 100000)
    {
        if (it.mRunStart < previous)
            __builtin_trap();
        previous = it.mRunStart;
    }
}

// Samples the runs hold, when they are valid and that fits the sample numbers left; else 1.
std::int64_t RunTotal(const std::vector<std::uint8_t>& bytes)
{
    const Digital::RleBytes runs(bytes.data(), bytes.size());
    if (Digital::FindRleProblem(runs))
        return 1;
    std::int64_t total = 0;
    for (std::uint64_t offset = 0; offset < bytes.size();)
        if (__builtin_add_overflow(total, Digital::DecodeRun(runs, offset), &total))
            return 1;
    return total > (std::int64_t{1} << 62) ? 1 : total;
}

std::int64_t ReadSample(const std::uint8_t*& data, const std::uint8_t* end, unsigned shift)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 8 && data < end; ++i)
        value = (value << 8) | *data++;
    // Unsigned until the end: a full 64-bit value minus 16 wraps instead of overflowing.
    return static_cast<std::int64_t>((value >> shift) - 16);
}

// One input, as the entry point below hands it on.
int RunInput(const std::uint8_t* data, std::size_t size)
{
    auto manager = std::make_shared<Slab::Manager>(4096);
    DigitalDataCollection2 collection(DigitalDataCollection2::Configuration(manager), 64);
    collection.SetSamplingConfiguration(SamplingConfiguration{1e6, GraphTime()});
    DigitalDataCollection2 rawCollection(DigitalDataCollection2::Configuration(manager), 64);
    const std::uint8_t* end = data + size;
    while (data < end)
    {
        const std::uint8_t control = *data++;
        const unsigned action = control & 3;
        const BitState level = (control & 4) ? BitState::High : BitState::Low;
        const auto kind = static_cast<std::uint8_t>(((control >> 3) & 3) % 3);
        try
        {
            if (action == 0 || action == 1)
            {
                const std::size_t length = data < end ? *data++ : 0;
                const std::size_t available = std::min<std::size_t>(length, static_cast<std::size_t>(end - data));
                const std::vector<std::uint8_t> bytes(data, data + available);
                data += available;
                if (action == 0)
                {
                    Digital::DigitalSequence sequence(Digital::CopyToByteArray(bytes.data(), bytes.size()), level);
                    if (kind != 0)
                        sequence.SetKind(kind);
                    const DigitalData message(std::move(sequence));
                    ExerciseMessage(message);
                    auto writer = collection.GetWriter();
                    writer.PushBack(message);
                }
                else
                {
                    auto buffer = std::make_shared<std::vector<std::uint8_t>>(bytes);
                    RawDigitalData raw;
                    raw.mRleBytes.PushBack(ByteSpan(buffer->data(), buffer->size()), buffer);
                    raw.mInitialBitState = level;
                    raw.mSamplingConfiguration = SamplingConfiguration{1e6, GraphTime()};
                    // Raw chunks follow each other in a collection of their own; their
                    // interval holds what the runs hold (when that is a count), or is off by one.
                    const std::int64_t first = rawCollection.GetReader().GetSampleInterval().mEnd;
                    raw.mSampleInterval = {first, first + RunTotal(bytes) + (kind == 1 ? 1 : 0)};
                    raw.mRleByteCount = static_cast<std::uint16_t>(buffer->size());
                    auto writer = rawCollection.GetWriter();
                    writer.PushBack(raw);
                }
            }
            else
            {
                const std::int64_t sample = ReadSample(data, end, control >> 5);
                if (action == 2)
                    collection.ReleaseBeforeThisSampleNumber(sample);
                else
                    collection.ReleaseAfterThisSampleNumber(sample);
            }
        }
        catch (const std::invalid_argument&)
        {
        }
        catch (const std::runtime_error&)
        {
        }
        Walk(collection);
        Walk(rawCollection);
    }
    return 0;
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Zelkor::Fuzz::RunInput(data, size);
}
