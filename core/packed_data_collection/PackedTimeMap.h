#pragma once
// The ordered block index under the packed sample collections: entries of a key (the
// start of a stored block) and a fixed-size header describing the block, appended in key
// order by one writer, read through registered snapshot readers on other threads, and
// released at either end; an entry's memory is freed only once no registered reader can
// still see it.
//
// K is the key type (ordered by <). V is a trivially copyable header with
// `K EndKey() const`, the exclusive end key of the block it describes.
//
// Locks: mAllocationsLock is held by the one live Writer for its whole life; mReadersLock
// guards the reader registry and the reading of the published bounds. Order: a thread
// holding mAllocationsLock may take mReadersLock, never the reverse. Pending releases take
// mAllocationsLock only by try-lock, so they never wait for a writer: when a writer holds
// it, that writer's end applies them. So a reader may be destroyed on any thread, also on
// one that holds a writer of the same map.
//
// The release hooks and the GetReader function run under mReadersLock (the hooks also
// under mAllocationsLock) and must not call back into the map.

#include "packed_data_collection/DequeArena.h"
#include "packed_data_collection/FixedDeque.h"

#include "zelkor_base/Assert.h"
#include "zelkor_base/Logging.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace Zelkor::Graph {

// What a write after a release at the back throws (std::runtime_error), from the map and from
// the collections built on it.
inline constexpr const char* kWriteAfterBackReleaseError =
    "cannot write to a collection once deletion has occurred from the end";

template <class K, class V>
class PackedTimeMap
{
    static_assert(std::is_trivially_copyable_v<V> && std::is_trivially_destructible_v<V>);

public:
    // Position of an entry: dereferences to the entry's header.
    class Iterator
    {
    public:
        Iterator() = default;
        explicit Iterator(typename FixedDeque<V*>::Iterator it) : mIt(it) {}
        V* operator*() const { return *mIt; }
        V* operator->() const { return *mIt; }
        Iterator& operator++()
        {
            ++mIt;
            return *this;
        }
        Iterator& operator--()
        {
            --mIt;
            return *this;
        }
        Iterator operator+(std::int64_t n) const
        {
            Iterator it = *this;
            for (; n > 0; --n)
                ++it;
            for (; n < 0; ++n)
                --it;
            return it;
        }
        Iterator operator-(std::int64_t n) const { return *this + (-n); }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.mIt == b.mIt; }
        std::int64_t Index() const { return mIt.Index(); }

