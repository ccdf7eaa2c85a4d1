#pragma once
// A first-in first-out queue on a ring that only grows: a warmed-up stream allocates nothing.
// Also takes items back at the front and out of the middle, for reads a source holds back
// or a cancel removes. Not thread-safe: its owner's lock guards it.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Zelkor::EmulatedDetail {

template <class T>
class Ring
{
public:
    std::size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    T& operator[](std::size_t i) { return mItems[(mHead + i) % mItems.size()]; }
    T& front() { return (*this)[0]; }
    void push_back(const T& item)
    {
        Grow();
        mItems[(mHead + mCount) % mItems.size()] = item;
        ++mCount;
    }
    void push_front(const T& item)
    {
        Grow();
        mHead = (mHead + mItems.size() - 1) % mItems.size();
        mItems[mHead] = item;
        ++mCount;
    }
    void pop_front()
    {
        mHead = (mHead + 1) % mItems.size();
        --mCount;
    }
    void erase(std::size_t index)
    {
        for (std::size_t i = index; i + 1 < mCount; ++i)
            (*this)[i] = (*this)[i + 1];
        --mCount;
    }
    void clear() { mCount = 0; }

private:
    static constexpr std::size_t kFirstCapacity = 256;

    void Grow()
    {
        if (mCount < mItems.size())
            return;
        std::vector<T> items(std::max<std::size_t>(kFirstCapacity, mItems.size() * 2));
        for (std::size_t i = 0; i < mCount; ++i)
            items[i] = (*this)[i];
        mItems = std::move(items);
        mHead = 0;
    }
    std::vector<T> mItems;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};

}  // namespace Zelkor::EmulatedDetail
