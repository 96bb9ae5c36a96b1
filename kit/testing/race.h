// Calls of the stage raced against each other, round after round, so that a
// lock split in two shows as a wrong outcome even where ThreadSanitizer sees
// no data race.
//
// Thread model: race_rounds() runs the calls on threads of its own and the
// check on the first of them, between rounds; SpinningLock is made and
// dropped on the test's thread while no other thread uses the mutex.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "sweep_listener.h"

namespace orlo_test {

// Lines threads up so that they call the stage at the same moment: each
// spins (yielding) instead of sleeping, so no thread lags by a wake-up.
class SpinBarrier
{
public:
    explicit SpinBarrier(uint32_t count) : count_(count), waiting_(count) { }

    void arrive_and_wait()
    {
        const uint32_t round = round_.load();
        if (waiting_.fetch_sub(1) == 1) {
            waiting_.store(count_);
            round_.fetch_add(1);
            return;
        }
        while (round_.load() == round)
            std::this_thread::yield();
    }

private:
    const uint32_t count_;
    std::atomic<uint32_t> waiting_;
    std::atomic<uint32_t> round_{0};
};

// Makes `mutex` one that spins before it sleeps, as a host's lock may be: a
// waiter then takes it the moment it is let go, so a lock that is given up
// and taken again mid-operation lets the waiter in far more often. A default
// mutex is put back at the end, since the mutex's owner destroys it later.
class SpinningLock
{
public:
    explicit SpinningLock(pthread_mutex_t &mutex) : mutex_(mutex)
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_destroy(&mutex_);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~SpinningLock()
    {
        pthread_mutex_destroy(&mutex_);
        pthread_mutex_init(&mutex_, nullptr);
    }
    SpinningLock(const SpinningLock &) = delete;
    SpinningLock &operator=(const SpinningLock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

// As many racing threads as the test may run at once, two at the least.
inline uint32_t racing_threads()
{
    constexpr int kMost = 4;
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
    return static_cast<uint32_t>(cpus < 2 ? 2 : cpus > kMost ? kMost : cpus);
}

// Rounds enough for the fault sweep, which runs a test once per call the
// stage makes: a fault is met in the first round as in the last.
constexpr int kFaultSweepRounds = 8;

// Runs `rounds` rounds: in each, `call(thread)` on every thread at once, then
// `check(round)` alone. A check that returns false ends the run, and so does
// the time cap: where threads are slowed or run one at a time (valgrind, an
// emulator) the rounds would take long and show little.
inline void race_rounds(uint32_t threads, int rounds, const std::function<void(uint32_t)> &call,
    const std::function<bool(int)> &check)
{
    constexpr auto kTimeCap = std::chrono::seconds(2);
    const auto deadline = std::chrono::steady_clock::now() + kTimeCap;
    if (fault_sweep_running())
        rounds = std::min(rounds, kFaultSweepRounds);
    SpinBarrier line_up(threads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds && !stop.load(); ++round) {
                line_up.arrive_and_wait();
                call(t);
                line_up.arrive_and_wait();
                if (t == 0 && (!check(round) || std::chrono::steady_clock::now() >= deadline))
                    stop.store(true);
                line_up.arrive_and_wait();
            }
        });
    for (std::thread &worker : workers)
        worker.join();
}

} // namespace orlo_test
