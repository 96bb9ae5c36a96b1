// Heap hooks for the test build of the stage (linked with --wrap=calloc and
// --wrap=free): counts the stage's blocks and fails its allocations on demand.

#include <atomic>
#include <cstdlib>

#include "alloc_test.h"
#include "standin/fault_point.h"

namespace {

standin::FaultPoint g_fault;
std::atomic<int32_t> g_live{0};

} // namespace

extern "C" {

void *__wrap_calloc(size_t count, size_t size)
{
    if (g_fault.hit())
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

void alloc_test_fail(uint32_t skip, int persistent)
{
    g_fault.arm(skip, persistent != 0);
}

void alloc_test_reset(void)
{
    g_fault.reset();
}

uint32_t alloc_test_calls(void)
{
    return g_fault.calls();
}

uint32_t alloc_test_failures(void)
{
    return g_fault.fired();
}

int32_t alloc_test_live(void)
{
    return g_live.load(std::memory_order_relaxed);
}

void alloc_test_free(void *block)
{
    __wrap_free(block);
}

} // extern "C"
