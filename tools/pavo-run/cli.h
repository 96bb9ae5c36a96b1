// pavo-run's command line: options, the script, loading the stage as the
// host does. Kept apart from main() so that tests can drive it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pavo_run {

// The library used when --lib is not given: the one the build made.
const char *default_library();

// Runs pavo-run with `args` (without the program name); `in` stands for the
// script "-". Returns the exit status.
int pavo_run_main(
    const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err);

} // namespace pavo_run
