#include "kez_device/emulated/EmulatedStreamGenerator.h"

#include "kez_device/emulated/EmulatedKezInstrument.h"
#include "kez_device/emulated/EmulatedLevelRuns.h"
#include "kez_device/emulated/EmulatedRle.h"
#include "kez_device/emulated/EmulatedTrigger.h"
#include "kez_device/emulated/WireWriter.h"

#include "zelkor_base/Logging.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace Zelkor {

namespace {

constexpr uint64_t kMaxDigitalSpan = 1 << 20;  // samples per digital packet at most
constexpr std::size_t kMaxRunBytes = 8000;     // run bytes per digital packet at most (one run more may follow)
// A digital packet's largest size: header, word, configuration id and timestamp, the runs
// with one more run past the budget, padding.
constexpr std::size_t kMaxDigitalPacketBytes = 4 + 4 + 12 + kMaxRunBytes + kMaxEmulatedRunBytes + 3;
constexpr double kLinkSlackSeconds = 0.020;
constexpr uint64_t kUnlimited = UINT64_MAX / 4;

constexpr uint32_t kScopeEnables = 0xFFu << 20;  // the derived and analog channels' enable bits

// The settings that decide the oscilloscope's waveforms: a change of any restarts them.
auto AnalogKey(const EmulatedCaptureSettings& a)
{
    return std::tuple(a.dataPath, a.abortOnOverflow, a.downsampleMode, a.stats, a.scopeConfigIds, a.ratio, a.startIndex,
                      a.endIndex, a.samplesPerChunk, a.triggerEnabled, a.threshold, a.triggerMode, a.triggerType,
                      a.pulseCondition, a.pulseMinSamples, a.pulseMaxSamples, a.triggerChannel, a.initialMaskSamples,
                      a.maskSamples, a.holdoffSamples, a.autoTimeoutSamples, a.channelEnables >> 24);
}

// Samples a chunk of `count` samples carries: a packet holds whole 32-bit words, two samples each.
constexpr uint64_t WordSamples(uint64_t count) { return count + count % 2; }

// Writes a value at the cursor and moves it on.
template <class T>
void Put(uint8_t*& at, T value)
{
    std::memcpy(at, &value, sizeof(T));
    at += sizeof(T);
}

// Writes one packet header word.
void Header(uint8_t*& at, std::size_t length, uint8_t type, uint8_t instrument)
{
    Put(at, (static_cast<uint32_t>(length) << 16) | (uint32_t{type} << 8) | instrument);
}

// The min/max pyramid of whole 256-sample blocks: all level-0 entries (16 samples), then
// level 1 (32), ... level 4 (256); each entry min then max. Each level is made from the one
// below it. Writes 124 bytes per block at `out`. Written without calls in its loops: the
// AddressSanitizer build runs it unoptimised, where std::min and a vector's operator[] are
// calls, and it took a seventh of the recorder's tests' time there.
void WriteStatistics(uint8_t* out, const int16_t* samples, std::size_t blocks)
{
    const std::size_t level0 = blocks * 16;
    std::vector<int16_t> buffer(2 * level0 * 2);  // min/max pairs of every level, level by level
    int16_t* levels = buffer.data();
    for (std::size_t e = 0; e < level0; ++e)
    {
        const int16_t* block = samples + 16 * e;
        int16_t lo = block[0], hi = block[0];
        for (int i = 1; i < 16; ++i)
        {
            const int16_t v = block[i];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        levels[2 * e] = lo;
        levels[2 * e + 1] = hi;
    }
    std::size_t from = 0, count = level0, to = 2 * level0;
    for (int level = 1; level <= 4; ++level)
    {
        const int16_t* below = levels + from;
        int16_t* here = levels + to;
        for (std::size_t e = 0; e < count / 2; ++e)
        {
            here[2 * e] = below[4 * e] < below[4 * e + 2] ? below[4 * e] : below[4 * e + 2];
            here[2 * e + 1] = below[4 * e + 1] > below[4 * e + 3] ? below[4 * e + 1] : below[4 * e + 3];
        }
        from = to;
        to += count;
        count /= 2;
    }
    std::memcpy(out, levels, 2 * to);  // 62 values per block
}

// An analog input through a low and a high threshold (above high: 1, below low: 0, between:
// unchanged), as runs at the ADC rate. The run table starts at sample `origin` of the
// signal's period, at a level change, so that its levels alternate when it repeats; a signal
// that never changes level is one run.
EmulatedDigitalSignal DerivedSignal(const std::vector<int16_t>& x, int16_t low, int16_t high, bool invert,
                                    uint64_t& origin)
{
    auto update = [&](bool level, int16_t v) { return v > high ? true : (v < low ? false : level); };
    bool level = false;
    for (int16_t v : x)
        level = update(level, v);  // one period to settle: the level at each period start repeats
    EmulatedLevelPieces pieces;
    for (int16_t v : x)
    {
        level = update(level, v);
        AppendLevel(pieces, level, 1);
    }
    EmulatedDigitalSignal signal = PeriodicSignal(std::move(pieces), origin);
    signal.initialLevel = signal.initialLevel != invert;
    return signal;
}

}  // namespace

struct EmulatedStreamGenerator::Waveform
{
    uint64_t trigger = 0;  // output sample of the trigger
    bool automatic = false;
    uint64_t baseId = 0;
    uint32_t chunkSamples = 0;
    uint32_t chunkCount = 0;
    uint32_t chunk = 0;            // next chunk to send
    std::size_t channelIndex = 0;  // next channel of that chunk
    std::vector<int> channels;
    bool overflowed = false;
    bool cut = false;  // the chunk being sent is the last (aborted)
};

struct EmulatedStreamGenerator::DigitalStream
{
    bool derived = false;
    int port = 0;
    int channel = 0;
    uint8_t instrumentId = 0;
    uint32_t configId = 0;
    double samplesPerAdc = 1;
    int16_t low = 0, high = 0;
    bool invert = false;
    uint32_t minimumPulseSamples = 0;  // the glitch filter's
    EmulatedDigitalSignal signal;
    uint64_t start = 0;     // first sample (the channel's own sample rate)
    uint64_t position = 0;  // next sample to send
    uint64_t origin = 0;    // the sample of the signal where its run table begins
    bool started = false;
    bool held = false;           // a late cable's: sends nothing until it is placed
    uint64_t stop = UINT64_MAX;  // a stopping cable's: the first sample it never sends
    // A restarting cable's: how often, and the sample where its next restart begins.
    uint64_t restartEvery = 0;
    uint64_t nextRestart = UINT64_MAX;
    std::size_t run = 0;  // cursor: run index in the period and samples already used of it
    uint64_t used = 0;
    bool level = false;
    // The period's runs encoded once: run i's bytes start at encodedAt[i]; samplesBefore[i]
    // counts the samples of the runs before it (both with one entry more at the end).
    std::vector<uint8_t> encoded;
    std::vector<uint32_t> encodedAt;
    std::vector<uint64_t> samplesBefore;
    std::vector<uint8_t> tile;  // whole periods, encoded, at least 512 bytes
    uint64_t tileSamples = 0;

