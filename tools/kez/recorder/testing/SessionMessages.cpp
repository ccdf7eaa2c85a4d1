/*
 * Builds the messages in two layers: single waveform chunks or digital elements first, then the
 * shared batches that a session's handlers take. A waveform batch is grown from numbered chunks of
 * one size, so a test can cut a waveform short or join several into one delivery. Digital elements
 * share one construction path, and the unreadable kind is an ordinary element whose data is
 * swapped afterwards.
 */
#include "kez/recorder/testing/SessionMessages.h"

#include "digital_data/testing/CollectionTestSupport.h"
#include "waveform_data/testing/WaveformTestData.h"

#include <utility>

namespace Zelkor::Testing {

namespace {
// At kSessionRate this is 100 µs a chunk, so a waveform of the default two chunks lasts 200 µs.
constexpr int64_t kChunkSamples = 100;
}  // namespace

Graph::RawWaveformData WaveformChunk(uint8_t channel, uint64_t id, Graph::GraphTime start, uint64_t index,
                                     uint64_t total)
{
    ChunkRecipe recipe;
    recipe.waveformId = id;
    recipe.index = index;
    recipe.total = total;
    // Keeps the chunks contiguous: chunk 0 covers samples 0 to 99 and chunk 1 begins at sample
    // 100. `start` therefore stays the time of the waveform's sample 0 in every chunk, not the
    // chunk's own beginning.
    recipe.firstSample = static_cast<int64_t>(index) * kChunkSamples;
    recipe.samples.assign(kChunkSamples, static_cast<int16_t>(index));
    recipe.rate = kSessionRate;
    recipe.start = start;
    Graph::RawWaveformData chunk = MakeChunk(recipe);
    chunk.mChannel = channel;
    chunk.mDeviceConfigurationId = kSessionScopeConfiguration;
    // Published chunks belong to no request.
    chunk.mRequestId.reset();
    return chunk;
}

std::shared_ptr<Graph::VectorRawWaveformData> WaveformChunks(uint8_t channel, uint64_t id, Graph::GraphTime start,
                                                             uint64_t chunks, uint64_t total)
{
    auto batch = std::make_shared<Graph::VectorRawWaveformData>();
    // Each chunk carries the full `total` even when fewer are made: `chunks` 1 of `total` 2 yields
    // only index 0, which still announces two.
    for (uint64_t index = 0; index < chunks; ++index)
        batch->mChunks.push_back(WaveformChunk(channel, id, start, index, total));
    return batch;
}

std::shared_ptr<Graph::VectorRawWaveformData> OneBatch(
    const std::vector<std::shared_ptr<Graph::VectorRawWaveformData>>& parts)
{
    // Chunks are copied into a new batch, so the parts stay usable; a null part must not be
    // passed, since each is dereferenced.
    auto batch = std::make_shared<Graph::VectorRawWaveformData>();
    for (const auto& part : parts)
        batch->mChunks.insert(batch->mChunks.end(), part->mChunks.begin(), part->mChunks.end());
    return batch;
}

KezDigitalMessage DigitalElement(int32_t channel, uint64_t configuration, Graph::GraphTime sampleZero,
                                 const std::vector<int64_t>& runs, bool isStart, Digital::BitState level)
{
    KezDigitalMessage element;
    element.mId = configuration;
    element.mChannel = channel;
    element.mIsStart = isStart;
    element.mSamplingConfiguration = {kSessionRate, sampleZero};
    element.mData = std::make_shared<Graph::DigitalData>(Chunk(level, runs));
    return element;
}

KezDigitalMessage Undecodable(int32_t channel, uint64_t configuration, Graph::GraphTime sampleZero, bool isStart)
{
    // The run of one sample only gets the element built; its id, channel, start flag and sampling
    // configuration are what remain once mData is replaced below.
    KezDigitalMessage element = DigitalElement(channel, configuration, sampleZero, {1}, isStart);
    const std::vector<uint8_t> bytes{0x05, 0x40};
    element.mData = std::make_shared<Graph::DigitalData>(
        Digital::DigitalSequence(Digital::CopyToByteArray(bytes.data(), bytes.size()), Digital::BitState::Low));
    return element;
}

std::shared_ptr<Graph::VectorKezDigitalMessage> DigitalBatch(std::vector<KezDigitalMessage> elements)
{
    auto batch = std::make_shared<Graph::VectorKezDigitalMessage>();
    batch->mMessages = std::move(elements);
    return batch;
}

}  // namespace Zelkor::Testing
