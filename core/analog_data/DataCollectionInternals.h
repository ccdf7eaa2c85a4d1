#pragma once
// A paged, index-addressed store of elements of one type T, appended at the end and
// released at either end, with one writer and any number of snapshot readers.
//
// Elements live in pages of 65,536 reached through a three-level page table (index bits
// 63-48, 47-32, 31-16 select the table slots, bits 15-0 the element), so an element never
// moves while stored and lookups need no search and no lock. Readers register the index
// range they see; released elements are destroyed only once no registered reader covers
// them. The store reports memory growth and shrinkage through callbacks and asks its
// owner, through another callback, to free memory when that may have become possible.
//
// Header-only and free of process-wide state: the protocol-analyzer library compiles it
// in for its own records.
//
// Locks: mFreeMemoryLock (held by the default free-memory callback around
// FreeUnusedMemory) is taken before mReadersLock, never the reverse. mReadersLock guards
// the registry, the indices and the release requests, and is never held while the
// free-memory callback runs. Readers read elements without any lock: pushes write only
// past every reader's end, and frees move mFirstIndex / mEndIndex under the lock before
// destroying anything, never inside a registered range.

#include "analog_data/PageMemory.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Zelkor::Graph {

// Element indices [mBegin, mEnd), end exclusive.
struct IndexInterval
{
    uint64_t mBegin = 0;
    uint64_t mEnd = 0;

    bool IsEmpty() const { return mBegin >= mEnd; }
    bool operator==(const IndexInterval&) const = default;
};

namespace Detail {

template <typename T, typename Memory = HeapPageMemory>
class DataCollectionInternals : public std::enable_shared_from_this<DataCollectionInternals<T, Memory>>
{
public:
    static constexpr uint64_t kPageElements = 65536;
    static constexpr uint64_t kTableSlots = 65536;
    static constexpr std::size_t kTableBytes = kTableSlots * sizeof(void*);
    static constexpr std::size_t kPageBytes = kPageElements * sizeof(T);

    struct Configuration
    {
        // Told by how many bytes the stored elements grew (positive) or shrank (negative).
        std::function<void(int64_t)> mMemoryChangedCallback = {};
        // Bytes one element accounts for.
        std::function<int64_t(const T&)> mElementMemorySize = {};
        // Called when memory may have become free; expected to call FreeUnusedMemory now
        // or later. Empty: free at once on the calling thread.
        std::function<void(const DataCollectionInternals&)> mFreeMemoryCallback = {};
    };

    class Reader
    {
    public:
        Reader() = default;
        Reader(uint64_t id, IndexInterval interval, std::weak_ptr<const DataCollectionInternals> collection)
            : mId(id), mIndexInterval(interval), mCollection(std::move(collection))
        {
        }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        Reader(Reader&& other) noexcept
            : mId(other.mId), mIndexInterval(other.mIndexInterval), mCollection(std::move(other.mCollection))
        {
            other.mCollection.reset();
        }
        Reader& operator=(Reader&& other) noexcept
        {
            if (this != &other)
            {
                Unregister();
                mId = other.mId;
                mIndexInterval = other.mIndexInterval;
                mCollection = std::move(other.mCollection);
                other.mCollection.reset();
            }
            return *this;
        }
        ~Reader() { Unregister(); }

        uint64_t GetId() const { return mId; }
        const IndexInterval& GetIndexInterval() const { return mIndexInterval; }

        // The element at index, which must lie in this reader's range.
        const T& operator[](uint64_t index) const
        {
            if (index < mIndexInterval.mBegin || index >= mIndexInterval.mEnd)
                throw std::out_of_range("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
            const auto collection = mCollection.lock();
            if (!collection)
                throw std::runtime_error("Attempted to use Reader when its data collection has been destroyed.");
            return collection->Element(index);
        }

    private:
        void Unregister() noexcept
        {
            if (const auto collection = mCollection.lock())
            {
                mCollection.reset();
                try
                {
                    collection->UnregisterReader(mId);
                }
                catch (...)
                {
                    // A throwing free-memory callback must not escape a destructor; the
                    // memory is freed by the next release or by the collection's end.
                }
            }
        }

        uint64_t mId = 0;
        IndexInterval mIndexInterval;
        std::weak_ptr<const DataCollectionInternals> mCollection;
    };

