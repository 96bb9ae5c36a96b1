#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include "cli.h"
#include "runner.h"

int main(int argc, char **argv)
{
    // A descriptor of 0-2 closed at start is held on /dev/null, so that no
    // file the run opens takes it (and error text lands in a trace); the run
    // still finds it closed.
    int standard[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    for (int &fd : standard) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return pavo_run::kExitToolFailed;
        fd = -1;
    }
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
        args, standard[0], standard[1], standard[2], isatty(STDERR_FILENO) == 1);
}
