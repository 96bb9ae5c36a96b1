// Heap and mutex hooks for the test build of the stage (linked with
// --wrap=calloc, --wrap=free and --wrap for pthread_mutex_destroy, _lock and
// _unlock): counts the stage's blocks, fails its allocations on demand,
// notices a mutex destroyed while held or after its block was freed, and
// lets a test watch the stage's locking.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include <pthread.h>

#include "alloc_test.h"
#include "standin/fault_point.h"

namespace {

using Notify = void (*)(void *user);

standin::FaultPoint g_fault;
std::atomic<int32_t> g_live{0};
std::atomic<uint32_t> g_destroyed_locked{0};
std::atomic<uint32_t> g_destroyed_freed{0};
std::atomic<Notify> g_notify{nullptr};
std::atomic<void *> g_notify_user{nullptr};
std::atomic<alloc_test_mutex_watch> g_mutex_watch{nullptr};
std::atomic<void *> g_mutex_watch_user{nullptr};

std::mutex g_blocks_mutex;
std::map<uintptr_t, size_t>
    g_blocks; // the stage's live blocks: start, size; guarded by g_blocks_mutex

bool in_live_block(const void *address)
{
    auto at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(g_blocks_mutex);
    auto next = g_blocks.upper_bound(at);
    if (next == g_blocks.begin())
        return false;
    auto block = std::prev(next);
    return at < block->first + block->second;
}

void watch_mutex(pthread_mutex_t *mutex, int locked)
{
    alloc_test_mutex_watch watch = g_mutex_watch.load(std::memory_order_acquire);
    if (watch != nullptr)
        watch(mutex, locked, g_mutex_watch_user.load(std::memory_order_acquire));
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
        g_blocks.erase(reinterpret_cast<uintptr_t>(block));
    }
    free(block);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t *mutex)
{
    int ret = pthread_mutex_lock(mutex);
    if (ret == 0)
        watch_mutex(mutex, 1);
    return ret;
}

int __wrap_pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    watch_mutex(mutex, 0);
    return pthread_mutex_unlock(mutex);
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    // Looked at first: a block already freed is not to be touched.
    if (!in_live_block(mutex)) {
        g_destroyed_freed.fetch_add(1, std::memory_order_relaxed);
        return pthread_mutex_destroy(mutex);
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

uint32_t alloc_test_destroyed_freed(void)
{
    return g_destroyed_freed.load(std::memory_order_relaxed);
}

void alloc_test_watch_mutexes(alloc_test_mutex_watch watch, void *user)
{
    g_mutex_watch_user.store(user, std::memory_order_release);
    g_mutex_watch.store(watch, std::memory_order_release);
}

} // extern "C"
