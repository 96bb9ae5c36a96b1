// Every heap allocation of the process counted on the thread that made it,
// whoever asked: the stage, the host or the benchmark itself. malloc,
// calloc and realloc are interposed for the whole binary where
// ORLO_BENCH_COUNT_MALLOC is set (not under the sanitizers, whose runtimes
// interpose them themselves). Include it in one unit of a benchmark only.
#pragma once

#include <cstddef>
#include <cstdint>

inline thread_local uint64_t t_heap_calls = 0;

#ifdef ORLO_BENCH_COUNT_MALLOC
// Interposed for the whole process: every heap allocation on the sending
// thread is counted, not only the stage's own.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

void *malloc(size_t size)
{
    ++t_heap_calls;
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    ++t_heap_calls;
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    ++t_heap_calls;
    return __libc_realloc(block, size);
}
} // extern "C"
#endif
