#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>

#include "cli.h"
#include "runner.h"

int main(int argc, char **argv)
{
    // A closed pipe is a write error like any other, reported and not a death.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    try {
        args.assign(argv + 1, argv + argc);
    } catch (const std::bad_alloc &) {
        fputs("pavo-run: out of memory\n", stderr);
        return pavo_run::kExitToolFailed;
    }
    return pavo_run::pavo_run_on_descriptors(
        args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, isatty(STDERR_FILENO) == 1);
}
