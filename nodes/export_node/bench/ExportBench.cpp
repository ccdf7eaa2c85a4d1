// Export speed into the page cache: binary files in MB/s beside the page cache's own rate
// for plain 1 MiB writes in the same run, digital CSV rows/s for 1 and 24 channels, and
// the four-channel oscilloscope CSV (the recording's analog.csv) in rows/s. Files go to a
// folder of their own under TMPDIR (or /tmp), removed at the end.

#include "export_node/DigitalBinaryWriter.h"
#include "export_node/DigitalCsvWriter.h"
#include "export_node/ExportStream.h"
#include "export_node/OrderedFormatter.h"
#include "export_node/WaveformBinaryWriter.h"
#include "export_node/WaveformCsvWriter.h"

#include "digital/Rle.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace Zelkor::Graph {
namespace {

const GraphTime kT0(1'700'000'000'000, 0.0);

class BenchFolder
{
public:
    BenchFolder()
    {
        std::random_device seed;
        mPath = std::filesystem::temp_directory_path() / ("export_bench_" + std::to_string(seed()));
        std::filesystem::create_directories(mPath);
    }
    ~BenchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    std::filesystem::path File(const char* name) const { return mPath / name; }

private:
    std::filesystem::path mPath;
};

BenchFolder& Folder()
{
    static BenchFolder folder;
    return folder;
}

// Takes every byte and keeps none: the writers' own cost without the file system.
class NullSink : public ExportSink
{
public:
    void Append(const char*, size_t) override {}
    void WriteAt(uint64_t, const char*, size_t) override {}
    void Close() override {}
};

// Writes one file with the writer (to nowhere when name is null) and returns its size.
uint64_t Export(ExportWriter& writer, const ExportContext& context, const char* name)
{
    ExportStream stream(name == nullptr ? std::unique_ptr<ExportSink>(std::make_unique<NullSink>())
                                        : std::make_unique<FileExportSink>(Folder().File(name)));
    writer.Write(stream, context);
    const uint64_t bytes = stream.Position();
    stream.Close();
    return bytes;
}

ExportContext Context(const GraphInterval& interval)
{
    static std::atomic<bool> never{false};
    ExportContext context;
    context.mInterval = interval;
    context.mZeroTime = interval.mBegin;
    context.mCancel = &never;
    context.mFormatThreads = DefaultFormatThreads();
    return context;
}

void PageCacheWrite(benchmark::State& state)
{
    const std::vector<char> buffer(size_t{1} << 20, 'x');
    const int64_t total = int64_t{256} << 20;
    for (auto _ : state)
    {
        FileExportSink sink(Folder().File("plain.bin"));
        for (int64_t written = 0; written < total; written += static_cast<int64_t>(buffer.size()))
            sink.Append(buffer.data(), buffer.size());
        sink.Close();
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(PageCacheWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 Mi samples in chunks of 64 Ki, one waveform per 1 Mi samples.
struct Waveforms
{
    WaveformDataCollection mCollection;
    static constexpr int64_t kChunk = 1 << 16;
    static constexpr int64_t kPerWaveform = 1 << 20;
    static constexpr int64_t kWaveforms = 32;

    explicit Waveforms(int16_t seed)
    {
        std::vector<int16_t> codes(kChunk);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (auto& c : codes)
            c = static_cast<int16_t>(rng() % 4096 - 2048);
        auto bytes = std::make_shared<std::vector<uint8_t>>(codes.size() * 2);
        std::memcpy(bytes->data(), codes.data(), bytes->size());
        auto writer = mCollection.GetWriter();
        for (int64_t w = 0; w < kWaveforms; ++w)
            for (int64_t c = 0; c < kPerWaveform / kChunk; ++c)
            {
                RawWaveformData chunk;
                chunk.mData.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
                chunk.mWaveformId = static_cast<uint64_t>(w + 1);
                chunk.mRequestId = 0;
                chunk.mWaveformChunkIndex = static_cast<uint64_t>(c);
                chunk.mTotalChunksInWaveform = kPerWaveform / kChunk;
                chunk.mSampleInterval = {c * kChunk, (c + 1) * kChunk};
                chunk.mSampleRate = 1e9;
                chunk.mStartTime = kT0 + static_cast<double>(w) * 0.01;
                chunk.mTransform = {0.0005, -0.1};
                chunk.mCodePair = {-2048, 2047};
                writer.PushBack(chunk);
            }
    }
    GraphInterval Interval() const { return {kT0, kT0 + 1.0}; }
};

Waveforms& SharedWaveforms(int index)
{
    static std::unique_ptr<Waveforms> all[4];
    if (!all[index])
        all[index] = std::make_unique<Waveforms>(static_cast<int16_t>(index + 1));
    return *all[index];
}

void WaveformBinary(benchmark::State& state)
{
    const bool codes = state.range(0) == 1;
    Waveforms& waveforms = SharedWaveforms(0);
    const WaveformChannelInfo info{"analog 0", {}, std::make_shared<WaveformDataCollection::Reader>(
                                                       waveforms.mCollection.GetReader()), std::nullopt};
    WaveformBinaryWriter writer(info, codes ? ZelkorBinaryDataType::WaveformAdc : ZelkorBinaryDataType::Analog);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(writer, Context(waveforms.Interval()), "analog_0.bin");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(codes ? "AdcCodes (int16)" : "Volts (float)");
}
BENCHMARK(WaveformBinary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A digital channel at 1 GHz with runs of 1 to 64 samples.
struct DigitalChannel
{
    DigitalDataCollection2 mCollection;
    SamplingConfiguration mSampling{1e9, kT0};

    DigitalChannel(int64_t runs, uint32_t seed)
    {
        mCollection.SetSamplingConfiguration(mSampling);
        std::mt19937 rng(seed);
        auto writer = mCollection.GetWriter();
        const int64_t perChunk = 1 << 16;
        std::vector<uint8_t> bytes(static_cast<size_t>(perChunk));
        for (int64_t done = 0; done < runs; done += perChunk)
        {
            int64_t position = 0;
            for (int64_t i = 0; i < perChunk; ++i)
                Digital::AppendRle(bytes.data(), position, 1 + static_cast<int64_t>(rng() % 64));
            writer.PushBack(DigitalData(Digital::DigitalSequence(
                Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)), Digital::BitState::Low)));
        }
    }
    DigitalChannelInfo Info(std::string name) { return {std::move(name), {}, mSampling, mCollection.GetReader()}; }
};

DigitalChannel& SharedDigital(int index, int64_t runs)
{
    static std::unique_ptr<DigitalChannel> all[24];
    if (!all[index])
        all[index] = std::make_unique<DigitalChannel>(runs, static_cast<uint32_t>(index + 1));
    return *all[index];
}

void DigitalBinary(benchmark::State& state)
{
    DigitalChannel& channel = SharedDigital(0, int64_t{8} << 20);
    const DigitalChannelInfo info = channel.Info("LA 0.0");
    DigitalBinaryWriter writer(info, ZelkorDigitalBinaryVersion::GapSupport);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(writer, Context(info.mReader.GetGraphInterval()), "digital_0.bin");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(DigitalBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows of a digital CSV: one per distinct run boundary of all channels.
void DigitalCsv(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    // About 8 Mi rows either way.
    const int64_t runs = (int64_t{8} << 20) / channels;
    std::vector<DigitalChannelInfo> infos;
    for (int i = 0; i < channels; ++i)
        infos.push_back(SharedDigital(i, runs).Info("digial derived " + std::to_string(i)));
    GraphInterval interval = infos[0].mReader.GetGraphInterval();
    for (const auto& info : infos)
        interval = ComputeIntersection(interval, info.mReader.GetGraphInterval());
    DigitalCsvWriter writer(infos);
    int64_t rows = 0;
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(writer, Context(interval), state.range(1) == 1 ? "digital.csv" : nullptr);
    state.SetLabel(state.range(1) == 1 ? "file" : "no file");
    // Count the rows once, from the file.
    {
        std::string text;
        ExportStream stream(std::make_unique<MemoryExportSink>(text));
        writer.Write(stream, Context(interval));
        stream.Close();
        rows = std::count(text.begin(), text.end(), '\n') - 1;
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(DigitalCsv)->Args({1, 1})->Args({24, 1})->Args({1, 0})->Args({24, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Four oscilloscope channels in the same waveforms: one row per sample.
void WaveformCsv(benchmark::State& state)
{
    std::vector<WaveformChannelInfo> infos;
    for (int i = 0; i < 4; ++i)
        infos.push_back({"analog " + std::to_string(i), {},
                         std::make_shared<WaveformDataCollection::Reader>(SharedWaveforms(i).mCollection.GetReader()),
                         std::nullopt});
    // 4 Mi rows: the first four waveforms.
    const GraphInterval interval{kT0, kT0 + 0.035};
    WaveformCsvWriter writer(infos);
    uint64_t bytes = 0;
    ExportContext context = Context(interval);
    if (state.range(1) == 0)
        context.mFormatThreads = 0;
    for (auto _ : state)
        bytes += Export(writer, context, state.range(0) == 1 ? "analog.csv" : nullptr);
    state.SetLabel(std::string(state.range(0) == 1 ? "file" : "no file") +
                   (state.range(1) == 0 ? ", one thread" : ", worker threads"));
    state.SetItemsProcessed(state.iterations() * 4 * Waveforms::kPerWaveform);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(WaveformCsv)->Args({1, 1})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Graph