    explicit DataCollectionInternals(Configuration configuration)
        : mMemoryChangedCallback(std::move(configuration.mMemoryChangedCallback)),
          mElementMemorySize(std::move(configuration.mElementMemorySize)),
          mFreeMemoryCallback(std::move(configuration.mFreeMemoryCallback))
    {
        mPageTable = static_cast<void**>(Memory::AllocateTable(kTableBytes));
        try
        {
            EnsurePage(0);
        }
        catch (...)
        {
            FreeAllPagesAndTables();
            throw;
        }
        if (!mFreeMemoryCallback)
            mFreeMemoryCallback = [](const DataCollectionInternals& collection) {
                std::lock_guard lock(collection.mFreeMemoryLock);
                collection.FreeUnusedMemory();
            };
    }

    DataCollectionInternals(const DataCollectionInternals&) = delete;
    DataCollectionInternals& operator=(const DataCollectionInternals&) = delete;

    virtual ~DataCollectionInternals()
    {
        if (mEndIndex != 0)
            FreeMemoryBeforeIndex(mEndIndex);
        FreeAllPagesAndTables();
    }

    // Appends at mEndIndex. The caller holds mReadersLock. Throws std::runtime_error
    // "Cannot push beyond the newest index to keep" after a back release took effect.
    template <typename U>
    void PushBackInternal(U&& element)
    {
        if (mKeepEnd && *mKeepEnd <= mEndIndex)
            throw std::runtime_error("Cannot push beyond the newest index to keep");
        // The push that fills a page makes the next one first, so a failed allocation
        // leaves nothing half-stored and the next push never allocates before writing.
        if (((mEndIndex + 1) & 0xFFFF) == 0)
            EnsurePage(mEndIndex + 1);
        EnsurePage(mEndIndex);
        T* slot = ElementAddress(mEndIndex);
        ::new (static_cast<void*>(slot)) T(std::forward<U>(element));
        ++mEndIndex;
        if (mElementMemorySize && mMemoryChangedCallback)
            mMemoryChangedCallback(mElementMemorySize(*slot));
    }

    // A registered reader over [mOldestIndexToKeep, end); an empty range is registered too.
    Reader GetReader() const
    {
        std::lock_guard lock(mReadersLock);
        return RegisterReaderLocked();
    }

    // Throws std::runtime_error "UnregisterReader was called with an unknown id".
    void UnregisterReader(uint64_t id) const
    {
        bool pinned = false;
        {
            std::lock_guard lock(mReadersLock);
            const auto it = mReaders.find(id);
            if (it == mReaders.end())
                throw std::runtime_error("UnregisterReader was called with an unknown id");
            pinned = it->second.mBegin < mOldestIndexToKeep || (mKeepEnd && *mKeepEnd < it->second.mEnd);
            mReaders.erase(it);
        }
        if (pinned)
            mFreeMemoryCallback(*this);
    }

    // Front release request: elements below index may be freed. Throws std::runtime_error
    // "attempted to release data we do not have" when index > mEndIndex.
    void ReleaseBeforeThisIndex(uint64_t index)
    {
        {
            std::lock_guard lock(mReadersLock);
            if (index > mEndIndex)
                throw std::runtime_error("attempted to release data we do not have");
            if (mKeepEnd)
                index = std::min(index, *mKeepEnd == 0 ? uint64_t{0} : *mKeepEnd - 1);
            if (mOldestIndexToKeep >= index)
                return;
            mOldestIndexToKeep = index;
        }
        mFreeMemoryCallback(*this);
    }

    // Back release request: elements above index may be freed and nothing may be pushed
    // beyond it.
    void ReleaseAfterThisIndex(uint64_t index)
    {
        if (index == UINT64_MAX)
            return;  // there is nothing above the largest index
        ReleaseFromThisIndex(index + 1);
    }

    // Back release request in exclusive form: elements at and after index may be freed.
    // ReleaseFromThisIndex(0) releases every element ("keep none"), which an inclusive
    // index cannot say.
    void ReleaseFromThisIndex(uint64_t index)
    {
        {
            std::lock_guard lock(mReadersLock);
            if (mKeepEnd && index >= *mKeepEnd)
                return;
            mKeepEnd = index;
        }
        mFreeMemoryCallback(*this);
    }

