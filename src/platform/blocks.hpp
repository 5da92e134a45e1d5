// Memory for the objects of one size that the reading threads make and let
// go of, a node or a handle for every directory of the tree. malloc keeps an
// arena for each thread, and each arena keeps the most its thread ever held;
// with the objects of a tree made on one thread and let go on another, the
// process would come to hold the sum of every thread's most, more the longer
// the walk. Blocks let go here are made again on any thread, so the process
// holds the most alive at once, and a few cached on each thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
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
        Cache& cache = threadCache();
        if (cache.count == 0) cache.refill();
        void* block = cache.blocks[--cache.count];
        DIRTOT_UNPOISON(block, sizeof(T));
        return block;
    }
    // Gives back a block that take gave, its T destroyed.
    static void give(void* block) {
        DIRTOT_POISON(block, sizeof(T));
        Cache& cache = threadCache();
        if (cache.count == cached) cache.spill(cached / 2);
        cache.blocks[cache.count++] = block;
    }

private:
    static constexpr std::size_t blockAlign = alignof(T) > alignof(std::max_align_t) ? alignof(T)
                                                                                     : alignof(std::max_align_t);
    static constexpr std::size_t blockSize = (sizeof(T) + blockAlign - 1) / blockAlign * blockAlign;
    // Blocks a thread keeps for itself, so that most takes and gives take no lock.
    static constexpr std::size_t cached = 8;
    // Blocks made at once when none is free, aligned for T whatever operator new aligns by default.
    static constexpr std::size_t perSlab = 256;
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
    };
    static Shared& shared() {
        static Shared s;
        return s;
    }

    // One thread's blocks, given back to the shared ones by releaseThreadBlocks.
    struct Cache : ThreadBlocks {
        void* blocks[cached] = {};
        std::size_t count = 0;
        void refill() {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            while (count < cached / 2) {
                if (s.free != nullptr) {
                    void* block = s.free;
                    DIRTOT_UNPOISON(block, sizeof(void*));
                    s.free = *static_cast<void**>(block);
                    DIRTOT_POISON(block, sizeof(void*));
                    blocks[count++] = block;
                    continue;
                }
                if (s.untakenCount == 0) {
                    s.slabs.reserve(s.slabs.size() + 1);
                    s.untaken = static_cast<std::byte*>(
                        ::operator new(blockSize * perSlab, std::align_val_t{blockAlign}));
                    s.slabs.emplace_back(s.untaken);
                    s.untakenCount = perSlab;
                    DIRTOT_POISON(s.untaken, blockSize * perSlab);
                }
                blocks[count++] = s.untaken;
                s.untaken += blockSize;
                --s.untakenCount;
            }
        }
        void spill(std::size_t n) {
            Shared& s = shared();
            const std::lock_guard<std::mutex> hold(s.lock);
            for (; n > 0; --n) push(s, blocks[--count]);
        }
        static void push(Shared& s, void* block) {
            DIRTOT_UNPOISON(block, sizeof(void*));
            *static_cast<void**>(block) = s.free;
            DIRTOT_POISON(block, sizeof(void*));
            s.free = block;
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

}  // namespace dirtot::platform