    void Encode()
    {
        encoded.clear();
        encodedAt.assign(1, 0);
        samplesBefore.assign(1, 0);
        for (uint64_t r : signal.runs)
        {
            AppendEmulatedRun(encoded, r);
            encodedAt.push_back(static_cast<uint32_t>(encoded.size()));
            samplesBefore.push_back(samplesBefore.back() + r);
        }
        const std::size_t periods = std::max<std::size_t>(1, 512 / encoded.size());
        tile.clear();
        for (std::size_t i = 0; i < periods; ++i)
            tile.insert(tile.end(), encoded.begin(), encoded.end());
        tileSamples = periods * samplesBefore.back();
    }
};

EmulatedStreamGenerator::EmulatedStreamGenerator(const EmulatedKezOptions& options,
                                                 std::weak_ptr<EmulatedKezInstrument> kez)
    : mOptions(options), mKez(std::move(kez)), mPaced(options.paced)
{
}

EmulatedStreamGenerator::EmulatedStreamGenerator(const EmulatedKezOptions& options, EmulatedCaptureSettings settings,
                                                 bool linkLimited)
    : mOptions(options), mPaced(linkLimited), mFixed(settings)
{
    Restart(settings, 0);
    mVersion = 0;
}

EmulatedStreamGenerator::~EmulatedStreamGenerator() = default;

void EmulatedStreamGenerator::Attach(std::weak_ptr<EmulatedUsbDevice> device)
{
    std::lock_guard lock(mMutex);
    mDevice = std::move(device);
}

uint64_t EmulatedStreamGenerator::BytesProduced() const
{
    std::lock_guard lock(mMutex);
    return mProduced;
}

void EmulatedStreamGenerator::BuildTables()
{
    const uint32_t r = mSettings.ratio;
    for (int c = 0; c < 4; ++c)
    {
        const std::vector<int16_t>& x = mOptions.signals.analog[c].codes;
        const uint64_t p = x.size();
        const uint64_t q = p / std::gcd(p, uint64_t{r});
        std::vector<int16_t>& y = mTables[c];
        y.assign(q, 0);
        if (mSettings.downsampleMode == 1 && r > 1)
        {
            std::vector<int64_t> prefix(p + 1, 0);
            for (uint64_t i = 0; i < p; ++i)
                prefix[i + 1] = prefix[i] + x[i];
            auto sum = [&](uint64_t from, uint64_t count) {
                const uint64_t a = from % p;
                int64_t s = static_cast<int64_t>(count / p) * prefix[p];
                const uint64_t rest = count % p;
                s += a + rest <= p ? prefix[a + rest] - prefix[a] : prefix[p] - prefix[a] + prefix[a + rest - p];
                return s;
            };
            for (uint64_t i = 0; i < q; ++i)
                y[i] = static_cast<int16_t>(std::floor(static_cast<double>(sum(i * r, r)) / r));
        }
        else
            for (uint64_t i = 0; i < q; ++i)
                y[i] = x[(i * r) % p];
    }
    mCrossings = EmulatedTriggerPoints(mTables[mSettings.triggerChannel], mSettings);
}

int16_t EmulatedStreamGenerator::Output(int channel, uint64_t index) const
{
    const std::vector<int16_t>& y = mTables[channel];
    return y[index % y.size()];
}

std::optional<uint64_t> EmulatedStreamGenerator::NextCrossing(uint64_t from) const
{
    if (mCrossings.empty())
        return std::nullopt;
    const uint64_t q = mTables[mSettings.triggerChannel].size();
    const uint64_t base = from - from % q;
    const auto it = std::lower_bound(mCrossings.begin(), mCrossings.end(), from % q);
    return it != mCrossings.end() ? base + *it : base + q + mCrossings.front();
}

void EmulatedStreamGenerator::Restart(const EmulatedCaptureSettings& s, uint64_t position)
{
    // A timestamp that went back (reset) starts everything anew.
    const bool sameEpoch = mRunning && position >= mLastPosition;
    mLastPosition = position;
    if (!sameEpoch)
        mDigital.clear();
    const bool analogSame = sameEpoch && AnalogKey(s) == AnalogKey(mSettings);
    mSettings = s;
    mRunning = true;
    if (!analogSame)
    {
        mStart = position;
        BuildTables();
        mWaveform.reset();
        mOneShotDone = false;
        mWaveformsPlanned = 0;
        const uint64_t first = (position + s.ratio - 1) / s.ratio;
        mNextTriggerMin =
            first + static_cast<uint64_t>(std::max<int64_t>(0, -s.startIndex)) + s.initialMaskSamples / s.ratio + 1;
    }

    // Digital streams: keep those whose settings did not change, start the others here.
    std::vector<std::unique_ptr<DigitalStream>> streams;
    auto keep = [&](DigitalStream& wanted) {
        for (auto& d : mDigital)
            if (d && d->derived == wanted.derived && d->port == wanted.port && d->channel == wanted.channel &&
                d->instrumentId == wanted.instrumentId && d->configId == wanted.configId && d->low == wanted.low &&
                d->high == wanted.high && d->invert == wanted.invert &&
                d->minimumPulseSamples == wanted.minimumPulseSamples)
                return std::move(d);
        return std::unique_ptr<DigitalStream>{};
    };
    if (s.dataPath)
    {
        for (int c = 0; c < 4; ++c)
        {
            if (!s.DerivedEnabled(c))
                continue;
            DigitalStream d;
            d.derived = true;
            d.channel = c;
            d.configId = s.derivedConfigId;
            d.low = s.derivedLow[c];
            d.high = s.derivedHigh[c];
            d.invert = s.derivedInvert[c];
            if (auto kept = keep(d))
            {
                streams.push_back(std::move(kept));
                continue;
            }
            d.signal = DerivedSignal(mOptions.signals.analog[c].codes, d.low, d.high, d.invert, d.origin);
            d.samplesPerAdc = 1;
            streams.push_back(std::make_unique<DigitalStream>(std::move(d)));
        }
        for (int p = 0; p < 5; ++p)
            for (int c = 0; c < 4; ++c)
            {
                if (!s.CableEnabled(p, c))
                    continue;
                DigitalStream d;
                d.port = p;
                d.channel = c;
                d.instrumentId = s.cableInstrumentIds[p];
                d.configId = s.cableConfigIds[p];
                d.invert = s.cableInvert[4 * p + c];
                d.minimumPulseSamples = s.cableMinimumPulseSamples[4 * p + c];
                if (auto kept = keep(d))
                {
                    streams.push_back(std::move(kept));
                    continue;
                }
                d.signal = GlitchFiltered(mOptions.signals.cable[c], d.minimumPulseSamples, d.origin);
                d.signal.initialLevel = d.signal.initialLevel != d.invert;
                d.samplesPerAdc = mOptions.smartCableSampleRateHz / mOptions.adcSampleRateHz;
                streams.push_back(std::make_unique<DigitalStream>(std::move(d)));
            }
    }
    for (auto& d : streams)
        if (!d->started)
        {
            // A late cable waits for its waveform (PlanWaveform), however the settings change.
            d->held = !d->derived && mOptions.stream.cablesFromWaveform.has_value() &&
                      (d->held || mWaveformsPlanned < *mOptions.stream.cablesFromWaveform);
            if (!d->held)
                PlaceAt(*d, static_cast<uint64_t>(std::ceil(static_cast<double>(position) * d->samplesPerAdc)));
        }
    mDigital = std::move(streams);
}

EmulatedCaptureSettings EmulatedStreamGenerator::ScopeHeldBack(EmulatedCaptureSettings settings, Clock::time_point now)
{
    // The data path serves every instrument: its change takes over at once.
    const auto scopeOf = [](EmulatedCaptureSettings a) {
        a.dataPath = false;
        return std::tuple(AnalogKey(a), a.hysteresisFalling, a.hysteresisRising, a.normalTimeoutSamples,
                          a.channelEnables & kScopeEnables, a.derivedLow, a.derivedHigh, a.derivedInvert,
                          a.derivedConfigId);
    };
    if (mOptions.stream.scopeStartsLate.count() == 0 || !mRunning || scopeOf(settings) == scopeOf(mSettings))
    {
        mScopeChangeSince.reset();
        return settings;
    }
    if (!mScopeChangeSince)
        mScopeChangeSince = now;
    if (now >= *mScopeChangeSince + mOptions.stream.scopeStartsLate)
    {
        mScopeChangeSince.reset();
        return settings;
    }
    // The cables' part takes over; the oscilloscope goes on as it was.
    EmulatedCaptureSettings held = mSettings;
    held.dataPath = settings.dataPath;
    held.channelEnables = (settings.channelEnables & ~kScopeEnables) | (mSettings.channelEnables & kScopeEnables);
    held.cableConfigIds = settings.cableConfigIds;
    held.cableInstrumentIds = settings.cableInstrumentIds;
    held.cableInvert = settings.cableInvert;
    held.cableMinimumPulseSamples = settings.cableMinimumPulseSamples;
    return held;
}

uint64_t EmulatedStreamGenerator::SentUpTo() const
{
    uint64_t adc = 0;
    for (const auto& d : mDigital)
        if (d->started)
            adc = std::max(adc, static_cast<uint64_t>(std::ceil(static_cast<double>(d->position) / d->samplesPerAdc)));
    if (mWaveform)
    {
        const Waveform& w = *mWaveform;
        const uint64_t length = static_cast<uint64_t>(mSettings.WaveformLength());
        const uint64_t sent = std::min<uint64_t>(length, uint64_t{w.chunk} * w.chunkSamples);
        adc = std::max(adc, (w.trigger + mSettings.startIndex + sent) * mSettings.ratio);
    }
    return adc;
}

void EmulatedStreamGenerator::EndStreamsOfGoneCables(uint16_t cablePorts, uint64_t positionAdc)
{
    for (auto& d : mDigital)
    {
        if (!d || d->derived || d->held || ((cablePorts >> d->port) & 1) != 0)
            continue;
        // What it captured up to here still goes out; nothing after. An earlier end stays.
        const auto at = static_cast<uint64_t>(std::ceil(static_cast<double>(positionAdc) * d->samplesPerAdc));
        const uint64_t stop = std::max(d->position, at);
        if (stop >= d->stop)
            continue;
        d->stop = stop;
        // What it sends in all, for whoever checks that the host kept it.
        ZLOG_INFO(Loggers::usb, "Emulated cable on port {} left: channel {} sends samples {} to {} ({:.9f} s)", d->port,
                  d->channel, d->start, d->stop,
                  static_cast<double>(d->stop - d->start) / (d->samplesPerAdc * mOptions.adcSampleRateHz));
    }
}

void EmulatedStreamGenerator::PlaceAt(DigitalStream& d, uint64_t start) const
{
    d.held = false;
    d.start = start;
    d.position = d.start;
    if (const auto ms = mOptions.stream.cableStopsAfterMs; ms && !d.derived && d.port == 0)
    {
        // Whole samples of the cable's own clock, rounded up; an absurd length never ends.
        const double samples = std::ceil(static_cast<double>(*ms) * mOptions.smartCableSampleRateHz / 1000);
        d.stop = samples < static_cast<double>(kUnlimited) ? start + static_cast<uint64_t>(samples) : UINT64_MAX;
    }
    d.restartEvery = 0;
    d.nextRestart = UINT64_MAX;
    if (const auto ms = mOptions.stream.cableRestartsEveryMs; ms && !d.derived && d.port == 0)
    {
        // As the stop: whole samples, rounded up; an absurd period never comes.
        const double samples = std::ceil(static_cast<double>(*ms) * mOptions.smartCableSampleRateHz / 1000);
        if (samples >= 1 && samples < static_cast<double>(kUnlimited))
        {
            d.restartEvery = static_cast<uint64_t>(samples);
            d.nextRestart = start + d.restartEvery;
        }
    }
    // Place the run cursor at the start sample.
    const uint64_t period = d.signal.Period();
    uint64_t offset = (d.start % period + period - d.origin % period) % period;
    d.run = 0;
    d.level = d.signal.initialLevel;
    while (offset >= d.signal.runs[d.run])
    {
        offset -= d.signal.runs[d.run];
        d.run = (d.run + 1) % d.signal.runs.size();
        d.level = !d.level;
    }
    d.used = offset;
}

bool EmulatedStreamGenerator::PlanWaveform(uint64_t limit)
{
    const EmulatedCaptureSettings& s = mSettings;
    if (!s.dataPath || mOneShotDone || (s.channelEnables >> 24) == 0 || s.WaveformLength() <= 0)
        return false;
    const uint64_t length = static_cast<uint64_t>(s.WaveformLength());
    const uint64_t from = mNextTriggerMin;
    // Nothing to plan before its earliest data could exist.
    if (from * s.ratio > limit)
        return false;
    auto w = std::make_unique<Waveform>();
    const bool freeRun = s.triggerMode == 3;
    if (freeRun)
    {
        w->trigger = from;
        w->automatic = true;
    }
    else
    {
        // A trigger that is not enabled fires no event: only the auto time-out ends the wait.
        const bool armed = s.triggerEnabled;
        const std::optional<uint64_t> crossing = armed ? NextCrossing(from) : std::nullopt;
        const uint64_t window = s.autoTimeoutSamples / s.ratio;
        if (s.triggerMode == 1 && (window > 0 || !armed) && (!crossing || *crossing > from + window))
        {
            w->trigger = from + window;
            w->automatic = true;
        }
        else if (crossing)
            w->trigger = *crossing;
        else
            return false;
    }
    for (int c = 0; c < 4; ++c)
        if (s.AnalogEnabled(c))
            w->channels.push_back(c);
    w->chunkSamples = s.samplesPerChunk == 0 ? 7680 : s.samplesPerChunk;
    w->chunkCount = static_cast<uint32_t>((length + w->chunkSamples - 1) / w->chunkSamples);
    w->baseId = mNextWaveformId;
    mNextWaveformId += w->chunkCount;
    if (freeRun)
        mNextTriggerMin = w->trigger + length;
    else
        mNextTriggerMin = w->trigger + std::max(s.maskSamples / s.ratio, length) + s.holdoffSamples / s.ratio;
    if (s.triggerMode == 2)
        mOneShotDone = true;
    // Late cables begin halfway through their waveform.
    if (++mWaveformsPlanned == mOptions.stream.cablesFromWaveform)
    {
        const double middleAdc = static_cast<double>((w->trigger + s.startIndex + length / 2) * s.ratio);
        for (auto& d : mDigital)
            if (d->held)
                PlaceAt(*d, static_cast<uint64_t>(std::ceil(middleAdc * d->samplesPerAdc)));
    }
    mWaveform = std::move(w);
    return true;
}

std::size_t EmulatedStreamGenerator::ChunkPacketBytes() const
{
    const Waveform& w = *mWaveform;
    const uint64_t length = static_cast<uint64_t>(mSettings.WaveformLength());
    const uint64_t count = std::min<uint64_t>(w.chunkSamples, length - uint64_t{w.chunk} * w.chunkSamples);
    const bool stats = mSettings.stats && count % 256 == 0 && count > 0;
    return 4 + 20 + (w.chunk == 0 ? 16 : 0) + 2 * WordSamples(count) + (stats ? 124 * (count / 256) : 0);
}

std::size_t EmulatedStreamGenerator::EmitChunk(uint8_t* out)
{
    Waveform& w = *mWaveform;
    const EmulatedCaptureSettings& s = mSettings;
    const int channel = w.channels[w.channelIndex];
    const uint64_t length = static_cast<uint64_t>(s.WaveformLength());
    const uint64_t first = w.trigger + s.startIndex + uint64_t{w.chunk} * w.chunkSamples;
    const uint64_t count = std::min<uint64_t>(w.chunkSamples, length - uint64_t{w.chunk} * w.chunkSamples);
    const bool isFirst = w.chunk == 0;
    bool isLast = w.chunk + 1 == w.chunkCount || w.cut;
    if (mOptions.stream.cutWaveforms && w.chunk + 1 >= (w.chunkCount + 1) / 2)
        isLast = w.cut = true;

    if (mPaced && w.channelIndex == 0)
    {
        const double dataTime = static_cast<double>((first + count) * s.ratio) / mOptions.adcSampleRateHz;
        const double lag = mLinkSeconds - dataTime;
        if (lag > kLinkSlackSeconds)
        {
            if (isFirst)
            {
                // The DDR overflowed before this waveform could start: it is lost.
                mPreviousOverflow = true;
                mWaveform.reset();
                return 0;
            }
            w.overflowed = true;
            if (s.abortOnOverflow)
                isLast = w.cut = true;
        }
    }

    const bool stats = s.stats && count % 256 == 0 && count > 0;
    uint16_t flags = static_cast<uint16_t>(channel);
    flags |= isFirst ? 1 << 9 : 0;
    flags |= isLast ? 1 << 8 : 0;
    flags |= stats ? 1 << 12 : 0;
    flags |= w.automatic ? 1 << 13 : 0;
    flags |= (isFirst && mPreviousOverflow) ? 1 << 14 : 0;
    flags |= (isLast && w.overflowed) ? 1 << 15 : 0;

    // An odd count goes out with one sample more, the one that follows: packets are whole words.
    const uint64_t sent = WordSamples(count);
    const std::size_t payload = 20 + (isFirst ? 16 : 0) + 2 * sent + (stats ? 124 * (count / 256) : 0);
    uint8_t* at = out;
    uint8_t type = 0;
    std::size_t lengthField = 4 + payload;
    if (mOptions.stream.badPacketType && !mTypeFaultDone)
        type = 2, mTypeFaultDone = true;
    else if (mOptions.stream.badPacketLength && !mLengthFaultDone)
        lengthField += 2, mLengthFaultDone = true;
    Header(at, lengthField, type, 0);
    Put(at, s.scopeConfigIds[channel]);
    const uint64_t id = w.baseId + w.chunk;
    Put(at, static_cast<uint32_t>(id));
    Put(at, static_cast<uint16_t>(id >> 32));
    Put(at, flags);
    const uint64_t adc = w.trigger * s.ratio;
    Put(at, (adc & ~uint64_t{7}) | ((adc & 7) / s.ratio));
    if (isFirst)
        for (int i = -4; i < 4; ++i)
            Put(at, Output(s.triggerChannel, w.trigger + i));
    const uint8_t* samples = at;
    const std::vector<int16_t>& y = mTables[channel];
    uint64_t index = first % y.size();
    for (uint64_t left = sent; left > 0;)
    {
        const uint64_t n = std::min<uint64_t>(left, y.size() - index);
        std::memcpy(at, y.data() + index, 2 * n);
        at += 2 * n;
        left -= n;
        index = 0;
    }
    if (stats)
    {
        WriteStatistics(at, reinterpret_cast<const int16_t*>(samples), count / 256);
        at += 124 * (count / 256);
    }
    const std::size_t bytes = static_cast<std::size_t>(at - out);
    if (mPaced)
    {
        const double dataTime = static_cast<double>((first + count) * s.ratio) / mOptions.adcSampleRateHz;
        mLinkSeconds = std::max(mLinkSeconds, dataTime) +
                       static_cast<double>(bytes) / static_cast<double>(mOptions.linkBytesPerSecond);
    }

    if (isFirst)
        mPreviousOverflow = false;
    if (++w.channelIndex == w.channels.size())
    {
        w.channelIndex = 0;
        ++w.chunk;
        if (isLast)
            mWaveform.reset();
    }
    // A packet lost on the way: made and paced as any other, then never sent.
    const uint64_t every = mOptions.stream.dropWaveformChunkEvery;
    const bool lostInTurn = every > 0 && ++mWaveformPackets % every == 0;
    // One channel's last chunk of every other waveform, the second one first.
    const bool lostLast = isLast && mOptions.stream.dropLastChunkOfChannel == channel && ++mChannelLastChunks % 2 == 0;
    return lostInTurn || lostLast ? 0 : bytes;
}

std::size_t EmulatedStreamGenerator::EmitDigital(DigitalStream& d, uint64_t limitAdc, uint8_t* out)
{
    const uint64_t limit = limitAdc >= kUnlimited
                               ? d.position + kMaxDigitalSpan
                               : static_cast<uint64_t>(static_cast<double>(limitAdc) * d.samplesPerAdc);
    const uint64_t end = std::min({limit, d.position + kMaxDigitalSpan, d.stop, d.nextRestart});
    if (end <= d.position)
        return 0;
    // The runs go where they belong in the packet; the header in front of them is written last.
    const bool start = !d.started;
    uint8_t* const runs = out + 4 + 4 + (start ? 12 : 0);
    uint8_t* r = runs;
    const auto used = [&] { return static_cast<std::size_t>(r - runs); };
    const auto copy = [&](const uint8_t* from, std::size_t n) {
        std::memcpy(r, from, n);
        r += n;
    };
    const bool firstLevel = d.level;
    uint64_t at = d.position;
    if (d.encoded.empty())
        d.Encode();
    if (d.signal.runs.size() == 1)
    {
        // A level that never changes (a derived input that never crosses its thresholds):
        // one run to the span's end, which the next packet continues at the same level.
        r = WriteEmulatedRun(r, end - at);
        at = end;
    }
    while (at < end && used() < kMaxRunBytes)
    {
        if (d.used == 0 && d.run == 0)
        {
            // Whole periods: a tile of them at a time.
            const uint64_t tiles =
                std::min<uint64_t>((end - at) / d.tileSamples, (kMaxRunBytes - used()) / d.tile.size());
            for (uint64_t t = 0; t < tiles; ++t)
                copy(d.tile.data(), d.tile.size());
            at += tiles * d.tileSamples;
            // The tiles may have reached the span's end or the byte budget: look again, or
            // the step below would write a run of no samples.
            if (tiles != 0)
                continue;
        }
        if (d.used == 0)
        {
            // Whole runs up to the span's end, the byte budget or the period's end: copied
            // from the encoded period at once.
            const std::size_t first = d.run;
            const uint64_t samplesLimit = d.samplesBefore[first] + (end - at);
            const std::size_t bytesLimit = d.encodedAt[first] + (kMaxRunBytes - used());
            const auto bySamples = std::upper_bound(d.samplesBefore.begin() + static_cast<std::ptrdiff_t>(first),
                                                    d.samplesBefore.end(), samplesLimit) -
                                   1;
            const auto byBytes = std::upper_bound(d.encodedAt.begin() + static_cast<std::ptrdiff_t>(first),
                                                  d.encodedAt.end(), static_cast<uint32_t>(bytesLimit)) -
                                 1;
            const std::size_t last =
                std::min<std::size_t>(bySamples - d.samplesBefore.begin(), byBytes - d.encodedAt.begin());
            if (last > first)
            {
                copy(d.encoded.data() + d.encodedAt[first], d.encodedAt[last] - d.encodedAt[first]);
                at += d.samplesBefore[last] - d.samplesBefore[first];
                if (d.signal.runs.size() > 1 && (last - first) % 2 == 1)
                    d.level = !d.level;
                d.run = last % d.signal.runs.size();
                continue;
            }
        }
        const uint64_t left = d.signal.runs[d.run] - d.used;
        const uint64_t n = std::min(left, end - at);
        r = WriteEmulatedRun(r, n);
        at += n;
        d.used += n;
        if (d.used == d.signal.runs[d.run])
        {
            d.used = 0;
            d.run = (d.run + 1) % d.signal.runs.size();
            if (d.signal.runs.size() > 1)
                d.level = !d.level;
        }
    }
    // A malformed run string on purpose: a last byte that announces a further one, which never
    // comes. The packet's samples are sent all the same; the next packet follows them.
    const uint64_t every = mOptions.stream.badDigitalRunsEvery;
    if (every > 0 && ++mDigitalPackets % every == 0)
        *r++ = 0x40;
    // A run cut at the packet's end continues in the next packet, which starts at its level.
    uint32_t word = (static_cast<uint32_t>(used()) << 16) | (start ? 1u << 9 : 0) | (firstLevel ? 1u << 8 : 0) |
                    static_cast<uint32_t>(d.channel);
    const std::size_t payload = 4 + (start ? 12 : 0) + used();
    const std::size_t padded = (payload + 3) & ~std::size_t{3};
    uint8_t* header = out;
    Header(header, 4 + padded, 1, d.derived ? 0 : d.instrumentId);
    Put(header, word);
    if (start)
    {
        Put(header, d.configId);
        Put(header, d.start);
    }
    std::memset(r, 0, padded - payload);
    d.started = true;
    d.position = at;
    if (d.position == d.nextRestart)
    {
        // Restarted in place: the next packet starts the stream again where this one ended.
        d.started = false;
        d.start = d.position;
        d.nextRestart = d.position + d.restartEvery;
    }
    return 4 + padded;
}

bool EmulatedStreamGenerator::NextPacket(uint64_t limit, std::span<uint8_t> direct, std::size_t& written)
{
    written = 0;
    // Straight into `direct` when the packet's largest size fits there, else behind mPending.
    const auto emit = [&](std::size_t largest, const auto& write) {
        if (direct.size() >= largest)
            return written = write(direct.data());
        const std::size_t at = mPending.size();
        mPending.resize(at + largest);
        const std::size_t n = write(mPending.data() + at);
        mPending.resize(at + n);
        return n;
    };
    // Bounded: waveforms lost to an overflow are skipped a thousand at a time at most.
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        // Planned before the choice: unpaced, a digital packet is always due, and a waveform
        // planned only when nothing else is would never come.
        if (!mWaveform)
            PlanWaveform(limit);
        // The packet whose data ends first goes out first.
        double bestEnd = 0;
        int best = -2;  // -1: the waveform chunk
        if (mWaveform)
        {
            const Waveform& w = *mWaveform;
            const uint64_t length = static_cast<uint64_t>(mSettings.WaveformLength());
            const uint64_t endSample =
                w.trigger + mSettings.startIndex + std::min<uint64_t>(length, uint64_t{w.chunk + 1} * w.chunkSamples);
            const uint64_t endAdc = endSample * mSettings.ratio;
            // A full lag queue holds the oscilloscope back where it is.
            if (endAdc <= limit && !(mOptions.stream.scopeLag.count() > 0 && mScopeLagged.Full()))
            {
                best = -1;
                bestEnd = static_cast<double>(endAdc);
            }
        }
        for (std::size_t i = 0; i < mDigital.size(); ++i)
        {
            const DigitalStream& d = *mDigital[i];
            // A full lag queue holds its streams back where they are.
            const std::chrono::milliseconds lag = d.derived ? mOptions.stream.scopeLag : mOptions.stream.cableLag;
            if (d.held || (lag.count() > 0 && (d.derived ? mScopeLagged : mCableLagged).Full()))
                continue;
            const double limitOwn = limit >= kUnlimited ? static_cast<double>(d.position + kMaxDigitalSpan)
                                                        : static_cast<double>(limit) * d.samplesPerAdc;
            const double end = std::min({limitOwn, static_cast<double>(d.position + kMaxDigitalSpan),
                                         static_cast<double>(d.stop), static_cast<double>(d.nextRestart)});
            if (end < static_cast<double>(d.position) + 1)
                continue;
            const double endAdc = end / d.samplesPerAdc;
            if (best == -2 || endAdc < bestEnd)
            {
                best = static_cast<int>(i);
                bestEnd = endAdc;
            }
        }
        // Made now, as ever, then held: ReleaseLagged sends it once it is due. Made where its
        // largest size fits, held in storage of its own size: the queue holds, and its bound
        // counts, what the packet takes.
        if (best == -1)
        {
            if (mOptions.stream.scopeLag.count() > 0)
            {
                mLagMade.resize(ChunkPacketBytes());
                const std::size_t made = EmitChunk(mLagMade.data());
                if (made == 0)
                    continue;
                Hold(mScopeLagged, mOptions.stream.scopeLag, made);
                return true;
            }
            if (emit(ChunkPacketBytes(), [&](uint8_t* out) { return EmitChunk(out); }) == 0)
                continue;  // the chunk was lost or its waveform dropped: look again
            return true;
        }
        if (best >= 0)
        {
            DigitalStream& d = *mDigital[best];
            const std::chrono::milliseconds lag = d.derived ? mOptions.stream.scopeLag : mOptions.stream.cableLag;
            if (lag.count() > 0)
            {
                mLagMade.resize(kMaxDigitalPacketBytes);
                Hold(d.derived ? mScopeLagged : mCableLagged, lag, EmitDigital(d, limit, mLagMade.data()));
                return true;
            }
            emit(kMaxDigitalPacketBytes, [&](uint8_t* out) { return EmitDigital(d, limit, out); });
            return true;
        }
        return false;
    }
    return false;
}

