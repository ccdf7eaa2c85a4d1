#include "packed_data_collection/Data.h"

namespace Zelkor::Graph {

TypeNamedObject::TypeNamedObject(const std::string* typeName)
    : mInternals(std::make_shared<const Internals>(Internals{typeName}))
{
}

TypeNamedObject::~TypeNamedObject() = default;

const std::string& TypeNamedObject::GetTypeName() const
{
    static const std::string empty;
    if (mInternals == nullptr || mInternals->mTypeName == nullptr)
        return empty;
    return *mInternals->mTypeName;
}

Data::~Data() = default;

}  // namespace Zelkor::Graph
