#pragma once
// Data: the common base of every sample message an instrument publishes and a collection
// stores (digital chunks, analog runs, waveform chunks). A message carries the type name
// of its concrete class and tells how many bytes it occupies. Messages are immutable once
// built and travel between threads as shared pointers to const.

#include <cstdint>
#include <memory>
#include <string>

namespace Zelkor::Graph {

// Carries the concrete class's type name; copies share one small record.
class TypeNamedObject
{
public:
    // `typeName` is the concrete class's static name string; it must live to the end of the process.
    explicit TypeNamedObject(const std::string* typeName);
    TypeNamedObject(const TypeNamedObject&) = default;
    TypeNamedObject(TypeNamedObject&&) noexcept = default;
    TypeNamedObject& operator=(const TypeNamedObject&) = default;
    TypeNamedObject& operator=(TypeNamedObject&&) noexcept = default;
    virtual ~TypeNamedObject() = 0;

    // The type name; empty for a moved-from object.
    const std::string& GetTypeName() const;

private:
    struct Internals
    {
        const std::string* mTypeName = nullptr;
    };
    std::shared_ptr<const Internals> mInternals;
};

class Data : public TypeNamedObject
{
public:
    explicit Data(const std::string* typeName) : TypeNamedObject(typeName) {}
    Data(const Data&) = default;
    Data(Data&&) noexcept = default;
    Data& operator=(const Data&) = default;
    Data& operator=(Data&&) noexcept = default;
    ~Data() override;

    // Bytes the message occupies; 0 unless a message type says otherwise.
    virtual std::uint64_t GetMemorySize() const { return 0; }
};

}  // namespace Zelkor::Graph