std::size_t EmulatedStreamGenerator::Produce(std::span<uint8_t> out, uint64_t limit)
{
    std::size_t written = 0;
    while (written < out.size())
    {
        if (mPendingOffset == mPending.size())
        {
            mPending.clear();
            mPendingOffset = 0;
            // A packet that fits goes straight into the read's buffer; the one that runs
            // across its end is staged in mPending.
            std::size_t direct = 0;
            if (!NextPacket(limit, out.subspan(written), direct))
                break;
            written += direct;
            continue;
        }
        const std::size_t n = std::min(out.size() - written, mPending.size() - mPendingOffset);
        std::memcpy(out.data() + written, mPending.data() + mPendingOffset, n);
        written += n;
        mPendingOffset += n;
    }
    mProduced += written;
    return written;
}

std::size_t EmulatedStreamGenerator::Staged() const { return mPending.size() - mPendingOffset; }

std::size_t EmulatedStreamGenerator::TakeStaged(std::span<uint8_t> out, std::size_t n, Clock::time_point now)
{
    std::memcpy(out.data(), mPending.data() + mPendingOffset, n);
    mPendingOffset += n;
    mProduced += n;
    if (mPendingOffset == mPending.size())
    {
        mPending.clear();
        mPendingOffset = 0;
    }
    else
    {
        // At most a packet is left: it waits for the next read from now on.
        mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(mPendingOffset));
        mPendingOffset = 0;
        mStagedSince = now;
    }
    return n;
}

