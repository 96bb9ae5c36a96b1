// pavo-run's command line: options, the script, loading the stage as the
// host does. Kept apart from main() so that tests can drive it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pavo_run {

// What pavo-run knows of the stage whose project built it (defaults.cpp,
// from pavo_kit_add_pavo_run()); each is null in a pavo-run built for no
// stage. Static.
struct StageDefaults {
    const char *library; // loaded when --lib is not given
    // loaded by --fault-sweep when --lib is not given: the test build, whose
    // heap allocations can be failed
    const char *sweep_library;
    const char *module_name; // given to init when --lib names no MODULE
};
extern const StageDefaults kStageDefaults;

// Runs pavo-run with `args` (without the program name); the script "-" is
// read from descriptor `in`. `progress` shows a sign of life on `err` during
// long steps (for a terminal). Returns the exit status. Throws only
// std::bad_alloc, with everything it made undone.
int pavo_run_main(const std::vector<std::string> &args, int in, std::ostream &out,
    std::ostream &err, bool progress = false);

// pavo_run_main on descriptors, as the program runs it: a write error on
// `out_fd` or `err_fd` (a full device, a closed descriptor or pipe) ends with
// kExitToolFailed and, while `err_fd` still takes it, a line saying so; so
// does running out of memory. SIGPIPE must be ignored for a closed pipe to
// show as one.
int pavo_run_on_descriptors(
    const std::vector<std::string> &args, int in, int out_fd, int err_fd, bool progress);

} // namespace pavo_run
