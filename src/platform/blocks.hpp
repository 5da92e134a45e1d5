// Memory for what the reading threads make and let go of for every directory
// of the tree: its node, its handle, and the entries and names of its
// batches. malloc keeps an arena for each thread, and each arena keeps the
// most its thread ever held; with these made on one thread and let go on
// another, or held by each thread for a while in turn, the process would come
// to hold the sum of every thread's most, more the longer the walk. Blocks
// let go here are made again on any thread, so the process holds the most
// alive at once, and a few cached on each thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DIRTOT_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define DIRTOT_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define DIRTOT_POISON(block, size) ((void)(block), (void)(size))
#define DIRTOT_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace dirtot::platform {

// One thread's cached blocks of one type, linked into that thread's list so
// that releaseThreadBlocks finds them. Constant-initialised and never
// destroyed, so that nothing hangs on how a system ends a thread's objects:
// given back by a destructor at the thread's end, the blocks of a MinGW build
// came back as ones that no slab held.
struct ThreadBlocks {
    ThreadBlocks* next = nullptr;
    void (*release)(ThreadBlocks&) = nullptr;
};
inline thread_local ThreadBlocks* threadBlocks = nullptr;

// Gives the blocks the calling thread keeps, of every type, back to be
// shared; each thread that takes or gives blocks calls it as it ends.
inline void releaseThreadBlocks() {
    for (ThreadBlocks* cache = threadBlocks; cache != nullptr; cache = cache->next) cache->release(*cache);
}

// Blocks for objects of type T, for its operator new and delete.
template <class T>
class SharedBlocks {
public:
    // A block for one T, uninitialised.
    static void* take() {
        void* block = nullptr;
        if constexpr (cached == 0) {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            block = s.pop();
        } else {
            Cache& cache = threadCache();
            if (cache.count == 0) cache.refill();
            block = cache.blocks[--cache.count];
        }
        DIRTOT_UNPOISON(block, sizeof(T));
        return block;
    }
    // Gives back a block that take gave, its T destroyed.
    static void give(void* block) {
        DIRTOT_POISON(block, sizeof(T));
        if constexpr (cached == 0) {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            s.push(block);
        } else {
            Cache& cache = threadCache();
            if (cache.count == cached) cache.spill(cached / 2);
            cache.blocks[cache.count++] = block;
        }
    }

private:
    static constexpr std::size_t blockAlign = alignof(T) > alignof(std::max_align_t) ? alignof(T)
                                                                                     : alignof(std::max_align_t);
    static constexpr std::size_t blockSize = (sizeof(T) + blockAlign - 1) / blockAlign * blockAlign;
    // Blocks a thread keeps for itself, so that most takes and gives take no
    // lock; none of the large, which are few, lest every thread keep some.
    static constexpr std::size_t cached = blockSize <= 256 ? 8 : blockSize <= 1024 ? 4 : blockSize <= 4096 ? 2 : 0;
    // Blocks made at once when none is free, about 64 KiB of them, aligned
    // for T whatever operator new aligns by default.
    static constexpr std::size_t perSlab = blockSize < (64 << 10) ? (64 << 10) / blockSize : 1;
    struct SlabDelete {
        void operator()(std::byte* slab) const { ::operator delete(slab, std::align_val_t{blockAlign}); }
    };
    using Slab = std::unique_ptr<std::byte, SlabDelete>;

    // Blocks no thread keeps, and every slab, under `lock`, which is taken
    // last: no other lock is taken while it is held. Never freed before the
    // process ends: what a walk let go, the next takes.
    struct Shared {
        std::mutex lock;
        void* free = nullptr;  // each free block holds the next
        std::vector<Slab> slabs;
        // The newest slab's blocks never taken, carved one at a time, so
        // that its memory is touched only as it is needed.
        std::byte* untaken = nullptr;
        std::size_t untakenCount = 0;

