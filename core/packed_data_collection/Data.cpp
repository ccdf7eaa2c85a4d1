/*
 * Defining the destructor here gives the class's virtual table one home.
 */
#include "packed_data_collection/Data.h"

namespace Zelkor::Graph {

Data::~Data() = default;

}  // namespace Zelkor::Graph
