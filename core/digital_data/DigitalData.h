#pragma once
// DigitalData: the message that carries one chunk of one digital channel, a
// DigitalSequence wrapped as a Data message so that it travels by shared pointer through
// callback registries like every other sample message. Not changed once built, apart from
// its kind byte (0 recorded samples, non-zero a gap), which only the producer sets before
// publishing.

#include "digital/DigitalSequence.h"
#include "packed_data_collection/Data.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zelkor::Graph {

class DigitalData : public Data
{
public:
    // "Zelkor::Graph::DigitalData".
    static const std::string* TypeName();

    // An empty sequence.
    DigitalData();
    // Takes the sequence over; the argument is left empty.
    explicit DigitalData(Digital::DigitalSequence&& sequence);
    // From packed one-bit samples (8 per byte, most significant first); none gives an empty sequence.
    DigitalData(const std::uint8_t* packed, std::uint64_t count, Digital::Ratio ratio);
    DigitalData(const std::vector<std::uint8_t>& packed, Digital::Ratio ratio);
    DigitalData(const DigitalData&) = default;
    // A moved-from message holds an empty sequence and no type name.
    DigitalData(DigitalData&&) noexcept = default;
    DigitalData& operator=(const DigitalData&) = default;
    DigitalData& operator=(DigitalData&&) noexcept = default;
    ~DigitalData() override;

    // 0 for an empty sequence.
    std::uint64_t GetMemorySize() const override;
    std::int64_t GetSampleCount() const;

    // These need a non-empty sequence; look-ups outside it raise what the sequence raises.
    std::uint8_t GetKind() const;
    void SetKind(std::uint8_t kind);
    Digital::BitState GetBitState(std::int64_t sample) const;
    Digital::SampleReference GetSampleReference(std::int64_t sample) const;
    Digital::RleIterator GetRleIterator(std::int64_t sample) const;

    const Digital::DigitalSequence& GetSequence() const { return mSequence; }

private:
    Digital::DigitalSequence mSequence;
};

}  // namespace Zelkor::Graph
