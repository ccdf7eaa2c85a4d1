#pragma once
// Turns parsed waveform chunks (KezStreamPayloads.h) into the waveform messages the
// oscilloscope publishes (Graph::RawWaveformData), one chunk at a time.
//
// The FPGA sends each waveform of each channel as a run of chunks; the packet's 48-bit
// waveform id advances by one from chunk to chunk within a waveform, and the first chunks of
// one waveform carry the same id on every channel. Per channel the state goes idle -> first
// chunk -> in progress -> continuation chunks -> last chunk -> idle. The reassembly numbers
// the waveforms (a first chunk whose id differs from the previous first chunk's starts the
// next number; after construction a first id of 0 is waveform 0, any other waveform 1),
// places each chunk in its waveform's sample numbering, dates sample zero from the FPGA
// timestamp, the origin and the signal offsets, and on a first chunk measures where between
// two samples the trigger level was crossed. A waveform holds post - pre samples: packets are
// whole words, so the last chunk of an odd-length waveform carries one padding sample, which
// no chunk's interval takes in.
//
// Chunks that break the order are logged (critical, on kez.scope) and dropped, leaving the
// state as it was: "Received old or duplicate waveform: this={} previous={}" (also a first
// chunk that would restart the channel's current waveform number), "A waveform chunk was
// lost", "Missing beginning of waveform", a channel above 3, a chunk beyond the
// waveform's chunk count, and a first chunk whose sample zero does not fit in 64 signed bits
// (a timestamp of 2^63 or more) "Received waveform with invalid timestamp: {}". After a lost chunk every later chunk
// of its waveform is lost too: the two lost-chunk lines are logged once, then at most once a second with their count
// (" (N more times)"), the rest of the count by EndReassemblyLogs; so is the line "Did not receive all of previous
// waveform" (info) of a first chunk that comes while the channel's waveform is unfinished. Device data never ends the
// process here, so what is returned always satisfies the waveform collection's order rules for one channel (rising
// waveform numbers, consecutive chunk indexes below the chunk count).
//
// RawWaveformData members written (the names of the instrument layer in brackets):
// mData [mSamples] the payload; mChannel; mTriggerChannel (the source channel when the
// trigger is enabled, else 255); mSamplesOffset; mStatsOffset/mStatsSize [mAnalogStats*];
// mWaveformId (the waveform number, not the packet id); mWaveformChunkIndex;
// mTotalChunksInWaveform; mSampleInterval; mCodePair [mAdcCodeRange]; mTransform
// [mAdcToVoltageTransform]; mTriggerSample [mPreTriggerSamples] = -pre-trigger index;
// mTriggerFraction; mTriggered [mRealTrigger] = not auto-triggered; mSampleRate and
// mStartTime [mSamplingConfiguration]; mDeviceConfigurationId [mConfigurationId] = the
// packet's configuration id; mConfigurationId [mCallId] = the call id. mRequestId is left
// for the instrument.
//
// Not thread-safe: the instrument calls it under its waveform lock.

#include "graph_time/GraphTime.h"
#include "graph_time/SamplingConfiguration.h"
#include "kez_device/models/AfeConfig.h"
#include "kez_device/models/KezConstants.h"
#include "kez_device/models/KezDeviceConstants.h"
#include "kez_device/models/KezDeviceSignalOffsets.h"
#include "kez_device/models/KezStreamPayloads.h"
#include "kez_device/models/OscilloscopeConfiguration.h"
#include "kez_device/models/TriggerParameters.h"
#include "waveform_data/RawWaveformData.h"
#include "zelkor_base/RepeatLimiter.h"
#include "zelkor_base/SpanList.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Zelkor {

struct ProcessKezWaveformDataState
{
    struct Channel
    {
        uint64_t mLastChunkWaveformId = 0;  // packet id of the last accepted chunk
        uint64_t mLastChunkIndex = 0;
        int64_t mNextSample = 0;                              // sample number of the next chunk's first sample
        Graph::SamplingConfiguration mSamplingConfiguration;  // of the current waveform
        float mTriggerFraction = 0.0f;                        // 0 when not measured
        bool mInProgress = false;
        // The waveform number this channel last started, so a repeated first chunk cannot
        // restart it.
        std::optional<uint64_t> mWaveformNumber;
    };

    std::array<Channel, KezConstants::MaxScopeChannels> mChannels{};
    uint64_t mLastFirstChunkWaveformId = 0;  // packet id of the latest first chunk, any channel
    uint64_t mWaveformCounter = 0;           // number of the current waveform
    RepeatLimiter mLostChunkLog;             // "A waveform chunk was lost"
    RepeatLimiter mMissingBeginningLog;      // "Missing beginning of waveform"
    RepeatLimiter mUnfinishedLog;            // "Did not receive all of previous waveform"
};

// One chunk in, one waveform message or nothing out. The configuration arguments are those
// of the applied configuration whose id the packet carries; `payload` is the packet payload
// the chunk was parsed from (moved into the result). `measureTrigger` is false for
// software-triggered waveforms.
std::optional<Graph::RawWaveformData> ProcessKezWaveformData(
    ProcessKezWaveformDataState& state, const KezWaveformData& chunk, uint64_t callId,
    const TriggerConfiguration& trigger, const TriggerParameters& triggerParameters,
    const AnalogSamplingConfiguration& sampling, const ChannelHardwareConfiguration& triggerChannelHardware,
    const ChannelHardwareConfiguration& channelHardware, const KezDeviceConstants& constants,
    const Graph::GraphTime& origin, const KezDeviceSignalOffsets& offsets, SharedSpanList payload, bool measureTrigger);

// Logs the lost-chunk lines still held back, with their count (when the stream ends).
void EndReassemblyLogs(ProcessKezWaveformDataState& state);

}  // namespace Zelkor