    // Frees what the release requests allow and no registered reader covers.
    void FreeUnusedMemory() const
    {
        uint64_t front = 0;
        bool freeFront = false;
        std::optional<uint64_t> backEnd;
        {
            std::lock_guard lock(mReadersLock);
            front = mOldestIndexToKeep;
            for (const auto& [id, interval] : mReaders)
                front = std::min(front, interval.mBegin);
            freeFront = mFirstIndex < front;
            if (mKeepEnd)
            {
                uint64_t keep = *mKeepEnd;
                for (const auto& [id, interval] : mReaders)
                    if (!interval.IsEmpty())
                        keep = std::max(keep, interval.mEnd);
                if (keep < mEndIndex)
                    backEnd = keep;
            }
        }
        if (freeFront)
            FreeMemoryBeforeIndex(front);
        if (backEnd)
            FreeMemoryFromIndex(*backEnd);
    }

    // Destroys the elements from mFirstIndex up to index (exclusive, cut to mEndIndex) and
    // frees the pages and tables they emptied.
    void FreeMemoryBeforeIndex(uint64_t index) const
    {
        uint64_t first = 0;
        {
            std::lock_guard lock(mReadersLock);
            first = mFirstIndex;
            index = std::min(index, mEndIndex);
            if (index <= first)
                return;
            mFirstIndex = index;
        }
        int64_t delta = 0;
        for (uint64_t i = first; i < index; ++i)
        {
            DestroyElement(i, delta);
            if ((i & 0xFFFF) == 0xFFFF)
                FreePageAndEmptiedTables(i, 0xFFFF);
        }
        if (mMemoryChangedCallback)
            mMemoryChangedCallback(delta);
    }

    // Destroys the elements after index up to mEndIndex.
    void FreeMemoryAfterIndex(uint64_t index) const
    {
        if (index != UINT64_MAX)
            FreeMemoryFromIndex(index + 1);
    }

    // Destroys the elements from index (raised to mFirstIndex) up to mEndIndex, last first,
    // and frees the pages and tables they emptied.
    void FreeMemoryFromIndex(uint64_t index) const
    {
        uint64_t end = 0;
        {
            std::lock_guard lock(mReadersLock);
            end = mEndIndex;
            index = std::max(index, mFirstIndex);
            if (index >= end)
                return;
            mEndIndex = index;
        }
        int64_t delta = 0;
        for (uint64_t i = end; i-- > index;)
        {
            DestroyElement(i, delta);
            if ((i & 0xFFFF) == 0)
                FreePageAndEmptiedTables(i, 0);
        }
        if (mMemoryChangedCallback)
            mMemoryChangedCallback(delta);
    }

    // Snapshot of the indices, for owners and tests.
    struct State
    {
        uint64_t mFirstIndex = 0;
        uint64_t mEndIndex = 0;
        uint64_t mOldestIndexToKeep = 0;
        // One past the newest index to keep; 0 keeps none. Empty: no back release.
        std::optional<uint64_t> mKeepEnd;
        uint64_t mReaderCount = 0;
    };
    State GetState() const
    {
        std::lock_guard lock(mReadersLock);
        return {mFirstIndex, mEndIndex, mOldestIndexToKeep, mKeepEnd, mReaders.size()};
    }

protected:
    // Registers a reader; the caller holds mReadersLock.
    Reader RegisterReaderLocked() const
    {
        const uint64_t id = mNextReaderId++;
        IndexInterval interval{mOldestIndexToKeep, mEndIndex};
        if (mKeepEnd)
            interval.mEnd = std::min(interval.mEnd, *mKeepEnd);
        mReaders.emplace(id, interval);
        return Reader(id, interval, this->weak_from_this());
    }

    const T& Element(uint64_t index) const { return *ElementAddress(index); }

    // Whether the element at index still exists: not yet freed at either end. A released
    // element exists while a registered reader covers it. The caller holds mReadersLock,
    // which keeps it in place (the frees move the indices under the lock first).
    bool ExistsLocked(uint64_t index) const { return index >= mFirstIndex && index < mEndIndex; }

    mutable std::mutex mReadersLock;
    mutable std::mutex mFreeMemoryLock;

private:
    void** SecondTable(uint64_t index) const { return static_cast<void**>(mPageTable[(index >> 48) & 0xFFFF]); }
    void** ThirdTable(uint64_t index) const
    {
        void** second = SecondTable(index);
        return second ? static_cast<void**>(second[(index >> 32) & 0xFFFF]) : nullptr;
    }
    T* ElementAddress(uint64_t index) const
    {
        return static_cast<T*>(ThirdTable(index)[(index >> 16) & 0xFFFF]) + (index & 0xFFFF);
    }