void EmulatedStreamGenerator::Hold(LagQueue& queue, std::chrono::milliseconds lag, std::size_t made)
{
    const Clock::time_point due =
        std::max(mNow + lag, queue.packets.empty() ? Clock::time_point{} : queue.packets.back().due);
    queue.packets.push_back(
        {due, std::vector<uint8_t>(mLagMade.begin(), mLagMade.begin() + static_cast<std::ptrdiff_t>(made))});
    queue.bytes += queue.packets.back().Held();
}

void EmulatedStreamGenerator::ReleaseLagged(Clock::time_point now)
{
    for (;;)
    {
        LagQueue* first = nullptr;
        for (LagQueue* queue : {&mCableLagged, &mScopeLagged})
            if (!queue->packets.empty() && queue->packets.front().due <= now &&
                (!first || queue->packets.front().due < first->packets.front().due))
                first = queue;
        if (!first)
            return;
        const std::vector<uint8_t>& bytes = first->packets.front().bytes;
        mPending.insert(mPending.end(), bytes.begin(), bytes.end());
        first->bytes -= first->packets.front().Held();
        first->packets.pop_front();
    }
}

std::optional<EmulatedStreamGenerator::Clock::time_point> EmulatedStreamGenerator::FirstLaggedDue() const
{
    std::optional<Clock::time_point> due;
    for (const LagQueue* queue : {&mCableLagged, &mScopeLagged})
        if (!queue->packets.empty() && (!due || queue->packets.front().due < *due))
            due = queue->packets.front().due;
    return due;
}

