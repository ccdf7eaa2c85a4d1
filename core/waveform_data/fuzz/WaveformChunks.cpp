// Waveform chunks as the device sends them (packet bytes, a sample offset, device statistics
// at an offset with a size) into the waveform collection, then every statistics and sample
// query over them. Chunks follow the append contract (the instrument layer keeps it); the
// bytes, offsets, sizes and statistics are the device's and may be anything. Nothing here
// may end the process.
//
// Input: a list of chunks, each a 6-byte head and then its packet bytes. Head: byte 0 bit 0
// starts a new waveform, bits 1-2 the chunk's place (0 middle, 1 last, 2 only chunk); bytes
// 1-2 the sample count (little-endian, below 1024); byte 3 the sample offset; byte 4 the
// statistics: 0 none, 1 right behind the samples with the layout's size, else at that
// offset with a size of byte 5 * 4; byte 5 the packet's length beyond what the samples
// need, or the statistics size.
#include "waveform_data/WaveformDataCollection.h"
#include "waveform_data/WaveformStatistics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Zelkor::Fuzz {

using namespace Graph;

namespace {

const GraphTime kStart(1'700'000'000'000, 0.0);
constexpr double kRate = 1e6;

void Query(const WaveformDataCollection::Reader& reader, const std::uint8_t* data, std::size_t size)
{
    for (auto w = reader.WaveformBegin(); w != reader.WaveformEnd(); ++w)
    {
        const SampleInterval range = w.GetSampleRange();
        if (range.Length() <= 0)
            continue;
        const std::int64_t step = std::max<std::int64_t>(1, range.Length() / 5);
        for (std::int64_t begin = range.mBegin; begin < range.mEnd; begin += step)
        {
            w.GetStats({begin, std::min(range.mEnd, begin + step + 3)});
            auto cursor = w.FindChunk(begin);
            if (!(cursor == reader.End()))
                w.GetStats({begin, range.mEnd}, cursor);
            w.GetValueSet({begin, std::min(range.mEnd, begin + step)});
        }
        const double binSeconds = (1 + (size ? data[size - 1] : 0)) / kRate;
        w.GetBinnedStats(w.GetStartTime() - binSeconds, 7, binSeconds);
        w.GetBinnedStats(w.GetStartTime(), static_cast<std::uint64_t>(range.Length()), 1 / kRate);
    }
}

// One input, as the entry point below hands it on.
int RunInput(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t* const input = data;
    const std::uint8_t* const end = data + size;
    WaveformDataCollection::Configuration configuration;
    configuration.mAllocator = std::make_shared<Slab::Manager>(0x10000);
    WaveformDataCollection collection(configuration, 64);
    std::uint64_t waveformId = 0;
    std::uint64_t chunkIndex = 0;
    std::int64_t nextSample = 0;
    double startSeconds = 0;
    bool open = false;  // the current waveform still expects chunks
    while (end - data >= 6)
    {
        const std::uint8_t* head = data;
        data += 6;
        const bool newWaveform = (head[0] & 1) || !open;
        const unsigned place = (head[0] >> 1) & 3;
        const std::uint32_t samples = (head[1] | (head[2] << 8)) % 1024;
        const std::uint32_t sampleOffset = head[3];
        const std::uint32_t needed = sampleOffset + samples * 2;
        std::uint32_t length = needed + (head[4] == 1 ? WaveformStatsBytes(samples) : head[5]);
        length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(end - data));
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(data, data + length);
        data += length;

        if (newWaveform)
        {
            // Waveforms follow each other in time: 1 ms after the end of the previous one.
            startSeconds += static_cast<double>(nextSample) / kRate + 1e-3;
            ++waveformId;
            chunkIndex = 0;
            nextSample = 0;
        }
        RawWaveformData chunk;
        // Two pieces, as a chunk that straddles two bulk buffers is.
        const std::size_t cut = owner->size() / 3;
        chunk.mData.PushBack(ByteSpan(owner->data(), cut), owner);
        chunk.mData.PushBack(ByteSpan(owner->data() + cut, owner->size() - cut), owner);
        chunk.mSamplesOffset = sampleOffset;
        if (head[4] == 1)
        {
            chunk.mStatsOffset = needed;
            chunk.mStatsSize = static_cast<std::uint32_t>(WaveformStatsBytes(samples));
        }
        else if (head[4] > 1)
        {
            chunk.mStatsOffset = head[4];
            chunk.mStatsSize = head[5] * 4u;
        }
        chunk.mWaveformId = waveformId;
        chunk.mRequestId = 1;
        chunk.mWaveformChunkIndex = chunkIndex;
        chunk.mTotalChunksInWaveform = place == 2 ? chunkIndex + 1 : (place == 1 ? chunkIndex + 1 : chunkIndex + 2);
        chunk.mSampleInterval = {nextSample, nextSample + samples};
        chunk.mSampleRate = kRate;
        chunk.mStartTime = kStart + startSeconds;
        chunk.mTransform = {0.001, -0.5};
        chunk.mCodePair = {-2048, 2047};
        try
        {
            auto writer = collection.GetWriter();
            writer.PushBack(chunk);
            ++chunkIndex;
            nextSample += samples;
            open = chunkIndex < chunk.mTotalChunksInWaveform;
        }
        catch (const std::invalid_argument&)
        {
        }
        catch (const std::runtime_error&)
        {
            // The index of 64 chunks is full: refused like any other chunk.
        }
        try
        {
            Query(collection.GetReader(), input, size);
        }
        catch (const std::out_of_range&)
        {
        }
    }
    return 0;
}

}  // namespace
}  // namespace Zelkor::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Zelkor::Fuzz::RunInput(data, size);
}
