#pragma once
// The digital records the instruments publish: one decoded digital packet
// (KezDigitalMessage), the batch handed to subscribers per call (VectorKezDigitalMessage),
// and the start of a simulated digital stream (KezDigitalStartMessage).

#include "digital_data/DigitalData.h"
#include "graph_time/SamplingConfiguration.h"
#include "packed_data_collection/Data.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zelkor {

struct KezDigitalMessage
{
    uint64_t mId = 0;  // configuration id of this channel's last start part (32 bits on the wire)
    int32_t mChannel = 0;
    bool mIsStart = false;                                // the packet carried a start part: the stream (re)starts here
    bool mStartFlag = false;                              // the start part's flag; false without one
    Graph::SamplingConfiguration mSamplingConfiguration;  // of the stream
    std::shared_ptr<Graph::DigitalData> mData;            // the packet's runs
};

struct KezDigitalStartMessage
{
    uint64_t mId = 0;
    int32_t mChannel = 0;
    Graph::SamplingConfiguration mSamplingConfiguration;
};

}  // namespace Zelkor

namespace Zelkor::Graph {

class VectorKezDigitalMessage : public Data
{
public:
    // "Zelkor::Graph::VectorKezDigitalMessage", made once on first use.
    static const std::string* TypeName();

    VectorKezDigitalMessage();
    VectorKezDigitalMessage(const VectorKezDigitalMessage&) = default;
    VectorKezDigitalMessage(VectorKezDigitalMessage&&) noexcept = default;
    VectorKezDigitalMessage& operator=(const VectorKezDigitalMessage&) = default;
    VectorKezDigitalMessage& operator=(VectorKezDigitalMessage&&) noexcept = default;
    // Releases every message's data.
    ~VectorKezDigitalMessage() override;

    std::vector<KezDigitalMessage> mMessages;
};

}  // namespace Zelkor::Graph