std::size_t EmulatedStreamGenerator::LaggedBytesHeld() const
{
    std::lock_guard lock(mMutex);
    std::size_t held = 0;
    for (const LagQueue* queue : {&mCableLagged, &mScopeLagged})
        for (const Lagged& lagged : queue->packets)
            held += lagged.Held();
    return held;
}

std::optional<EmulatedReadOutcome> EmulatedStreamGenerator::Next(std::span<uint8_t> buffer, Clock::time_point now,
                                                                 Clock::time_point& retryAt)
{
    std::shared_ptr<EmulatedKezInstrument> kez = mKez.lock();
    std::unique_lock lock(mMutex);
    mNow = now;
    uint64_t limit = kUnlimited;
    if (mFixed)
    {
        // Fixed settings: every read is filled at once.
    }
    else
    {
        if (!kez)
        {
            retryAt = Clock::time_point::max();
            return std::nullopt;
        }
        const uint64_t version = kez->CaptureVersion();
        const bool scopeDue = mScopeChangeSince && now >= *mScopeChangeSince + mOptions.stream.scopeStartsLate;
        if (version != mVersion || scopeDue)
        {
            mVersion = version;
            // Unpaced, the stream runs ahead of the clock: settings take over where it has got
            // to, as on an instrument whose stream carries nothing of a time yet to come.
            const uint64_t timestamp = kez->Timestamp();
            Restart(ScopeHeldBack(kez->CaptureSettings(), now), mPaced ? timestamp : std::max(timestamp, SentUpTo()));
        }
        if (mPaced)
        {
            limit = kez->Timestamp();
            // A held packet is due its lag after its data was: at the earliest after the limit
            // was read, whenever the caller took `now`.
            mNow = std::max(now, mOptions.now());
        }
        EndStreamsOfGoneCables(kez->CablePorts(), mPaced ? limit : 0);
    }
    const bool paced = mPaced && !mFixed;
    if (!mSettings.dataPath)
    {
        retryAt = now + std::chrono::milliseconds(5);
        return std::nullopt;
    }

    // A cable plugged, then unplugged, while data flows.
    std::optional<std::optional<EmulatedCableOptions>> cableChange;
    if (kez && mOptions.cableBlinkAfter)
    {
        if (!mDataPathSince)
            mDataPathSince = now;
        const auto step = *mOptions.cableBlinkAfter;
        if (mBlinkStep == 0 && now >= *mDataPathSince + step)
            cableChange.emplace(PluggedCable()), mBlinkStep = 1;
        else if (mBlinkStep == 1 && now >= *mDataPathSince + 2 * step)
        {
            cableChange.emplace(std::nullopt), mBlinkStep = 2;
            // It leaves now: its data ends where this read's may reach, whenever the next read
            // comes.
            EndStreamsOfGoneCables(static_cast<uint16_t>(kez->CablePorts() & ~(1u << 1)), paced ? limit : 0);
        }
    }

    const std::size_t size = std::min(buffer.size(), kMaxBuffer) & ~std::size_t{3};
    std::size_t n = 0;
    if (paced)
    {
        // As the real bulk endpoint: a read completes with a full buffer once that much data
        // is due, or with what has waited for the device's flush time-out.
        const uint32_t flushTicks = kez->FpgaRegister(0x024) & 0x7FFFFFFF;
        const auto flush = std::chrono::nanoseconds(flushTicks == 0 ? 5'000'000 : uint64_t{flushTicks} * 10);
        const bool wasEmpty = Staged() == 0;
        std::size_t direct = 0;
        while (Staged() < size && NextPacket(limit, {}, direct))
        {
        }
        // Behind what this read made: the held packets never delay the others.
        ReleaseLagged(now);
        const std::size_t staged = Staged();
        if (wasEmpty && staged > 0)
            mStagedSince = now;
        if (staged >= size || (staged > 0 && now >= mStagedSince + flush))
            n = TakeStaged(buffer, std::min(staged, size), now);
        else if (staged > 0 || now < mLastData + flush || FirstLaggedDue())
        {
            // Packets held for a stream's lag are still to go out: the device is not idle, and
            // a time-out word would tell the host it has nothing more to send.
            const Clock::time_point wakeAt = staged > 0                ? mStagedSince + flush
                                             : now < mLastData + flush ? mLastData + flush
                                                                       : *FirstLaggedDue();
            retryAt = std::min(now + std::chrono::milliseconds(1), wakeAt);
            lock.unlock();
            if (cableChange)
                kez->SetCable(1, *cableChange);
            return std::nullopt;
        }
    }
    else
    {
        ReleaseLagged(now);
        n = Produce(buffer.first(size), limit);
        if (const std::optional<Clock::time_point> due = FirstLaggedDue(); n == 0 && due)
        {
            // Nothing else to send, but the held packets are: not idle (as above).
            retryAt = std::min(now + std::chrono::milliseconds(1), *due);
            lock.unlock();
            if (cableChange)
                kez->SetCable(1, *cableChange);
            return std::nullopt;
        }
    }
    if (n == 0)
    {
        StoreU32(buffer.data(), kGpifTimeoutWord);
        n = 4;
        mProduced += 4;
    }
    else if (mOptions.stream.oddBuffer && !mOddDone && n >= 8)
    {
        // Give back three bytes: this buffer ends one byte into a word.
        mOddDone = true;
        mPending.erase(mPending.begin(), mPending.begin() + static_cast<std::ptrdiff_t>(mPendingOffset));
        mPending.insert(mPending.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n - 3),
                        buffer.begin() + static_cast<std::ptrdiff_t>(n));
        mPendingOffset = 0;
        n -= 3;
        mProduced -= 3;
    }
    mLastData = now;
    const bool remove = mOptions.stream.removeAfterBytes && mProduced >= *mOptions.stream.removeAfterBytes;
    lock.unlock();
    if (cableChange)
        kez->SetCable(1, *cableChange);
    return EmulatedReadOutcome{UsbStatus::Success, static_cast<uint32_t>(n), remove};
}

}  // namespace Zelkor