    // Makes the page of index and the tables on its path where missing.
    void EnsurePage(uint64_t index)
    {
        mHighestPathIndex = std::max(mHighestPathIndex, index);
        void*& secondSlot = mPageTable[(index >> 48) & 0xFFFF];
        if (!secondSlot)
            secondSlot = Memory::AllocateTable(kTableBytes);
        void*& thirdSlot = static_cast<void**>(secondSlot)[(index >> 32) & 0xFFFF];
        if (!thirdSlot)
            thirdSlot = Memory::AllocateTable(kTableBytes);
        void*& pageSlot = static_cast<void**>(thirdSlot)[(index >> 16) & 0xFFFF];
        if (!pageSlot)
            pageSlot = Memory::AllocatePage(kPageBytes, alignof(T));
    }

    void DestroyElement(uint64_t index, int64_t& delta) const
    {
        T* element = ElementAddress(index);
        if (mElementMemorySize)
            delta -= mElementMemorySize(*element);
        element->~T();
    }

    // Frees the page of index; when index is the table's edge element (all ones going
    // forward, all zeros going backward) also the third- and second-level tables.
    void FreePageAndEmptiedTables(uint64_t index, uint64_t edge) const
    {
        void** second = SecondTable(index);
        void** third = static_cast<void**>(second[(index >> 32) & 0xFFFF]);
        void*& pageSlot = third[(index >> 16) & 0xFFFF];
        Memory::FreePage(pageSlot);
        pageSlot = nullptr;
        if (((index >> 16) & 0xFFFF) != edge)
            return;
        FreeTable(second[(index >> 32) & 0xFFFF], 1, index & ~uint64_t{0xFFFFFFFF});
        if (((index >> 32) & 0xFFFF) != edge)
            return;
        FreeTable(mPageTable[(index >> 48) & 0xFFFF], 2, index & ~uint64_t{0xFFFFFFFFFFFF});
    }

    // How many slots of a table (depth 1: third-level, 2: second-level, 3: the top) whose
    // first element index is base can have been written: those on the path of an index up
    // to the highest one ever given a page. The rest is never read, since reading a table's
    // untouched memory makes it resident.
    uint64_t WrittenSlots(uint64_t base, int depth) const
    {
        const int shift = 16 * depth;
        if (mHighestPathIndex < base)
            return 0;
        const uint64_t last = (mHighestPathIndex - base) >> shift;
        return last >= kTableSlots ? kTableSlots : last + 1;
    }

    // Frees a table and whatever it still references below it (depth 1: pages; depth 2:
    // third-level tables and their pages). A page can outlive its elements when the two
    // ends were freed inside one page, so a table never goes while it points at one.
    // Every slot read is nulled, so a freed table holds no pointer.
    void FreeTable(void*& slot, int depth, uint64_t base) const
    {
        if (!slot)
            return;
        void** table = static_cast<void**>(slot);
        const uint64_t slots = WrittenSlots(base, depth);
        for (uint64_t i = 0; i < slots; ++i)
        {
            if (!table[i])
                continue;
            if (depth == 1)
                Memory::FreePage(table[i]);
            else
                FreeTable(table[i], depth - 1, base + (i << (16 * depth)));
            table[i] = nullptr;
        }
        Memory::FreeTable(table);
        slot = nullptr;
    }

    void FreeAllPagesAndTables()
    {
        if (!mPageTable)
            return;
        const uint64_t slots = WrittenSlots(0, 3);
        for (uint64_t i = 0; i < slots; ++i)
            FreeTable(mPageTable[i], 2, i << 48);
        Memory::FreeTable(mPageTable);
        mPageTable = nullptr;
    }

    mutable std::map<uint64_t, IndexInterval> mReaders;
    mutable uint64_t mNextReaderId = 0;
    mutable uint64_t mFirstIndex = 0;
    mutable uint64_t mEndIndex = 0;
    uint64_t mOldestIndexToKeep = 0;
    // The back release request as an exclusive end: elements at or after it may be freed
    // and none may be pushed there. 0 means keep none; empty means no back release.
    std::optional<uint64_t> mKeepEnd;
    void** mPageTable = nullptr;
    // The highest index whose page path was ever made: table slots past its path were
    // never written.
    uint64_t mHighestPathIndex = 0;

    std::function<void(int64_t)> mMemoryChangedCallback;
    std::function<int64_t(const T&)> mElementMemorySize;
    std::function<void(const DataCollectionInternals&)> mFreeMemoryCallback;
};

}  // namespace Detail
}  // namespace Zelkor::Graph
