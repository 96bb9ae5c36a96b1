// Heap hooks for the test build of the stage (linked with --wrap=calloc,
// --wrap=free and --wrap=pthread_mutex_destroy): counts the stage's blocks,
// fails its allocations on demand, and notices a mutex destroyed while held.

#include <atomic>
#include <cstdlib>

#include <pthread.h>

#include "alloc_test.h"
#include "standin/fault_point.h"

namespace {

using Notify = void (*)(void *user);

standin::FaultPoint g_fault;
std::atomic<int32_t> g_live{0};
std::atomic<uint32_t> g_destroyed_locked{0};
std::atomic<Notify> g_notify{nullptr};
std::atomic<void *> g_notify_user{nullptr};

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
    if (block != nullptr)
        g_live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void __wrap_free(void *block)
{
    if (block != nullptr)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    free(block);
}

int __wrap_pthread_mutex_destroy(pthread_mutex_t *mutex)
{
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

} // extern "C"
