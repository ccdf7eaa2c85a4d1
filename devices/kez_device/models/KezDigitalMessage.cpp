/*
 * Gives the message batch its type name, which the constructor hands to the Data base as a pointer
 * to a function-local static.
 */
#include "kez_device/models/KezDigitalMessage.h"

namespace Zelkor::Graph {

const std::string* VectorKezDigitalMessage::TypeName()
{
    static const std::string name = "Zelkor::Graph::VectorKezDigitalMessage";
    return &name;
}

VectorKezDigitalMessage::VectorKezDigitalMessage() : Data(TypeName()) {}

VectorKezDigitalMessage::~VectorKezDigitalMessage() = default;

}  // namespace Zelkor::Graph
