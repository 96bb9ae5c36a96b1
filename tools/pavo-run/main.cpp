#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <new>

#include "cli.h"
#include "runner.h"

int main(int argc, char **argv)
{
    // Out of memory anywhere in the tool: one line, a status of its own, and
    // the stage already deinitialised on the way out.
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        return pavo_run::pavo_run_main(
            args, STDIN_FILENO, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
    } catch (const std::bad_alloc &) {
        std::cout.flush();
        fputs("pavo-run: out of memory\n", stderr);
        return pavo_run::kExitToolFailed;
    }
}