    private:
        typename FixedDeque<V*>::Iterator mIt;
    };

    using ReleaseHook = std::function<void(V*)>;

    class Reader;

    class Writer
    {
    public:
        Writer(Writer&& other) noexcept
            : mMap(std::exchange(other.mMap, nullptr)), mLock(std::move(other.mLock)), mEndIndex(other.mEndIndex)
        {
        }
        Writer& operator=(Writer&&) = delete;
        Writer(const Writer&) = delete;
        // Publishes the end, unlocks, then applies the releases that had to wait.
        ~Writer()
        {
            if (mMap == nullptr)
                return;
            ZELKOR_ASSERT_AS(mLock.owns_lock(), "mAllocationsLock.owns_lock()");
            mMap->mPublishedEndIndex.store(mEndIndex, std::memory_order_release);
            mMap->mWriterActive.store(false, std::memory_order_seq_cst);
            mLock.unlock();
            mMap->ApplyPendingReleasesNoThrow();
        }

        // Every stored entry, also those requested for release and not yet freed.
        Iterator Begin() const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            return Iterator(mMap->mValues.begin());
        }
        Iterator End() const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            return Iterator(mMap->mValues.end());
        }
        const K& KeyAt(const Iterator& it) const { return *mMap->mKeys.SlotAt(it.Index()); }

        // Copies the header into the map. Invisible to readers until published. Throws
        // std::runtime_error after a release at the back, when the index is full, or when
        // memory is refused; the map is unchanged then.
        void PushBack(K key, V&& header)
        {
            ZELKOR_ASSERT(mMap != nullptr);
            if (mMap->mDeletedFromEnd)
                throw std::runtime_error(kWriteAfterBackReleaseError);
            mMap->mKeys.ReserveOne();
            mMap->mValues.ReserveOne();
            std::byte* place = mMap->mValueArena.Allocate(sizeof(V));
            V* copy = new (place) V(std::move(header));
            mMap->mKeys.PushBack(key);
            mMap->mValues.PushBack(copy);
            ++mEndIndex;
        }

        // Entries before `it` are to go once no reader sees them. The front never moves back.
        void ReleaseBeforeWithoutLock(Iterator it)
        {
            ZELKOR_ASSERT(mMap != nullptr);
            const auto index = static_cast<std::uint64_t>(it.Index());
            std::uint64_t current = mMap->mRequestedBeginIndex.load(std::memory_order_relaxed);
            if (index > current)
                mMap->mRequestedBeginIndex.store(index, std::memory_order_release);
        }
        // The entry at `it` and all after it are to go; the map takes no more entries.
        void ReleaseAtAndAfterWithoutLock(Iterator it)
        {
            ZELKOR_ASSERT(mMap != nullptr);
            mMap->mDeletedFromEnd = true;
            mEndIndex = static_cast<std::uint64_t>(it.Index());
        }

        // Makes what was appended so far visible to readers created from now on.
        void Publish()
        {
            ZELKOR_ASSERT(mMap != nullptr);
            mMap->mPublishedEndIndex.store(mEndIndex, std::memory_order_release);
        }
        std::uint64_t EndIndex() const { return mEndIndex; }

    private:
        friend class PackedTimeMap;
        Writer(PackedTimeMap* map, std::unique_lock<std::mutex> lock)
            : mMap(map), mLock(std::move(lock)),
              // After a release at the back, entries a reader still holds stay stored but must not
              // be published again: the end stays where that release put it.
              mEndIndex(map->mDeletedFromEnd ? map->mPublishedEndIndex.load(std::memory_order_relaxed)
                                             : map->mKeys.EndIndex())
        {
            mMap->mWriterActive.store(true, std::memory_order_seq_cst);
        }

        PackedTimeMap* mMap = nullptr;
        std::unique_lock<std::mutex> mLock;
        std::uint64_t mEndIndex = 0;
    };

    class Reader
    {
    public:
        Reader() = default;
        Reader(Reader&& other) noexcept { TakeOver(other); }
        // Unregisters the reader this one held (its releases wait for the next pass), then takes over.
        Reader& operator=(Reader&& other) noexcept
        {
            if (this != &other)
            {
                Unregister();
                TakeOver(other);
            }
            return *this;
        }
        Reader(const Reader&) = delete;
        ~Reader()
        {
            if (mMap == nullptr)
                return;
            PackedTimeMap* map = mMap;
            Unregister();
            map->ApplyPendingReleasesNoThrow();
        }

        Iterator Begin() const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            return mValueBegin;
        }
        Iterator End() const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            return mValueEnd;
        }
        bool Empty() const { return mValueBegin == mValueEnd; }
        std::uint64_t Id() const { return mId; }
        const K& KeyAt(const Iterator& it) const { return *mMap->mKeys.SlotAt(it.Index()); }

        // The entry whose span holds k, or End.
        Iterator FindContaining(const K& k) const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            const std::uint64_t i = UpperBound(k);
            if (i == mBeginIndex)
                return mValueEnd;
            const Iterator previous = At(i - 1);
            if (k < previous->EndKey())
                return previous;
            return mValueEnd;
        }
        // The first entry that can overlap a range starting at k.
        Iterator FindIntersectingLowerBound(const K& k) const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            const std::uint64_t i = LowerBound(k);
            if (i == mBeginIndex)
                return mValueBegin;
            const Iterator previous = At(i - 1);
            if (k < previous->EndKey())
                return previous;
            return At(i);
        }
        // The first entry whose key is not below k; entries before it start before k.
        Iterator FindIntersectingUpperBound(const K& k) const
        {
            ZELKOR_ASSERT(mMap != nullptr);
            return At(LowerBound(k));
        }

    private:
        friend class PackedTimeMap;

        Iterator At(std::uint64_t index) const { return Iterator(mMap->mValues.IteratorAt(index)); }

        template <class Less>
        std::uint64_t Bisect(Less less) const
        {
            // First index in [begin, end) for which less(key) is false.
            const K* base = mMap->mKeys.FirstSlot();
            const std::uint64_t capacity = mMap->mKeys.Capacity();
            std::uint64_t low = mBeginIndex;
            std::uint64_t count = mEndIndex - mBeginIndex;
            const std::uint64_t firstSlot = low % capacity;
            if (firstSlot + count <= capacity)
            {
                // No wrap inside the snapshot: one contiguous run of keys.
                const K* first = base + firstSlot;
                const K* found = std::partition_point(first, first + count, less);
                return low + static_cast<std::uint64_t>(found - first);
            }
            while (count > 0)
            {
                const std::uint64_t half = count / 2;
                const std::uint64_t middle = low + half;
                if (less(base[middle % capacity]))
                {
                    low = middle + 1;
                    count -= half + 1;
                }
                else
                    count = half;
            }
            return low;
        }
        std::uint64_t UpperBound(const K& k) const
        {
            return Bisect([&k](const K& key) { return !(k < key); });
        }
        std::uint64_t LowerBound(const K& k) const
        {
            return Bisect([&k](const K& key) { return key < k; });
        }

        void TakeOver(Reader& other) noexcept
        {
            mMap = std::exchange(other.mMap, nullptr);
            mId = std::exchange(other.mId, 0);
            mBeginIndex = other.mBeginIndex;
            mEndIndex = other.mEndIndex;
            mValueBegin = other.mValueBegin;
            mValueEnd = other.mValueEnd;
        }
        void Unregister() noexcept
        {
            if (mMap == nullptr)
                return;
            {
                std::lock_guard lock(mMap->mReadersLock);
                mMap->mReaders.erase(mId);
            }
            mMap = nullptr;
            mId = 0;
        }

        PackedTimeMap* mMap = nullptr;
        std::uint64_t mId = 0;
        std::uint64_t mBeginIndex = 0;
        std::uint64_t mEndIndex = 0;
        Iterator mValueBegin;
        Iterator mValueEnd;
    };

    // Reserves room for `capacity` entries (nothing committed) and draws header memory from `allocator`.
    PackedTimeMap(std::uint64_t capacity, std::shared_ptr<Slab::Manager> allocator)
        : mKeys(capacity, allocator->Memory()), mValues(capacity, allocator->Memory()), mValueArena(allocator)
    {
    }
    PackedTimeMap(const PackedTimeMap&) = delete;
    PackedTimeMap& operator=(const PackedTimeMap&) = delete;
    // No reader or writer may outlive the map.
    ~PackedTimeMap() = default;

    void SetReleaseHooks(ReleaseHook onReleaseBefore, ReleaseHook onReleaseAfter)
    {
        mOnReleaseBefore = std::move(onReleaseBefore);
        mOnReleaseAfter = std::move(onReleaseAfter);
    }

    // Waits while another writer lives.
    Writer GetWriter() { return Writer(this, std::unique_lock<std::mutex>(mAllocationsLock)); }

    // Registers a snapshot reader of [requested begin, published end) and calls `f` with it
    // while mReadersLock is held. If f throws, the reader is unregistered and the error passes on.
    template <class F>
    Reader GetReader(F&& f)
    {
        Reader reader;
        {
            std::unique_lock lock(mReadersLock);
            const std::uint64_t begin = mRequestedBeginIndex.load(std::memory_order_acquire);
            const std::uint64_t end = std::max(begin, mPublishedEndIndex.load(std::memory_order_acquire));
            const std::uint64_t id = mNextReaderId++;
            reader.mMap = this;
            reader.mId = id;
            reader.mBeginIndex = begin;
            reader.mEndIndex = end;
            reader.mValueBegin = Iterator(mValues.IteratorAt(begin));
            reader.mValueEnd = Iterator(mValues.IteratorAt(end));
            try
            {
                mReaders.emplace(id, std::make_pair(begin, end));
                std::invoke(std::forward<F>(f), std::as_const(reader));
            }
            catch (...)
            {
                mReaders.erase(id);
                reader.mMap = nullptr;
                reader.mId = 0;
                throw;
            }
        }
        return reader;
    }

    // Frees what the release requests allow and no registered reader sees.
    void ApplyPendingReleases()
    {
        for (;;)
        {
            if (mAllocationsLock.try_lock())
            {
                std::lock_guard allocations(mAllocationsLock, std::adopt_lock);
                std::lock_guard readers(mReadersLock);
                ApplyLocked();
                return;
            }
            // A live writer applies them when it ends; another pass in progress is short.
            if (mWriterActive.load(std::memory_order_seq_cst))
                return;
            std::this_thread::yield();
        }
    }

    // The lock that GetReader functions and the release hooks run under. An owning
    // collection takes it (after the writer's mAllocationsLock, never before) around the
    // changes of the state its GetReader functions copy.
    std::mutex& ReadersLock() const { return mReadersLock; }

    // Entries stored (requested releases not yet applied included).
    std::uint64_t StoredBeginIndex() const { return mKeys.BeginIndex(); }
    std::uint64_t StoredEndIndex() const { return mKeys.EndIndex(); }
    std::uint64_t RegisteredReaderCount() const
    {
        std::lock_guard lock(mReadersLock);
        return mReaders.size();
    }
    // Committed bytes of the two index rings.
    std::uint64_t CommittedIndexBytes() const
    {
        return mKeys.Bytes().CommittedBytes() + mValues.Bytes().CommittedBytes();
    }
    std::uint64_t HeaderArenaBytes() const { return mValueArena.AllocatedBytes(); }
    std::uint64_t Capacity() const { return mKeys.Capacity(); }
    bool DeletedFromEnd() const { return mDeletedFromEnd; }

