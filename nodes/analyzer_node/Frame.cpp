/*
 * Gives a frame zeroed defaults, plain copying and a flag test.
 */
#include "Analyzer/Frame.h"

Frame::Frame() : mStartSample(0), mEndSample(0), mData1(0), mData2(0), mType(0), mFlags(0) {}
Frame::Frame(const Frame& other) = default;
Frame& Frame::operator=(const Frame& other) = default;
Frame::~Frame() = default;

// One shared bit is enough: flags 4 tested with 6 gives true.
bool Frame::HasFlag(std::uint8_t flag) const { return (mFlags & flag) != 0; }
