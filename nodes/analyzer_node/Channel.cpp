/*
 * Identifies a channel by device id, channel index and data type. Equality and ordering compare
 * the same three fields, so a channel can be a key in a sorted container.
 */
#include "Analyzer/Channel.h"

#include <tuple>

// Equal to an explicitly built digital channel 0 on device 0; there is no separate unset state.
Channel::Channel() : mDeviceId(0), mChannelIndex(0), mDataType(ChannelDataType::Digital) {}

Channel::Channel(std::uint64_t deviceId, std::uint32_t channelIndex, ChannelDataType dataType)
    : mDeviceId(deviceId), mChannelIndex(channelIndex), mDataType(dataType)
{
}

Channel::Channel(const Channel& other) = default;
Channel& Channel::operator=(const Channel& other) = default;
Channel::~Channel() = default;

bool Channel::operator==(const Channel& other) const
{
    return mDeviceId == other.mDeviceId && mChannelIndex == other.mChannelIndex && mDataType == other.mDataType;
}

bool Channel::operator!=(const Channel& other) const { return !(*this == other); }

// Device id decides first, then channel index: device 1 channel 9 sorts before device 2 channel 0.
bool Channel::operator<(const Channel& other) const
{
    // The data type orders as a signed value, so an out-of-range type sorts below Digital.
    return std::tuple(mDeviceId, mChannelIndex, static_cast<std::int32_t>(mDataType)) <
           std::tuple(other.mDeviceId, other.mChannelIndex, static_cast<std::int32_t>(other.mDataType));
}
