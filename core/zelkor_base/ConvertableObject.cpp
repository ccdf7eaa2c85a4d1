/*
 * Each object points to a shared record that refers to its class's name. Saving writes that name
 * under "/type", and loading compares the text found there with the name of the object being
 * filled.
 */
#include "zelkor_base/ConvertableObject.h"

#include "zelkor_base/MessageText.h"
#include "zelkor_base/Serialization.h"

#include <stdexcept>

namespace Zelkor {

ConvertableObject::ConvertableObject(const std::string* typeName)
    : mInternals(
          std::make_shared<const Detail::ConvertableObjectInternals>(Detail::ConvertableObjectInternals{typeName}))
{
}

ConvertableObject::~ConvertableObject() = default;

const std::string& ConvertableObject::GetTypeName() const
{
    // A static empty string keeps the returned reference valid when there is no name to refer to.
    static const std::string kNoName;
    if (mInternals == nullptr || mInternals->mTypeName == nullptr)
        return kNoName;
    return *mInternals->mTypeName;
}

void ConvertableObject::SerializeTypeId(ConvertableObject& object, SerializeData& data)
{
    if (data.IsSave())
    {
        // The serializer gets a local copy, not the name shared by the whole class.
        std::string name = object.GetTypeName();
        SerializeByPointer(name, "/type", data);
        return;
    }
    std::string actual;
    SerializeByPointer(actual, "/type", data);
    if (actual != object.GetTypeName())
    {
        const std::string_view expected = object.GetTypeName();
        SerializeError error("serialization: incorrect type id. expected: " + object.GetTypeName() +
                                 ", actual: " + ShortenForMessage(actual),
                             Detail::FoundText(Detail::FindByPointer(data.Value(), "/type")),
                             Detail::QuotedNames(&expected, 1));
        // The mismatch is found after SerializeByPointer has returned, so the location is added
        // here.
        error.PrependPointer("/type");
        throw error;
    }
}

}  // namespace Zelkor