        void* pop() {
            if (free != nullptr) {
                void* block = free;
                DIRTOT_UNPOISON(block, sizeof(void*));
                free = *static_cast<void**>(block);
                DIRTOT_POISON(block, sizeof(void*));
                return block;
            }
            if (untakenCount == 0) {
                slabs.reserve(slabs.size() + 1);
                untaken = static_cast<std::byte*>(::operator new(blockSize * perSlab, std::align_val_t{blockAlign}));
                slabs.emplace_back(untaken);
                untakenCount = perSlab;
                DIRTOT_POISON(untaken, blockSize * perSlab);
            }
            void* block = untaken;
            untaken += blockSize;
            --untakenCount;
            return block;
        }
        void push(void* block) {
            DIRTOT_UNPOISON(block, sizeof(void*));
            *static_cast<void**>(block) = free;
            DIRTOT_POISON(block, sizeof(void*));
            free = block;
        }
    };
    static Shared& shared() {
        static Shared s;
        return s;
    }

    // One thread's blocks, given back to the shared ones by releaseThreadBlocks.
    struct Cache : ThreadBlocks {
        void* blocks[cached > 0 ? cached : 1] = {};
        std::size_t count = 0;
        void refill() {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            while (count < cached / 2) blocks[count++] = s.pop();
        }
        void spill(std::size_t n) {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            for (; n > 0; --n) s.push(blocks[--count]);
        }
        static void releaseAll(ThreadBlocks& cache) {
            auto& own = static_cast<Cache&>(cache);
            if (own.count > 0) own.spill(own.count);
        }
    };
    static Cache& threadCache() {
        thread_local Cache cache;
        if (cache.release == nullptr) {
            cache.release = &Cache::releaseAll;
            cache.next = threadBlocks;
            threadBlocks = &cache;
        }
        return cache;
    }
};

// The sizes of blocks an allocation of bytes is rounded up to: 64 bytes,
// doubled up to 32 KiB; a larger one comes from operator new.
template <std::size_t Size>
struct alignas(std::max_align_t) SizeClass {
    std::byte bytes[Size];
};
inline constexpr std::size_t smallestClass = 64;
inline constexpr std::size_t classCount = 10;
inline constexpr std::size_t largestClass = smallestClass << (classCount - 1);

// Each class's take and give, by its place among the classes.
struct ClassBlocks {
    void* (*take)();
    void (*give)(void*);
};
template <std::size_t... K>
constexpr std::array<ClassBlocks, sizeof...(K)> classBlocks(std::index_sequence<K...>) {
    return {{{&SharedBlocks<SizeClass<(smallestClass << K)>>::take, &SharedBlocks<SizeClass<(smallestClass << K)>>::give}...}};
}
inline constexpr auto sizeClasses = classBlocks(std::make_index_sequence<classCount>());
constexpr std::size_t classOf(std::size_t size) {
    return size <= smallestClass ? 0 : static_cast<std::size_t>(std::bit_width(size - 1)) - std::bit_width(smallestClass - 1);
}

// At least `size` bytes, aligned for any object; from blocks of its size class where it has one.
inline void* takeBytes(std::size_t size) {
    return size <= largestClass ? sizeClasses[classOf(size)].take() : ::operator new(size);
}
// Gives back what takeBytes gave for the same `size`.
inline void giveBytes(void* bytes, std::size_t size) {
    if (size <= largestClass)
        sizeClasses[classOf(size)].give(bytes);
    else
        ::operator delete(bytes);
}

// An allocator for the containers of a batch, its memory from takeBytes.
template <class T>
struct SharedAllocator {
    using value_type = T;
    SharedAllocator() = default;
    template <class U>
    SharedAllocator(const SharedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(takeBytes(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { giveBytes(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const SharedAllocator<U>&) const noexcept {
        return true;
    }
};

// A string made on one thread and let go on another.
using SharedString = std::basic_string<char, std::char_traits<char>, SharedAllocator<char>>;

}  // namespace dirtot::platform
