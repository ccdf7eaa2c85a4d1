#pragma once
// Data: the common base of every sample message an instrument publishes and a collection
// stores (digital chunks, analog runs, waveform chunks). A message carries the type name
// of its concrete class (ConvertableObject) and tells how many bytes it occupies. Messages
// are immutable once built and travel between threads as shared pointers to const.

#include "zelkor_base/ConvertableObject.h"

#include <cstdint>
#include <string>

namespace Zelkor::Graph {

class Data : public ConvertableObject
{
public:
    // `typeName` is the concrete class's static name string.
    explicit Data(const std::string* typeName) : ConvertableObject(typeName) {}
    Data(const Data&) = default;
    Data(Data&&) noexcept = default;
    Data& operator=(const Data&) = default;
    Data& operator=(Data&&) noexcept = default;
    ~Data() override;

    // Bytes the message occupies; 0 unless a message type says otherwise.
    virtual std::uint64_t GetMemorySize() const { return 0; }
};

}  // namespace Zelkor::Graph
