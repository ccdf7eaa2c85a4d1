#pragma once
// The base of every sample message, as the analog messages use it.
//
// Interim local definition: the shared message base (type name carried by the
// convertable-object root plus a virtual memory-size query) is being written in
// parallel; once it is available this header only includes it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace Zelkor::Graph {

class Data
{
public:
    // typeName: the concrete class's static type-name string; it outlives every message.
    explicit Data(const std::string* typeName) : mTypeName(typeName) {}
    Data(const Data&) = default;
    Data& operator=(const Data&) = default;
    Data(Data&& other) noexcept : mTypeName(std::exchange(other.mTypeName, nullptr)) {}
    Data& operator=(Data&& other) noexcept
    {
        mTypeName = std::exchange(other.mTypeName, nullptr);
        return *this;
    }
    virtual ~Data() = default;

    // Bytes the message occupies; 0 unless a message type says otherwise.
    virtual uint64_t GetMemorySize() const { return 0; }

    const std::string& GetTypeName() const
    {
        static const std::string empty;
        return mTypeName ? *mTypeName : empty;
    }

private:
    const std::string* mTypeName = nullptr;
};

}  // namespace Zelkor::Graph
