/*
 * Wraps a DigitalSequence as a Data message and hands the queries on to it. Kind, level and cursor
 * calls first assert that the sequence is not empty, while memory size and sample count also work
 * on an empty one.
 */
#include "digital_data/DigitalData.h"

#include "zelkor_base/Assert.h"

namespace Zelkor::Graph {

// The string is built on first use and lives until the program ends, so the pointer given to Data
// stays valid for messages held anywhere.
const std::string* DigitalData::TypeName()
{
    static const std::string name = "Zelkor::Graph::DigitalData";
    return &name;
}

DigitalData::DigitalData() : Data(TypeName()) {}

DigitalData::DigitalData(Digital::DigitalSequence&& sequence) : Data(TypeName()), mSequence(std::move(sequence))
{
    // Empties the argument whatever state the move above left it in.
    sequence = Digital::DigitalSequence();
}

DigitalData::DigitalData(const std::uint8_t* packed, std::uint64_t count, Digital::Ratio ratio)
    : Data(TypeName()), mSequence(gsl::span<const std::uint8_t>(packed, count), ratio)
{
}

DigitalData::DigitalData(const std::vector<std::uint8_t>& packed, Digital::Ratio ratio)
    : DigitalData(packed.data(), packed.size(), ratio)
{
}

DigitalData::~DigitalData() = default;

std::uint64_t DigitalData::GetMemorySize() const { return mSequence.GetMemorySize(); }

std::int64_t DigitalData::GetSampleCount() const { return static_cast<std::int64_t>(mSequence.GetSampleCount()); }

std::uint8_t DigitalData::GetKind() const
{
    ZELKOR_ASSERT(!mSequence.Empty());
    return mSequence.GetKind();
}

void DigitalData::SetKind(std::uint8_t kind)
{
    ZELKOR_ASSERT(!mSequence.Empty());
    mSequence.SetKind(kind);
}

Digital::BitState DigitalData::GetBitState(std::int64_t sample) const
{
    ZELKOR_ASSERT(!mSequence.Empty());
    return mSequence.GetBitState(sample);
}

Digital::SampleReference DigitalData::GetSampleReference(std::int64_t sample) const
{
    ZELKOR_ASSERT(!mSequence.Empty());
    return mSequence.GetSampleReference(sample);
}

Digital::RleIterator DigitalData::GetRleIterator(std::int64_t sample) const
{
    ZELKOR_ASSERT(!mSequence.Empty());
    return mSequence.GetRleIterator(sample);
}

}  // namespace Zelkor::Graph
