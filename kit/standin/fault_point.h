// One injectable failure point of the stand-in: counts its calls and fails the
// armed one (and, when persistent, every later one). Thread-safe.
//
// Two triggers share the point: the tests' own, and the fault sweep's, which
// counts only the calls the stage makes and is left alone by the tests'
// resets, so that a sweep can run tests that inject failures themselves.
#pragma once

#include <atomic>
#include <cstdint>

namespace standin {

class FaultTrigger
{
public:
    // True when this call must fail.
    bool hit()
    {
        uint32_t call = calls_.fetch_add(1, std::memory_order_relaxed);
        if (!armed_.load(std::memory_order_acquire))
            return false;
        uint32_t target = target_.load(std::memory_order_relaxed);
        bool fail = persistent_.load(std::memory_order_relaxed) ? call >= target : call == target;
        if (fail)
            fired_.fetch_add(1, std::memory_order_relaxed);
        return fail;
    }

    void arm(uint32_t skip, bool persistent)
    {
        persistent_.store(persistent, std::memory_order_relaxed);
        target_.store(calls_.load(std::memory_order_relaxed) + skip, std::memory_order_relaxed);
        armed_.store(true, std::memory_order_release);
    }

    void reset()
    {
        armed_.store(false, std::memory_order_release);
        calls_.store(0, std::memory_order_relaxed);
        fired_.store(0, std::memory_order_relaxed);
    }

    uint32_t calls() const { return calls_.load(std::memory_order_relaxed); }
    uint32_t fired() const { return fired_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> calls_{0};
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
