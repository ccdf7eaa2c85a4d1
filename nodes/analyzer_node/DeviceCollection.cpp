/*
 * Holds a capture's sample rate, trigger sample and per-channel data, and passes results and
 * progress on to a callbacks object. Channel data must be stored with SetChannelData before
 * GetChannelData can find it. The collection owns that data but not the callbacks or the results,
 * which it keeps as plain pointers.
 */
#include "Analyzer/DeviceCollection.h"

#include "Analyzer/AnalyzerChannelData.h"

#include <map>
#include <stdexcept>

class DeviceCollectionData
{
public:
    // Never null once the constructor has finished; the object must outlive its use by this
    // collection.
    DeviceCollection::Callbacks* mCallbacks = nullptr;
    std::map<std::uint32_t, std::unique_ptr<AnalyzerChannelData>> mChannelData;
    AnalyzerResults* mResults = nullptr;
    std::uint32_t mSampleRate = 0;
    std::uint64_t mTriggerSample = 0;
    bool mUseFrameV2 = false;
};

DeviceCollection::Callbacks::~Callbacks() = default;

DeviceCollection::WorkerThreadExitException::WorkerThreadExitException() = default;
DeviceCollection::WorkerThreadExitException::WorkerThreadExitException(const WorkerThreadExitException&) = default;
DeviceCollection::WorkerThreadExitException& DeviceCollection::WorkerThreadExitException::operator=(
    const WorkerThreadExitException&) = default;
DeviceCollection::WorkerThreadExitException::~WorkerThreadExitException() = default;

DeviceCollection::DeviceCollection(Callbacks* callbacks)
{
    // Checked once here, so SetResults and ReportProgress can call through the pointer without a
    // test.
    if (!callbacks)
        throw std::runtime_error("Callbacks must be specified");
    mData = std::make_unique<DeviceCollectionData>();
    mData->mCallbacks = callbacks;
}

DeviceCollection::~DeviceCollection() = default;

void DeviceCollection::SetSampleRate(std::uint32_t sampleRate) { mData->mSampleRate = sampleRate; }
std::uint32_t DeviceCollection::GetSampleRate() { return mData->mSampleRate; }
void DeviceCollection::SetTriggerSample(std::uint64_t sample) { mData->mTriggerSample = sample; }
std::uint64_t DeviceCollection::GetTriggerSample() { return mData->mTriggerSample; }

void DeviceCollection::SetChannelData(std::uint32_t channelIndex, std::unique_ptr<AnalyzerChannelData> channelData)
{
    // Storing under an index already in use destroys the old data, and pointers to it from
    // GetChannelData become invalid.
    mData->mChannelData[channelIndex] = std::move(channelData);
}

void DeviceCollection::ClearChannelData() { mData->mChannelData.clear(); }

// The returned pointer stays owned by the collection and is valid until that channel's data is
// replaced or cleared.
AnalyzerChannelData* DeviceCollection::GetChannelData(const Channel& channel)
{
    if (channel.mDataType != ChannelDataType::Digital)
        throw std::runtime_error("invalid channel for GetChannelData. must be digital");
    // The device id plays no part: a collection holds one capture's channels.
    const auto found = mData->mChannelData.find(channel.mChannelIndex);
    if (found == mData->mChannelData.end())
        throw std::runtime_error("GetChannelData called for a channel for which we don't have a channel data");
    return found->second.get();
}

void DeviceCollection::SetResults(AnalyzerResults* results)
{
    // Stored before the callback runs, so a callback that asks for GetResults already gets the new
    // pointer.
    mData->mResults = results;
    mData->mCallbacks->OnSetResults(results);
}

AnalyzerResults* DeviceCollection::GetResults() { return mData->mResults; }

void DeviceCollection::ReportProgress(std::uint64_t sample) { mData->mCallbacks->OnReportProgress(sample); }

// One-way switch: no method here turns it off again.
void DeviceCollection::SetUseFrameV2() { mData->mUseFrameV2 = true; }
bool DeviceCollection::GetUseFrameV2() { return mData->mUseFrameV2; }
