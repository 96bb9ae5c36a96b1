// The fault sweep's GoogleTest listener (fault_sweep.cpp): a test program
// of a stage calls install_fault_sweep() before main; with ORLO_FAULT_SWEEP
// set, that turns the program into one run of the sweep.
#pragma once

#include <string>
#include <vector>

#include "pavo.h"

namespace orlo_test {

// What the sweep needs of the stage under test. Borrowed; static.
struct SweepStage {
    // The stage's init: the host counts only failures met under a call of
    // the stage's code, and this is an address in it.
    pavo_module *(*init)(const char *name);
    // Tears down a module the test left standing.
    void (*deinit)(pavo_module *module);
    // Appends "... held" to `faults` for every lock of the stage's own
    // records in `module` still held (the module's lock is checked anyway);
    // may be null.
    void (*held_locks)(pavo_module *module, std::vector<std::string> *faults);
};

// False when ORLO_FAULT_SWEEP is not set.
bool install_fault_sweep(const SweepStage &stage);
// True in a program run of the fault sweep.
bool fault_sweep_running();

} // namespace orlo_test
