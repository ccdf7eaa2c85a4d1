#pragma once
// A fixed ring of N elements that keeps the newest N: a push onto a full ring overwrites
// the oldest. Iteration (begin/end, rbegin/rend alike) runs from the newest to the oldest.
// Not synchronised: its owner locks around it.

#include "zelkor_base/Assert.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace Zelkor {

template <class T, std::size_t N>
class RingBuffer
{
    static_assert(N > 0, "a ring needs at least one slot");

public:
    // Walks from the newest element towards the oldest.
    class ReverseIterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        ReverseIterator() = default;
        ReverseIterator(const RingBuffer* buffer, std::int64_t index) : mBuffer(buffer), mIndex(index) {}

        const T& operator*() const { return mBuffer->mSlots[Slot(mIndex)]; }
        const T* operator->() const { return &**this; }
        ReverseIterator& operator++()
        {
            ZELKOR_ASSERT(mIndex >= mBuffer->mTail);
            --mIndex;
            return *this;
        }
        ReverseIterator operator++(int)
        {
            ReverseIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const ReverseIterator& other) const = default;

    private:
        const RingBuffer* mBuffer = nullptr;
        std::int64_t mIndex = 0;
    };

    void PushBack(const T& value)
    {
        mSlots[Slot(mHead)] = value;
        ++mHead;
        if (mHead - kCapacity > mTail)
            mTail = mHead - kCapacity;
    }

    bool Empty() const { return mHead == mTail; }
    std::size_t Size() const { return static_cast<std::size_t>(mHead - mTail); }
    static constexpr std::size_t Capacity() { return N; }

    // The newest element.
    const T& Last() const
    {
        ZELKOR_ASSERT(!Empty());
        return mSlots[Slot(mHead - 1)];
    }

    ReverseIterator begin() const { return {this, mHead - 1}; }
    ReverseIterator end() const { return {this, mTail - 1}; }
    ReverseIterator rbegin() const { return begin(); }
    ReverseIterator rend() const { return end(); }

private:
    static constexpr std::int64_t kCapacity = static_cast<std::int64_t>(N);
    static std::size_t Slot(std::int64_t index) { return static_cast<std::size_t>(index % kCapacity); }

    std::array<T, N> mSlots{};
    std::int64_t mHead = 0;  // elements ever pushed
    std::int64_t mTail = 0;  // index of the oldest element kept
};

}  // namespace Zelkor
