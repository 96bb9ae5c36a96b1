// Heap hooks for the test build of the stage (linked with --wrap=calloc,
// --wrap=free, --wrap=pthread_mutex_init and --wrap=pthread_mutex_destroy):
// counts the stage's blocks, fails its allocations on demand, and notices an
// allocation of no bytes and a mutex misused: destroyed while held, never
// initialised, after its block was freed, or not at all.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <pthread.h>

#include "alloc_test.h"
#include "fault_point.h"

namespace {

using Notify = void (*)(void *user);

standin::FaultPoint g_fault;
std::atomic<int32_t> g_live{0};
std::atomic<uint32_t> g_destroyed_locked{0};
std::atomic<uint32_t> g_zero_sized{0};
std::atomic<uint32_t> g_destroyed_freed{0};
std::atomic<uint32_t> g_destroyed_uninitialised{0};
std::atomic<uint32_t> g_freed_undestroyed{0};
std::atomic<Notify> g_notify{nullptr};
std::atomic<void *> g_notify_user{nullptr};

// The stage's live blocks (start, size) and the mutexes it initialised and has
// not destroyed; both guarded by g_blocks_mutex.
std::mutex g_blocks_mutex;
std::map<uintptr_t, size_t> g_blocks;
std::set<uintptr_t> g_mutexes;

bool in_live_block(uintptr_t at)
{
    auto next = g_blocks.upper_bound(at);
    if (next == g_blocks.begin())
        return false;
    auto block = std::prev(next);
    return at < block->first + block->second;
}

} // namespace

extern "C" {

void *__wrap_calloc(size_t count, size_t size)
{
    bool swept = false;
    bool fail = g_fault.hit(true, &swept);
    if (swept) {
        Notify notify = g_notify.load(std::memory_order_acquire);
        if (notify != nullptr)
            notify(g_notify_user.load(std::memory_order_acquire));
    }
    if (fail)
        return nullptr;
    // Counted, and given a byte, so that what the stage makes of it shows.
    if (count == 0 || size == 0) {
        g_zero_sized.fetch_add(1, std::memory_order_relaxed);
        count = size = 1;
    }
    void *block = calloc(count, size);
    if (block == nullptr)
        return nullptr;
    g_live.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(g_blocks_mutex);
    g_blocks[reinterpret_cast<uintptr_t>(block)] = count * size;
    return block;
}

void __wrap_free(void *block)
{
    if (block != nullptr) {
        g_live.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(g_blocks_mutex);
        auto start = reinterpret_cast<uintptr_t>(block);
        auto size = g_blocks.find(start);
        if (size != g_blocks.end()) {
            auto first = g_mutexes.lower_bound(start);
            auto last = g_mutexes.lower_bound(start + size->second);
            if (first != last)
                g_freed_undestroyed.fetch_add(1, std::memory_order_relaxed);
            g_mutexes.erase(first, last);
            g_blocks.erase(size);
        }
    }
    free(block);
}

int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    int ret = pthread_mutex_init(mutex, attr);
    if (ret == 0) {
        std::lock_guard<std::mutex> guard(g_blocks_mutex);
        g_mutexes.insert(reinterpret_cast<uintptr_t>(mutex));
    }
    return ret;
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    auto at = reinterpret_cast<uintptr_t>(mutex);
    {
        std::lock_guard<std::mutex> guard(g_blocks_mutex);
        // A block already freed is not to be touched.
        if (!in_live_block(at)) {
            g_destroyed_freed.fetch_add(1, std::memory_order_relaxed);
            return pthread_mutex_destroy(mutex);
        }
        if (g_mutexes.erase(at) == 0)
            g_destroyed_uninitialised.fetch_add(1, std::memory_order_relaxed);
    }
    if (pthread_mutex_trylock(mutex) != 0)
        g_destroyed_locked.fetch_add(1, std::memory_order_relaxed);
    else
        pthread_mutex_unlock(mutex);
    return pthread_mutex_destroy(mutex);
}

void alloc_test_fail(uint32_t skip, int persistent)
{
    g_fault.test.arm(skip, persistent != 0);
}

void alloc_test_reset(void)
{
    g_fault.test.reset();
}

uint32_t alloc_test_calls(void)
{
    return g_fault.test.calls();
}

uint32_t alloc_test_failures(void)
{
    return g_fault.test.fired();
}

int32_t alloc_test_live(void)
{
    return g_live.load(std::memory_order_relaxed);
}

void alloc_test_free(void *block)
{
    __wrap_free(block);
}

void alloc_test_sweep_fail(uint32_t skip, int persistent)
{
    g_fault.sweep.arm(skip, persistent != 0);
}

void alloc_test_sweep_reset(void)
{
    g_fault.sweep.reset();
}

uint32_t alloc_test_sweep_calls(void)
{
    return g_fault.sweep.calls();
}

uint32_t alloc_test_sweep_failures(void)
{
    return g_fault.sweep.fired();
}

void alloc_test_sweep_on_failure(void (*notify)(void *user), void *user)
{
    g_notify_user.store(user, std::memory_order_release);
    g_notify.store(notify, std::memory_order_release);
}

uint32_t alloc_test_destroyed_locked(void)
{
    return g_destroyed_locked.load(std::memory_order_relaxed);
}

uint32_t alloc_test_zero_sized(void)
{
    return g_zero_sized.load(std::memory_order_relaxed);
}

uint32_t alloc_test_mutex_misuses(void)
{
    return g_destroyed_freed.load(std::memory_order_relaxed)
        + g_destroyed_uninitialised.load(std::memory_order_relaxed)
        + g_freed_undestroyed.load(std::memory_order_relaxed);
}

} // extern "C"
