#pragma once
// Recordings for the exporter tests: digital collections built from runs, waveform
// collections built from chunks, byte builders for the expected binary files, and sinks that
// fail or wait (the temporary folder is zelkor_base's).

#include "export_node/ExportStream.h"
#include "export_node/ExportTypes.h"
#include "export_node/ExportWriter.h"

#include "digital/Rle.h"
#include "zelkor_base/testing/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Zelkor::Testing {

using Digital::BitState;
inline constexpr BitState H = BitState::High;
inline constexpr BitState L = BitState::Low;

// 2023-11-14T22:13:20Z, a time with a large whole-millisecond part as real recordings have.
inline const Graph::GraphTime kT0(1'700'000'000'000, 0.0);

// The sampling most tests use: 1,024 samples per second from kT0, and the time of sample k.
inline constexpr double kRate = 1024.0;
inline const Graph::SamplingConfiguration kSampling{kRate, kT0};
inline Graph::GraphTime At(double k) { return kT0 + k / kRate; }

inline Graph::DigitalData RunsChunk(BitState initial, const std::vector<int64_t>& runs, uint8_t kind = 0)
{
    std::vector<uint8_t> bytes(runs.size() * 10 + 1);
    int64_t position = 0;
    for (auto run : runs)
        Digital::AppendRle(bytes.data(), position, run);
    Digital::DigitalSequence sequence(Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)), initial);
    if (kind != 0)
        sequence.SetKind(kind);
    return Graph::DigitalData(std::move(sequence));
}

struct DigitalPiece
{
    BitState initial;
    std::vector<int64_t> runs;
    uint8_t kind = 0;  // nonzero: a gap block
};

// One digital channel: its collection and the pieces it was made of.
struct DigitalRecording
{
    std::unique_ptr<Graph::DigitalDataCollection2> mCollection = std::make_unique<Graph::DigitalDataCollection2>();
    Graph::SamplingConfiguration mSampling;

    DigitalRecording(Graph::SamplingConfiguration sampling, const std::vector<DigitalPiece>& pieces)
        : mSampling(sampling)
    {
        mCollection->SetSamplingConfiguration(sampling);
        auto writer = mCollection->GetWriter();
        for (const auto& piece : pieces)
            writer.PushBack(RunsChunk(piece.initial, piece.runs, piece.kind));
    }
    Graph::DigitalChannelInfo Info(std::string name, std::filesystem::path path = {}) const
    {
        return {std::move(name), std::move(path), mSampling, mCollection->GetReader()};
    }
};

struct ChunkShape
{
    uint64_t waveformId = 0;
    uint64_t index = 0;
    uint64_t total = 1;  // chunks in the waveform
    int64_t firstSample = 0;
    std::vector<int16_t> codes = {};
    double rate = 1e6;
    Graph::GraphTime start = kT0;
    int64_t triggerSample = 0;
    float triggerFraction = 0.0f;
    Graph::LinearTransform transform = {0.001, -0.5};
    uint64_t requestId = 0;
};

inline Graph::RawWaveformData MakeChunk(const ChunkShape& shape)
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(shape.codes.size() * 2 + 2);
    if (!shape.codes.empty())
        std::memcpy(bytes->data(), shape.codes.data(), shape.codes.size() * 2);
    Graph::RawWaveformData chunk;
    chunk.mData.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
    chunk.mSamplesOffset = 0;
    chunk.mWaveformId = shape.waveformId;
    chunk.mRequestId = shape.requestId;
    chunk.mWaveformChunkIndex = shape.index;
    chunk.mTotalChunksInWaveform = shape.total;
    chunk.mSampleInterval = {shape.firstSample, shape.firstSample + static_cast<int64_t>(shape.codes.size())};
    chunk.mSampleRate = shape.rate;
    chunk.mStartTime = shape.start;
    chunk.mTriggerSample = shape.triggerSample;
    chunk.mTriggerFraction = shape.triggerFraction;
    chunk.mTransform = shape.transform;
    chunk.mCodePair = {-2048, 2047};
    return chunk;
}

struct WaveformRecording
{
    std::unique_ptr<Graph::WaveformDataCollection> mCollection = std::make_unique<Graph::WaveformDataCollection>();

    explicit WaveformRecording(const std::vector<ChunkShape>& chunks)
    {
        auto writer = mCollection->GetWriter();
        for (const auto& chunk : chunks)
            writer.PushBack(MakeChunk(chunk));
    }
    Graph::WaveformChannelInfo Info(std::string name, std::filesystem::path path = {}) const
    {
        return {std::move(name), std::move(path),
                std::make_shared<Graph::WaveformDataCollection::Reader>(mCollection->GetReader()), std::nullopt};
    }
};

// Little-endian bytes of an expected binary file, appended field by field.
class Bytes
{
public:
    template <class T>
    Bytes& Put(T value)
    {
        const auto* p = reinterpret_cast<const char*>(&value);
        mText.append(p, sizeof(T));
        return *this;
    }
    Bytes& Header(int32_t version, int32_t type)
    {
        mText.append("<ZELKOR>", 8);
        return Put(version).Put(type);
    }
    const std::string& Text() const { return mText; }

private:
    std::string mText;
};

// Runs one writer into memory.
inline std::string WriteToString(Graph::ExportWriter& writer, const Graph::ExportContext& context,
                                 size_t bufferBytes = 1 << 20)
{
    std::string text;
    Graph::ExportStream stream(std::make_unique<Graph::MemoryExportSink>(text), bufferBytes);
    writer.Write(stream, context);
    stream.Close();
    return text;
}

inline Graph::ExportContext Context(Graph::GraphInterval interval, Graph::GraphTime zero, int64_t downsample = 1)
{
    Graph::ExportContext context;
    context.mInterval = interval;
    context.mZeroTime = zero;
    context.mDownsample = downsample;
    return context;
}

// The time of sample k of a 1 kHz channel starting at kT0.
inline Graph::GraphTime Ms(double k) { return kT0 + k / 1000.0; }

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that takes `capacity` bytes, then fails as a full disk does.
class FullDiskSink : public Graph::ExportSink
{
public:
    FullDiskSink(const std::filesystem::path& path, uint64_t capacity) : mFile(path), mLeft(capacity) {}
    void Append(const char* data, size_t size) override
    {
        if (size > mLeft)
        {
            mFile.Append(data, static_cast<size_t>(mLeft));
            mLeft = 0;
            throw Graph::ExportStreamError("No space left on device");
        }
        mLeft -= size;
        mFile.Append(data, size);
    }
    void WriteAt(uint64_t offset, const char* data, size_t size) override { mFile.WriteAt(offset, data, size); }
    void Close() override { mFile.Close(); }

private:
    Graph::FileExportSink mFile;
    uint64_t mLeft;
};

}  // namespace Zelkor::Testing
