// A child process that makes the runs while this one watches, so that
// whatever a stage does there (crash, exit, hang, fork) ends only the child
// and this process can say where it was. The child names the step it is in
// through shared memory; what it writes comes over pipes, passed on here as
// it comes. The child dies with this process.
//
// Thread model: one thread in each process uses a Child. The signal
// handlers, which may run on any thread, set atomics and write to a pipe,
// nothing more.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "script.h"

namespace pavo_run {

// Long enough for a step escaped and its line number.
constexpr size_t kWhereSize = 4 * kMaxLineLength + 64;

// What the child tells without a pipe. Written by the child; read here after
// it ended, and `runs` while it runs.
struct ChildPlace {
    char where[kWhereSize]; // the step under way, empty before the first
    std::atomic<uint64_t> runs; // bumped as each run begins, for the watchdog
    std::atomic<int> finished; // 1 once the child's work returned
    int status; // that work's result, once finished
    // The caller's, read once finished.
    uint32_t flags;
    int values[4];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");

class Child
{
public:
    Child() = default;
    // A child still running is killed and reaped; the shared memory goes.
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // A pipe from the child: `ends` are its read and write ends, both closed
    // on exec. False with errno.
    static bool make_pipe(int ends[2]);

    enum class Side { parent, child, failed };
    // Forks. In the child, it dies with this process and takes SIGINT as a
    // request to stop after the step under way. `failed` with `error`.
    Side start(std::string &error);

    ChildPlace &place() { return *place_; }
    // The child's: the step it goes into.
    void entering(const std::string &where);
    // The child's: marks the work done with `status`.
    void finished(int status);
    // The same, then ends the child without running anything of this
    // process's exit.
    [[noreturn]] void finish(int status);

    struct Input {
        int fd; // a pipe's read end, owned by the caller
        std::function<void(std::string_view)> take;
    };
    struct Ended {
        int wait_status = 0;
        bool finished = false; // the work returned: `status` is its result
        int status = 0;
        bool stuck = false; // one run took longer than the limit: killed
        bool interrupted = false; // killed after SIGINT, its step unfinished
    };
    // Passes on what comes on `inputs` until the child has ended, then what
    // is left in them (what the child's own children write later is not
    // waited for). SIGINT is passed on; the child is killed one second after
    // it, or at once at a second one when `second_interrupt_kills`. With
    // `stuck_seconds`, a run (counted by `runs`) that lasts longer is killed.
    Ended watch(
        const std::vector<Input> &inputs, unsigned stuck_seconds, bool second_interrupt_kills);

    // How a child that did not finish ended, as a run's line says it:
    // "crashed (SIGSEGV)", "called exit(0)", "was ended by SIGTERM".
    static std::string how(int wait_status);
    // A signal's name, or "signal N".
    static std::string signal_text(int signal);

private:
    pid_t pid_ = -1;
    ChildPlace *place_ = nullptr;
};

} // namespace pavo_run
