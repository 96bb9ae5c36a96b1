#include "script_faults.h"

#include <dlfcn.h>

#include "pavo_test.h"
#include "script.h"

namespace pavo_run {

namespace {

// The allocation hooks come with the test build of a stage, never with
// pavo-run, so they are looked up once such a library is loaded.
constexpr const char *kHooks = "liborlo_alloc_fault.so";

template <typename Fn> bool find(void *handle, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return fn != nullptr;
}

} // namespace

bool heap_faults_available()
{
    void *handle = dlopen(kHooks, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    bool found = dlsym(handle, "alloc_test_fail") != nullptr;
    dlclose(handle);
    return found;
}

ScriptFaults::ScriptFaults()
{
    void *handle = dlopen(kHooks, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return;
    // The stage's library keeps the hooks loaded while the run lasts.
    if (!find(handle, "alloc_test_fail", heap_fail_)
        || !find(handle, "alloc_test_reset", heap_reset_)
        || !find(handle, "alloc_test_failures", heap_failures_))
        heap_fail_ = nullptr;
    dlclose(handle);
}

ScriptFaults::~ScriptFaults()
{
    if (!armed_)
        return;
    pavo_test_reset();
    if (heap_fail_ != nullptr)
        heap_reset_();
}

void ScriptFaults::arm(int service, uint32_t skip, bool persistent)
{
    if (!armed_) {
        // Counts from this run alone.
        pavo_test_reset();
        if (heap_fail_ != nullptr)
            heap_reset_();
        armed_ = true;
    }
    if (service == kHeap) {
        if (heap_fail_ != nullptr)
            heap_fail_(skip, persistent ? 1 : 0);
        return;
    }
    if (service == kListRemove) {
        pavo_test_keep_list_node(skip, persistent ? 1 : 0);
        return;
    }
    pavo_test_fail(static_cast<pavo_test_service>(service), skip, persistent ? 1 : 0);
}

// The triggers disarm only all at once; one armed this far ahead never fires
// in a run.
void ScriptFaults::heal(int service)
{
    constexpr uint32_t kNever = UINT32_MAX;
    arm(service, kNever, false);
}

uint64_t ScriptFaults::fired() const
{
    if (!armed_)
        return 0;
    return uint64_t{pavo_test_failures()} + (heap_fail_ != nullptr ? heap_failures_() : 0);
}

} // namespace pavo_run
