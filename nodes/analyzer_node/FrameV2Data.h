#pragma once
// One stored key/value frame: its type text, start and end times, and its entries in the
// order they were added. Copies are deep (texts and byte arrays included).

#include "graph_time/GraphTime.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <string>
#include <variant>

class FrameV2Data
{
public:
    using ByteArray = boost::container::small_vector<std::uint8_t, 8>;

    struct KV
    {
        std::string mKey;
        // text, integer, byte array, double, bool (in this order)
        std::variant<std::string, std::int64_t, ByteArray, double, bool> mValue;
    };

    std::string mType;
    Zelkor::Graph::GraphTime mStartTime;
    Zelkor::Graph::GraphTime mEndTime;
    boost::container::small_vector<KV, 2> mEntries;
};
