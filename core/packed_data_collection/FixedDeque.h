#pragma once
// A ring of fixed-size elements over a FixedByteDeque, addressed by absolute 64-bit
// indices: element i lives in slot i % Capacity(). The front index only grows and the back
// index moves back only through EraseEnd, so an iterator stays valid while its element lives.
// Not thread safe; the owner serialises changes. Elements must be trivially copyable.

#include "packed_data_collection/FixedByteDeque.h"

#include "zelkor_base/Assert.h"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace Zelkor::Graph {

template <class T>
class alignas(128) FixedDeque
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    class Iterator
    {
    public:
        Iterator() = default;
        Iterator(T* slot, std::int64_t index, const FixedDeque* deque) : mSlot(slot), mIndex(index), mDeque(deque) {}

        T& operator*() const { return *mSlot; }
        T* operator->() const { return mSlot; }
        Iterator& operator++()
        {
            ++mIndex;
            if (++mSlot == mDeque->mSlotEnd)
                mSlot = mDeque->mFirstSlot;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator previous = *this;
            ++*this;
            return previous;
        }
        Iterator& operator--()
        {
            ZELKOR_ASSERT(mIndex > 0);
            --mIndex;
            if (mSlot == mDeque->mFirstSlot)
                mSlot = mDeque->mSlotEnd;
            --mSlot;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator previous = *this;
            --*this;
            return previous;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.mIndex == b.mIndex; }

        std::int64_t Index() const { return mIndex; }
        T* Slot() const { return mSlot; }

    private:
        T* mSlot = nullptr;
        std::int64_t mIndex = 0;
        const FixedDeque* mDeque = nullptr;
    };

    explicit FixedDeque(std::uint64_t capacity, std::shared_ptr<VirtualMemory> memory = VirtualMemory::Default())
        : mCapacity(capacity), mBytes(capacity * sizeof(T), std::move(memory))
    {
        mFirstSlot = reinterpret_cast<T*>(mBytes.Data());
        mSlotEnd = mFirstSlot + capacity;
    }
    FixedDeque(const FixedDeque&) = delete;
    FixedDeque& operator=(const FixedDeque&) = delete;

    std::uint64_t Capacity() const { return mCapacity; }
    std::uint64_t BeginIndex() const { return mBeginIndex; }
    std::uint64_t EndIndex() const { return mEndIndex; }
    std::uint64_t Size() const { return mEndIndex - mBeginIndex; }
    const FixedByteDeque& Bytes() const { return mBytes; }

    // Makes room for one more element without changing the deque; throws like
    // FixedByteDeque::EnsureCommitted. After it, PushBack cannot fail.
    void ReserveOne()
    {
        if (mBytes.CommittedEndOffset() - mBytes.EndOffset() < sizeof(T) ||
            mBytes.Size() + sizeof(T) > mBytes.Capacity())
            mBytes.EnsureCommitted(sizeof(T));
    }

    void PushBack(const T& value)
    {
        ReserveOne();
        new (mBytes.AddressOf(mBytes.EndOffset())) T(value);
        mBytes.Advance(sizeof(T));
        ++mEndIndex;
    }

    // Returns the new begin index; throws std::runtime_error when fewer than n are held.
    std::uint64_t EraseBegin(std::uint64_t n)
    {
        if (mEndIndex - mBeginIndex < n)
            throw std::runtime_error("attempted to erase more data from collection than exists");
        mBytes.EraseBegin(n * sizeof(T));
        mBeginIndex += n;
        return mBeginIndex;
    }

    void EraseEnd(std::uint64_t n)
    {
        if (mEndIndex - mBeginIndex < n)
            throw std::runtime_error("attempted to erase more data from collection than exists");
        mBytes.EraseEnd(n * sizeof(T));
        mEndIndex -= n;
    }

    T* SlotAt(std::uint64_t index) const { return mFirstSlot + index % mCapacity; }
    Iterator IteratorAt(std::uint64_t index) const
    {
        return Iterator(SlotAt(index), static_cast<std::int64_t>(index), this);
    }
    Iterator begin() const { return IteratorAt(mBeginIndex); }
    Iterator end() const { return IteratorAt(mEndIndex); }
    T* FirstSlot() const { return mFirstSlot; }

private:
    std::uint64_t mCapacity = 0;
    T* mFirstSlot = nullptr;
    T* mSlotEnd = nullptr;
    // The offsets and indices that change on every append sit in their own cache lines.
    alignas(128) FixedByteDeque mBytes;
    std::uint64_t mBeginIndex = 0;
    std::uint64_t mEndIndex = 0;
};

}  // namespace Zelkor::Graph
