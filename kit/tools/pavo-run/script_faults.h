// The failures a script's fail steps ask of the stand-in host and of the
// stages' heap. They use the stand-in's test triggers, apart from the fault
// sweep's, so that a swept script may fail calls of its own.
//
// Thread model: one thread, the runner's.
#pragma once

#include <cstdint>

namespace pavo_run {

// True when a loaded stage's heap allocations can be failed: a test build,
// which brings the allocation hooks.
bool heap_faults_available();

// The failures armed during one run. Disarms them when destroyed, which the
// runner does after the stages' deinit and before the neighbours go, whose
// own host calls must not fail.
class ScriptFaults
{
public:
    ScriptFaults();
    ~ScriptFaults();
    ScriptFaults(const ScriptFaults &) = delete;
    ScriptFaults &operator=(const ScriptFaults &) = delete;

    // Fails the call of `service` (kHeap, kListRemove or a pavo_test_service)
    // after `skip` further ones; with `persistent` every later one too.
    void arm(int service, uint32_t skip, bool persistent);
    // Lets the calls of `service` succeed again.
    void heal(int service);
    // The failures armed so far that have struck.
    uint64_t fired() const;

private:
    void (*heap_fail_)(uint32_t, int) = nullptr;
    void (*heap_reset_)() = nullptr;
    uint32_t (*heap_failures_)() = nullptr;
    bool armed_ = false;
};

} // namespace pavo_run
