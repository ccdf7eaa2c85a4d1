#pragma once
// GraphTimeDelta: a time difference in the two-part form of GraphTime (whole
// milliseconds plus a fractional millisecond). A plain pair that travels in JSON;
// it has no arithmetic and is not normalised.

#include <chrono>
#include <cstdint>

namespace Zelkor {
class SerializeData;
}  // namespace Zelkor

namespace Zelkor::Graph {

struct GraphTimeDelta
{
    std::chrono::duration<int64_t, std::milli> mMilliseconds{0};
    std::chrono::duration<double, std::milli> mFractionalMs{0.0};

    // JSON form {"milliseconds": <integer>, "fractionalMilliseconds": <number>}, both ways.
    static void Serialize(GraphTimeDelta& delta, SerializeData& data);
};

}  // namespace Zelkor::Graph
