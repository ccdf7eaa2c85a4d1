// Export speed into the page cache: binary files in MB/s beside the page cache's own rate
// for plain 1 MiB writes in the same run, digital CSV rows/s for 1 and 24 channels, the
// four-channel oscilloscope CSV (the recording's analog.csv) in rows/s, and the rows of a
// recording's export (a UART line to digital.csv and its binary file, four analog channels
// to analog.csv and their binary files) with bytes and rows per second. Files go to a
// folder of their own under TMPDIR (or /tmp), removed at the end. Each run into a file first
// removes the previous run's file with the clock stopped: writing over it would truncate it,
// and handing its pages back to the system is no part of an export.
//
// Sizes are a sixteenth of the full ones, so that a smoke run stays short;
// ZELKOR_BENCH_FULL=1 gives the full sizes (the recording rows then hold 110 M samples of
// the UART line and 4 x 2.5 M analog samples).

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
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

namespace Zelkor::Testing {

using namespace Graph;

namespace {

const GraphTime kT0(1'700'000'000'000, 0.0);

// Full sizes with ZELKOR_BENCH_FULL=1 (any value but "" and "0"), else a sixteenth.
int64_t Scaled(int64_t full)
{
    static const bool isFull = [] {
        const char* value = std::getenv("ZELKOR_BENCH_FULL");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return isFull ? full : std::max<int64_t>(full / 16, 1);
}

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
    // The file `name`, its previous content removed while `state` is not timing.
    std::filesystem::path FreshFile(benchmark::State& state, const char* name) const
    {
        state.PauseTiming();
        std::filesystem::remove(File(name));
        state.ResumeTiming();
        return File(name);
    }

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
uint64_t Export(benchmark::State& state, ExportWriter& writer, const ExportContext& context, const char* name)
{
    ExportStream stream(name == nullptr ? std::unique_ptr<ExportSink>(std::make_unique<NullSink>())
                                        : std::make_unique<FileExportSink>(Folder().FreshFile(state, name)));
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
    const int64_t total = Scaled(int64_t{256} << 20);
    for (auto _ : state)
    {
        FileExportSink sink(Folder().FreshFile(state, "plain.bin"));
        for (int64_t written = 0; written < total; written += static_cast<int64_t>(buffer.size()))
            sink.Append(buffer.data(), buffer.size());
        sink.Close();
    }
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(PageCacheWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// 32 Mi samples (scaled) in chunks of 64 Ki, one waveform per 1 Mi samples.
struct Waveforms
{
    WaveformDataCollection mCollection;
    static constexpr int64_t kChunk = 1 << 16;
    static constexpr int64_t kPerWaveform = 1 << 20;
    const int64_t mWaveforms = Scaled(32);

    explicit Waveforms(int16_t seed)
    {
        std::vector<int16_t> codes(kChunk);
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (auto& c : codes)
            c = static_cast<int16_t>(rng() % 4096 - 2048);
        auto bytes = std::make_shared<std::vector<uint8_t>>(codes.size() * 2);
        std::memcpy(bytes->data(), codes.data(), bytes->size());
        auto writer = mCollection.GetWriter();
        for (int64_t w = 0; w < mWaveforms; ++w)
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
    const WaveformChannelInfo info{"analog 0",
                                   {},
                                   std::make_shared<WaveformDataCollection::Reader>(waveforms.mCollection.GetReader()),
                                   std::nullopt};
    WaveformBinaryWriter writer(info, codes ? ZelkorBinaryDataType::WaveformAdc : ZelkorBinaryDataType::Analog);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(state, writer, Context(waveforms.Interval()), "analog_0.bin");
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
    DigitalChannel& channel = SharedDigital(0, Scaled(int64_t{8} << 20));
    const DigitalChannelInfo info = channel.Info("LA 0.0");
    DigitalBinaryWriter writer(info, ZelkorDigitalBinaryVersion::GapSupport);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(state, writer, Context(info.mReader.GetGraphInterval()), "digital_0.bin");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(DigitalBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows of a digital CSV: one per distinct run boundary of all channels.
void DigitalCsv(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    // About 8 Mi rows (scaled) either way.
    const int64_t runs = Scaled(int64_t{8} << 20) / channels;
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
        bytes += Export(state, writer, Context(interval), state.range(1) == 1 ? "digital.csv" : nullptr);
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
BENCHMARK(DigitalCsv)
    ->Args({1, 1})
    ->Args({24, 1})
    ->Args({1, 0})
    ->Args({24, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Four oscilloscope channels in the same waveforms: one row per sample.
void WaveformCsv(benchmark::State& state)
{
    std::vector<WaveformChannelInfo> infos;
    for (int i = 0; i < 4; ++i)
        infos.push_back({"analog " + std::to_string(i),
                         {},
                         std::make_shared<WaveformDataCollection::Reader>(SharedWaveforms(i).mCollection.GetReader()),
                         std::nullopt});
    // 4 Mi rows (scaled): the first four waveforms, 0.01 s apart.
    const int64_t waveforms = Scaled(4);
    const GraphInterval interval{kT0, kT0 + 0.01 * static_cast<double>(waveforms - 1) + 0.005};
    WaveformCsvWriter writer(infos);
    uint64_t bytes = 0;
    ExportContext context = Context(interval);
    if (state.range(1) == 0)
        context.mFormatThreads = 0;
    for (auto _ : state)
        bytes += Export(state, writer, context, state.range(0) == 1 ? "analog.csv" : nullptr);
    state.SetLabel(std::string(state.range(0) == 1 ? "file" : "no file") +
                   (state.range(1) == 0 ? ", one thread" : ", worker threads"));
    state.SetItemsProcessed(state.iterations() * waveforms * Waveforms::kPerWaveform);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(WaveformCsv)->Args({1, 1})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- The rows of a recording's export ------------------------------------------------------

// A UART line sampled at 1 GHz like the smart cables, 10 samples per bit: frames of a start
// bit, eight random data bits, a stop bit and one idle bit, back to back; 110 M samples
// (scaled), about 5.5 M changes.
struct UartLine
{
    DigitalDataCollection2 mCollection;
    SamplingConfiguration mSampling{1e9, kT0};
    int64_t mChanges = 0;

    UartLine()
    {
        constexpr int64_t kSamplesPerBit = 10;
        constexpr int64_t kBitsPerFrame = 11;
        const int64_t frames = Scaled(110'000'000) / (kSamplesPerBit * kBitsPerFrame);
        mCollection.SetSamplingConfiguration(mSampling);
        auto writer = mCollection.GetWriter();
        std::mt19937 rng(7);
        std::vector<uint8_t> bytes(size_t{1} << 20);
        int64_t position = 0;
        bool chunkFirstLevel = true;
        bool level = true;  // idle high
        int64_t run = 0;
        int64_t runs = 0;
        auto endRun = [&] {
            if (position == 0)
                chunkFirstLevel = level;
            Digital::AppendRle(bytes.data(), position, run);
            ++runs;
            run = 0;
            if (position > static_cast<int64_t>(bytes.size()) - 64)
            {
                writer.PushBack(DigitalData(
                    Digital::DigitalSequence(Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)),
                                             chunkFirstLevel ? Digital::BitState::High : Digital::BitState::Low)));
                position = 0;
            }
        };
        auto bit = [&](bool value) {
            if (value != level && run > 0)
                endRun();
            level = value;
            run += kSamplesPerBit;
        };
        for (int64_t f = 0; f < frames; ++f)
        {
            const uint32_t byte = rng() & 0xFF;
            bit(false);
            for (int b = 0; b < 8; ++b)
                bit(((byte >> b) & 1) != 0);
            bit(true);
            bit(true);
        }
        endRun();
        if (position > 0)
            writer.PushBack(DigitalData(
                Digital::DigitalSequence(Digital::CopyToByteArray(bytes.data(), static_cast<uint64_t>(position)),
                                         chunkFirstLevel ? Digital::BitState::High : Digital::BitState::Low)));
        mChanges = runs - 1;
    }
    DigitalChannelInfo Info() { return {"LA 0.0", {}, mSampling, mCollection.GetReader()}; }
};

UartLine& SharedUart()
{
    static UartLine line;
    return line;
}

void RecordingDigitalCsv(benchmark::State& state)
{
    UartLine& line = SharedUart();
    std::vector<DigitalChannelInfo> infos;
    infos.push_back(line.Info());
    DigitalCsvWriter writer(infos);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(state, writer, Context(infos[0].mReader.GetGraphInterval()),
                        state.range(0) == 1 ? "digital.csv" : nullptr);
    state.SetLabel(state.range(0) == 1 ? "file" : "no file");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * (line.mChanges + 2));
    state.counters["rows"] = static_cast<double>(line.mChanges + 2);
}
// /1 writes the file, /0 only formats (the writer's own cost, without the page cache).
BENCHMARK(RecordingDigitalCsv)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void RecordingDigitalBinary(benchmark::State& state)
{
    UartLine& line = SharedUart();
    const DigitalChannelInfo info = line.Info();
    DigitalBinaryWriter writer(info, ZelkorDigitalBinaryVersion::GapSupport);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(state, writer, Context(info.mReader.GetGraphInterval()),
                        state.range(0) == 1 ? "digital_0.bin" : nullptr);
    state.SetLabel(state.range(0) == 1 ? "file" : "no file");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * line.mChanges);
    state.counters["rows"] = static_cast<double>(line.mChanges);
}
BENCHMARK(RecordingDigitalBinary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four oscilloscope channels of 2.5 M samples (scaled) at 1 GHz: waveforms of 500,000
// samples back to back in chunks of 62,500, a sine of its own per channel with a little
// noise.
struct AnalogChannels
{
    static constexpr int64_t kChunk = 62'500;
    static constexpr int64_t kPerWaveform = 500'000;
    const int64_t mSamples = std::max<int64_t>(Scaled(2'500'000) / kChunk, 1) * kChunk;
    WaveformDataCollection mCollections[4];

    AnalogChannels()
    {
        std::mt19937 rng(11);
        for (int c = 0; c < 4; ++c)
        {
            auto writer = mCollections[c].GetWriter();
            const double period = 1000.0 * (c + 1);
            for (int64_t first = 0; first < mSamples; first += kChunk)
            {
                auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kChunk) * 2);
                auto* codes = reinterpret_cast<int16_t*>(bytes->data());
                for (int64_t k = 0; k < kChunk; ++k)
                    codes[k] = static_cast<int16_t>(
                        std::lround(1500.0 * std::sin(2 * M_PI * static_cast<double>(first + k) / period)) +
                        static_cast<int>(rng() % 17) - 8);
                const int64_t waveform = first / kPerWaveform;
                RawWaveformData chunk;
                chunk.mData.PushBack(ByteSpan(bytes->data(), bytes->size()), bytes);
                chunk.mWaveformId = static_cast<uint64_t>(waveform + 1);
                chunk.mRequestId = 0;
                chunk.mWaveformChunkIndex = static_cast<uint64_t>((first % kPerWaveform) / kChunk);
                chunk.mTotalChunksInWaveform = kPerWaveform / kChunk;
                chunk.mSampleInterval = {first % kPerWaveform, first % kPerWaveform + kChunk};
                chunk.mSampleRate = 1e9;
                chunk.mStartTime = kT0 + static_cast<double>(waveform * kPerWaveform) / 1e9;
                chunk.mTransform = {0.00244140625, 0.0};
                chunk.mCodePair = {-2048, 2047};
                writer.PushBack(chunk);
            }
        }
    }
    std::vector<WaveformChannelInfo> Infos()
    {
        std::vector<WaveformChannelInfo> infos;
        for (int c = 0; c < 4; ++c)
            infos.push_back({"analog " + std::to_string(c),
                             {},
                             std::make_shared<WaveformDataCollection::Reader>(mCollections[c].GetReader()),
                             std::nullopt});
        return infos;
    }
    GraphInterval Interval() const { return {kT0, kT0 + static_cast<double>(mSamples) / 1e9}; }
};

AnalogChannels& SharedAnalog()
{
    static AnalogChannels channels;
    return channels;
}

void RecordingAnalogCsv(benchmark::State& state)
{
    AnalogChannels& analog = SharedAnalog();
    const std::vector<WaveformChannelInfo> infos = analog.Infos();
    WaveformCsvWriter writer(infos);
    uint64_t bytes = 0;
    for (auto _ : state)
        bytes += Export(state, writer, Context(analog.Interval()), "analog.csv");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * analog.mSamples);
    state.counters["rows"] = static_cast<double>(analog.mSamples);
}
BENCHMARK(RecordingAnalogCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four binary files one after the other, as the export thread writes them.
void RecordingAnalogBinary(benchmark::State& state)
{
    const bool codes = state.range(0) == 1;
    AnalogChannels& analog = SharedAnalog();
    const std::vector<WaveformChannelInfo> infos = analog.Infos();
    const char* names[] = {"analog_0.bin", "analog_1.bin", "analog_2.bin", "analog_3.bin"};
    uint64_t bytes = 0;
    for (auto _ : state)
        for (int c = 0; c < 4; ++c)
        {
            WaveformBinaryWriter writer(infos[static_cast<size_t>(c)],
                                        codes ? ZelkorBinaryDataType::WaveformAdc : ZelkorBinaryDataType::Analog);
            bytes += Export(state, writer, Context(analog.Interval()), names[c]);
        }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * 4 * analog.mSamples);
    state.counters["rows"] = static_cast<double>(4 * analog.mSamples);
    state.SetLabel(codes ? "AdcCodes (int16)" : "Volts (float)");
}
BENCHMARK(RecordingAnalogBinary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace Zelkor::Testing
