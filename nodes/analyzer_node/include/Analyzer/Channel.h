#pragma once
// The identity of one channel of one device, and the level of a digital signal.
// Both cross the library boundary by value.

#include "Analyzer/AnalyzerExport.h"

#include <cstdint>

// Kind of a channel. Only Digital is defined; every other value counts as not digital.
enum class ChannelDataType : std::uint32_t
{
    Digital = 1,
};

// Level of a digital signal. Where the library builds values from bits only High (1)
// counts as high; any other value counts as low.
enum class BitState : std::uint32_t
{
    Low = 0,
    High = 1,
};

// One channel of one device. A plain value: no virtual functions, copied freely.
//
// {device UINT64_MAX, index UINT32_MAX, digital} means "no channel": a host writes it into
// a channel interface that allows none (AnalyzerSettingInterfaceChannel) when the user
// chose none, and AnalyzerHelpers::DoChannelsOverlap never counts it as a duplicate.
class ANALYZER_EXPORT Channel
{
public:
    // {device 0, index 0, digital}.
    Channel();
    // Stores the three values unchecked.
    Channel(std::uint64_t deviceId, std::uint32_t channelIndex, ChannelDataType dataType = ChannelDataType::Digital);
    Channel(const Channel& other);
    Channel& operator=(const Channel& other);
    ~Channel();

    // True when all three fields are equal.
    bool operator==(const Channel& other) const;
    bool operator!=(const Channel& other) const;
    // Lexicographic: device id (unsigned), channel index (unsigned), data type (signed 32-bit).
    bool operator<(const Channel& other) const;

    std::uint64_t mDeviceId;
    std::uint32_t mChannelIndex;
    ChannelDataType mDataType;
};
