/*
 * Ties each part of a time difference to its JSON key, one function serving reading and writing.
 */
#include "graph_time/GraphTimeDelta.h"

#include "zelkor_base/Serialization.h"

namespace Zelkor::Graph {

void GraphTimeDelta::Serialize(GraphTimeDelta& delta, SerializeData& data)
{
    SerializeByPointer(delta.mMilliseconds, "/milliseconds", data);
    SerializeByPointer(delta.mFractionalMs, "/fractionalMilliseconds", data);
}

}  // namespace Zelkor::Graph
