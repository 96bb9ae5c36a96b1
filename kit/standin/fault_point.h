// One injectable failure point of the stand-in: counts its calls and fails the
// armed one (and, when persistent, every later one). Thread-safe.
//
// Two triggers share the point: the tests' own, and the fault sweep's, which
// counts only the calls the stage makes and is left alone by the tests'
// resets, so that a sweep can run tests that inject failures themselves.
//
// A trigger that is not armed counts its calls per thread, summed when read,
// so that a host service nobody fails costs what a real host's does: no
// write to a line another thread writes. While armed, one shared counter
// orders the calls, as "fail the call after the next `skip`" needs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace standin {

// Every thread's calls of every trigger. A thread's own counts are written
// by it alone (a load and a store, no read-modify-write); readers sum them
// with the counts of the threads gone, under the registry's lock. A thread
// frees its counts as it ends, folding them into those of the threads gone.
class ThreadCounts
{
public:
    static constexpr uint32_t kTriggers = 32;

    static uint32_t register_trigger()
    {
        uint32_t index = next_index().fetch_add(1, std::memory_order_relaxed);
        if (index >= kTriggers) {
            fprintf(stderr, "stand-in: more than %u fault triggers\n",
                static_cast<unsigned>(kTriggers));
            abort();
        }
        return index;
    }

    static void add(uint32_t index)
    {
        ThreadCounts *mine = mine_;
        if (mine == nullptr) [[unlikely]] {
            add_unattached(index);
            return;
        }
        std::atomic<uint32_t> &count = mine->counts_[index];
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    static uint32_t sum(uint32_t index)
    {
        Registry &registry = the_registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        uint32_t total = registry.retired[index];
        for (const ThreadCounts *t = registry.threads; t != nullptr; t = t->next_)
            total += t->counts_[index].load(std::memory_order_relaxed);
        return total;
    }

private:
    struct Registry {
        std::mutex mutex;
        ThreadCounts *threads = nullptr; // guarded by mutex
        uint32_t retired[kTriggers] = {}; // guarded by mutex: counts of the threads gone
        pthread_key_t key{};
        bool keyed = false; // guarded by mutex
        bool exiting = false; // guarded by mutex: the process's exit has begun
    };

    // In static storage and never destroyed: threads may still count while
    // the process exits, and nothing of it is left on the heap.
    static Registry &the_registry()
    {
        alignas(Registry) static unsigned char storage[sizeof(Registry)];
        static Registry *const registry = new (storage) Registry;
        return *registry;
    }

    static std::atomic<uint32_t> &next_index()
    {
        static std::atomic<uint32_t> index{0};
        return index;
    }

    // A thread's first call gives it counts of its own. A call that cannot
    // have them (no memory, no key, or the process exiting) is counted with
    // the threads gone, under the lock: slow, but never lost.
    __attribute__((noinline)) static void add_unattached(uint32_t index)
    {
        Registry &registry = the_registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        ThreadCounts *mine = registry.exiting ? nullptr : attach(registry);
        if (mine == nullptr) {
            ++registry.retired[index];
            return;
        }
        mine->counts_[index].store(1, std::memory_order_relaxed);
    }

    // Under the registry's lock.
    static ThreadCounts *attach(Registry &registry)
    {
        if (!registry.keyed) {
            if (pthread_key_create(&registry.key, retire) != 0)
                return nullptr;
            // The thread that exits the process runs no key destructor.
            if (atexit(release_at_exit) != 0) {
                pthread_key_delete(registry.key);
                return nullptr;
            }
            registry.keyed = true;
        }
        auto *mine = new (std::nothrow) ThreadCounts;
        if (mine == nullptr)
            return nullptr;
        if (pthread_setspecific(registry.key, mine) != 0) {
            delete mine;
            return nullptr;
        }
        mine->next_ = registry.threads;
        registry.threads = mine;
        mine_ = mine;
        return mine;
    }

    // Under the registry's lock: folds the thread's counts into the retired
    // ones and frees them.
    static void detach(Registry &registry, ThreadCounts *gone)
    {
        for (uint32_t i = 0; i < kTriggers; ++i)
            registry.retired[i] += gone->counts_[i].load(std::memory_order_relaxed);
        for (ThreadCounts **link = &registry.threads; *link != nullptr; link = &(*link)->next_) {
            if (*link == gone) {
                *link = gone->next_;
                break;
            }
        }
        delete gone;
    }

    static void retire(void *data)
    {
        Registry &registry = the_registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        detach(registry, static_cast<ThreadCounts *>(data));
        mine_ = nullptr;
    }

    // The exiting thread's counts, freed; those of threads still running at
    // exit stay theirs. Later calls of the exiting thread are counted under
    // the lock.
    static void release_at_exit()
    {
        Registry &registry = the_registry();
        std::lock_guard<std::mutex> guard(registry.mutex);
        registry.exiting = true;
        if (mine_ == nullptr)
            return;
        pthread_setspecific(registry.key, nullptr);
        detach(registry, mine_);
        mine_ = nullptr;
    }

    std::atomic<uint32_t> counts_[kTriggers] = {};
    ThreadCounts *next_ = nullptr; // guarded by the registry's mutex
    static inline thread_local ThreadCounts *mine_ __attribute__((tls_model("initial-exec")))
    = nullptr;
};

class FaultTrigger
{
public:
    // True when this call must fail.
    bool hit()
    {
        if (!armed()) {
            count();
            return false;
        }
        uint32_t call = armed_calls_.fetch_add(1, std::memory_order_relaxed);
        uint32_t target = target_.load(std::memory_order_relaxed);
        bool fail = persistent_.load(std::memory_order_relaxed) ? call >= target : call == target;
        if (fail)
            fired_.fetch_add(1, std::memory_order_relaxed);
        return fail;
    }

    void arm(uint32_t skip, bool persistent)
    {
        persistent_.store(persistent, std::memory_order_relaxed);
        target_.store(
            armed_calls_.load(std::memory_order_relaxed) + skip, std::memory_order_relaxed);
        armed_.store(true, std::memory_order_release);
    }

    void reset()
    {
        armed_.store(false, std::memory_order_release);
        base_.store(total(), std::memory_order_relaxed);
        fired_.store(0, std::memory_order_relaxed);
    }

    bool armed() const { return armed_.load(std::memory_order_acquire); }
    // A call of a trigger known not to be armed.
    void count() const { ThreadCounts::add(index_); }

    uint32_t calls() const { return total() - base_.load(std::memory_order_relaxed); }
    uint32_t fired() const { return fired_.load(std::memory_order_relaxed); }

private:
    // Every call since the process began, wrapping.
    uint32_t total() const
    {
        return ThreadCounts::sum(index_) + armed_calls_.load(std::memory_order_relaxed);
    }

    const uint32_t index_ = ThreadCounts::register_trigger();
    std::atomic<uint32_t> armed_calls_{0}; // calls made while armed
    std::atomic<uint32_t> base_{0}; // total() at the last reset
    std::atomic<uint32_t> target_{0};
    std::atomic<uint32_t> fired_{0};
    std::atomic<bool> armed_{false};
    std::atomic<bool> persistent_{false};
};

class FaultPoint
{
public:
    // True when this call must fail; `swept` tells whether the call is one
    // the sweep counts. *sweep_fired is set when the sweep failed it.
    bool hit(bool swept, bool *sweep_fired)
    {
        bool fail = test.hit();
        *sweep_fired = swept && sweep.hit();
        return fail || *sweep_fired;
    }

    FaultTrigger test;
    FaultTrigger sweep;
};

} // namespace standin
