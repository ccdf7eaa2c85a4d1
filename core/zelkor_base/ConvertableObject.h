#pragma once
// Root of the polymorphic data objects that travel by shared ownership and may be written
// as JSON. Its one duty is to carry the name of the concrete class so that an object can
// be tagged in JSON ("/type") and checked when read back. Copies share one small internals
// record instead of copying the name.
//
// A concrete class names itself through a static accessor whose string lives until the
// end of the process, and passes it up through every intermediate base:
//
//     class DigitalData : public Data
//     {
//     public:
//         static const std::string* TypeName()
//         {
//             static const std::string name = "Zelkor::Graph::DigitalData";
//             return &name;
//         }
//         DigitalData() : Data(TypeName()) {}
//     };

#include "zelkor_base/SerializeData.h"

#include <memory>
#include <string>

namespace Zelkor {

namespace Detail {

struct ConvertableObjectInternals
{
    const std::string* mTypeName = nullptr;  // not owned: the class's static name
};

}  // namespace Detail

class ConvertableObject
{
public:
    explicit ConvertableObject(const std::string* typeName);
    // Copies share the internals record; a moved-from object has none.
    ConvertableObject(const ConvertableObject&) = default;
    ConvertableObject(ConvertableObject&&) noexcept = default;
    ConvertableObject& operator=(const ConvertableObject&) = default;
    ConvertableObject& operator=(ConvertableObject&&) noexcept = default;
    virtual ~ConvertableObject() = 0;

    // The concrete class's name; empty when the object has no internals (moved from).
    const std::string& GetTypeName() const;

    // The shared internals record (null after a move), for callers that compare identity.
    const std::shared_ptr<const Detail::ConvertableObjectInternals>& Internals() const noexcept { return mInternals; }

    // The "/type" step of a subclass's JSON form: writes the type name; on reading fails
    // with "serialization: incorrect type id. expected: <own>, actual: <read>" when they differ.
    static void SerializeTypeId(ConvertableObject& object, SerializeData& data);

private:
    std::shared_ptr<const Detail::ConvertableObjectInternals> mInternals;
};

}  // namespace Zelkor