private:
    void ApplyPendingReleasesNoThrow() noexcept
    {
        try
        {
            ApplyPendingReleases();
        }
        catch (const std::exception& error)
        {
            if (Loggers::graph)
                ZLOG_ERROR(Loggers::graph, "Releasing collection memory failed: {}", error.what());
        }
    }

    // Frees what no one needs any more: the entries before the requested begin and from the
    // published end on, except those some reader's range still covers.
    void ApplyLocked()
    {
        const std::uint64_t storedBegin = mKeys.BeginIndex();
        const std::uint64_t storedEnd = mKeys.EndIndex();
        // The kept range: [keepBegin, keepEnd), widened below to every reader's range.
        std::uint64_t keepBegin = mRequestedBeginIndex.load(std::memory_order_relaxed);
        std::uint64_t keepEnd = mPublishedEndIndex.load(std::memory_order_relaxed);
        if (storedBegin >= keepBegin && keepEnd >= storedEnd)
            return;
        for (const auto& [id, range] : mReaders)
        {
            keepBegin = std::min(keepBegin, range.first);
            keepEnd = std::max(keepEnd, range.second);
        }
        if (storedBegin < keepBegin)
        {
            const std::uint64_t n = keepBegin - storedBegin;
            mKeys.EraseBegin(n);
            V* first = nullptr;
            if (keepBegin < storedEnd)
            {
                first = *mValues.SlotAt(keepBegin);
                mValueArena.FreeBefore(first);
            }
            else
                mValueArena.FreeAll();
            if (mOnReleaseBefore)
                mOnReleaseBefore(first);
            mValues.EraseBegin(n);
        }
        if (keepEnd < storedEnd)
        {
            const std::uint64_t n = storedEnd - keepEnd;
            mKeys.EraseEnd(n);
            V* firstReleased = *mValues.SlotAt(keepEnd);
            // The hook reads the first released header, whose memory FreeAfter gives back:
            // it gets a copy (headers are trivially copyable).
            V released = *firstReleased;
            mValueArena.FreeAfter(firstReleased);
            if (mOnReleaseAfter)
                mOnReleaseAfter(&released);
            mValues.EraseEnd(n);
        }
    }

    ReleaseHook mOnReleaseBefore;
    ReleaseHook mOnReleaseAfter;
    FixedDeque<K> mKeys;
    FixedDeque<V*> mValues;
    alignas(128) std::mutex mAllocationsLock;
    std::atomic<bool> mWriterActive{false};
    bool mDeletedFromEnd = false;
    DequeArena mValueArena;
    alignas(128) mutable std::mutex mReadersLock;
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> mReaders;
    std::atomic<std::uint64_t> mRequestedBeginIndex{0};
    std::uint64_t mNextReaderId = 1;
    alignas(128) std::atomic<std::uint64_t> mPublishedEndIndex{0};
};

}  // namespace Zelkor::Graph
