/*
 * Runs work in a forked process and follows it from the parent until it is reaped. start() maps a
 * ChildPlace that both sides share, sets the SIGCHLD handler and forks; the child then reports
 * through entering() and finished(), while the parent sits in watch(), hands piped bytes to
 * callbacks and decides when to kill. In the parent, signal handlers leave the decisions to that
 * loop and wake it through one process-wide pipe. That pipe and the saved SIGCHLD action are
 * shared by all Child objects, so one is watched to its end before the next is started.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>

#include "files.h"
#include "runner.h"

namespace pavo_run {

namespace {

using Clock = std::chrono::steady_clock;

// Past this after SIGINT, a child still running is killed.
constexpr std::chrono::milliseconds kInterruptGrace{1000};
// How often the watch looks at the child when nothing wakes it.
constexpr int kTickMilliseconds = 250;
constexpr size_t kChunk = 65536;

// Woken by SIGCHLD and SIGINT; both ends non-blocking. Made once, before
// the handlers that write to it are set, and kept. A handler may run on any
// thread, so it takes the write end through an atomic: a plain int would let
// it see the descriptor before the pipe is made, or write to another file.
int g_wake_read = -1;
std::atomic<int> g_wake_write{-1};
std::atomic<int> g_interrupts{0};
struct sigaction g_previous_child = {};

// errno is put back because a handler can run between a failed call and the code that reads errno.
// A failed write is no loss when the pipe is full: a wake-up is already waiting in it.
void wake()
{
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(g_wake_write.load(std::memory_order_acquire), &byte, 1);
    (void)ignored;
    errno = saved;
}

void on_child(int /*signal*/)
{
    wake();
}

void on_interrupt(int /*signal*/)
{
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
    request_interrupt();
    wake();
}

void on_child_interrupt(int /*signal*/)
{
    request_interrupt();
}

// SA_RESTART lets a read or write broken by the signal go on by itself. poll is not restarted, so
// watch() still comes round at once.
bool set_handler(int signal, void (*handler)(int), struct sigaction *previous)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, previous) == 0;
}

bool make_wake_pipe()
{
    if (g_wake_read >= 0)
        return true;
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_wake_read = ends[0];
    g_wake_write.store(ends[1], std::memory_order_release);
    return true;
}

void drain_wake()
{
    // Reads until the pipe is empty, which ends the loop only because the read end is
    // non-blocking.
    std::array<char, 64> bytes{};
    while (read(g_wake_read, bytes.data(), bytes.size()) > 0)
        continue;
}

// In a coverage build, what the child reached; _exit would lose it.
extern "C" void __gcov_dump() __attribute__((weak)); // NOLINT(bugprone-reserved-identifier)

} // namespace

Child::~Child()
{
    // pid_ is positive only in the parent of a child not yet reaped. The other values, 0 and -1,
    // must not reach kill(), which takes them as a whole group or as every process it may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
            continue;
    }
    if (place_ != nullptr)
        munmap(place_, sizeof(ChildPlace));
}

bool Child::make_pipe(int ends[2])
{
    return pipe2(ends, O_CLOEXEC) == 0;
}

Child::Side Child::start(std::string &error)
{
    void *shared = mmap(
        nullptr, sizeof(ChildPlace), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED || !make_wake_pipe()) {
        error = strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread
        if (shared != MAP_FAILED)
            munmap(shared, sizeof(ChildPlace));
        return Side::failed;
    }
    // Starts all zero: no step named, no run counted, not finished.
    place_ = new (shared) ChildPlace{};
    // Before the fork, so that a child that ends at once still wakes the watch.
    set_handler(SIGCHLD, on_child, &g_previous_child);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error = strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread
        sigaction(SIGCHLD, &g_previous_child, nullptr);
        return Side::failed;
    }
    if (pid > 0) {
        pid_ = pid;
        return Side::parent;
    }
    pid_ = 0;
    // Dies with its parent, also when that went before the line above.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(kExitToolFailed);
    sigaction(SIGCHLD, &g_previous_child, nullptr);
    set_handler(SIGINT, on_child_interrupt, nullptr);
    forget_temporaries();
    // Nothing of the child's wakes it.
    close(g_wake_read);
    // The number leaves the atomic before it is closed, so a handler cannot write to a file that
    // is given the same number later.
    close(g_wake_write.exchange(-1));
    g_wake_read = -1;
    // A stage's own printf goes out when it is made, in its place among the run's lines.
    setvbuf(stdout, nullptr, _IONBF, 0);
    return Side::child;
}

void Child::entering(const std::string &where)
{
    size_t length = std::min(where.size(), sizeof(place_->where) - 1);
    memcpy(place_->where, where.data(), length);
    place_->where[length] = '\0';
}

void Child::finished(int status)
{
    // Stored before the flag, so that whoever sees `finished` at 1 also sees the status.
    place_->status = status;
    place_->finished.store(1);
}

void Child::finish(int status)
{
    finished(status);
    if (__gcov_dump != nullptr)
        __gcov_dump();
    _exit(0);
}

Child::Ended Child::watch(
    const std::vector<Input> &inputs, unsigned stuck_seconds, bool second_interrupt_kills)
{
    Ended ended;
    struct sigaction previous = {};
    // A SIGINT taken before this handler was set counts as the first one, and the loop passes it
    // on.
    g_interrupts.store(interrupted() ? 1 : 0, std::memory_order_relaxed);
    set_handler(SIGINT, on_interrupt, &previous);
    for (const Input &input : inputs)
        fcntl(input.fd, F_SETFL, fcntl(input.fd, F_GETFL) | O_NONBLOCK);
    std::vector<bool> open(inputs.size(), true);
    std::array<char, kChunk> chunk{};
    // Hands over at most `most` bytes of input i, in chunks. End of file marks the input closed;
    // an empty pipe just ends the call until poll reports it again, which needs the non-blocking
    // mode set above.
    auto take = [&](size_t i, size_t most) {
        while (most > 0) {
            ssize_t got = read(inputs[i].fd, chunk.data(), std::min(most, chunk.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)
                open[i] = false;
            if (got <= 0)
                return;
            inputs[i].take(std::string_view(chunk.data(), static_cast<size_t>(got)));
            most -= static_cast<size_t>(got);
        }
    };

    int handled = 0;
    bool killed = false;
    Clock::time_point kill_at = Clock::time_point::max();
    uint64_t runs = place_->runs.load();
    Clock::time_point run_since = Clock::now();
    const auto stuck_limit = std::chrono::seconds(stuck_seconds);
    auto kill_child = [&] {
        if (!killed)
            kill(pid_, SIGKILL);
        killed = true;
    };
    for (;;) {
        int wait_status = 0;
        pid_t got = waitpid(pid_, &wait_status, WNOHANG);
        // ECHILD means there is nothing to reap, as when SIGCHLD is ignored; wait_status then
        // stays 0, which reads as exit(0).
        if (got == pid_ || (got < 0 && errno == ECHILD)) {
            ended.wait_status = wait_status;
            break;
        }
        Clock::time_point now = Clock::now();
        int interrupts = g_interrupts.load(std::memory_order_relaxed);
        if (interrupts > handled) {
            // Only the first SIGINT is passed on and starts the grace time. Two that arrive
            // between looks give interrupts 2 with handled 0, so the child gets SIGINT and then,
            // if the caller asked for it, SIGKILL in the same round.
            if (handled == 0) {
                // Reached this process alone, or the whole group: either way once.
                kill(pid_, SIGINT);
                kill_at = now + kInterruptGrace;
            }
            if (interrupts > 1 && second_interrupt_kills && !killed) {
                ended.interrupted = true;
                kill_child();
            }
            handled = interrupts;
        }
        if (now >= kill_at && !killed) {
            ended.interrupted = true;
            kill_child();
        }
        if (stuck_seconds > 0 && !killed) {
            uint64_t now_runs = place_->runs.load();
            if (now_runs != runs) {
                runs = now_runs;
                run_since = now;
            } else if (now - run_since >= stuck_limit) {
                ended.stuck = true;
                kill_child();
            }
        }
        auto timeout = std::chrono::milliseconds(kTickMilliseconds);
        // Shortens the wait to meet the deadline. The cast rounds down: 100.4 ms left gives 100,
        // and the added 1 makes 101, so poll does not return just short of it and spin.
        if (!killed && kill_at != Clock::time_point::max())
            timeout = std::min(timeout,
                std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now)
                    + std::chrono::milliseconds(1));
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        // Slot 0 is the wake pipe, so fds[k] belongs to which[k - 1]. With input 0 of three
        // closed, which is {1, 2} and fds[1] is input 1. A closed input stays out, as its hang-up
        // would end every poll at once.
        fds.push_back({g_wake_read, POLLIN, 0});
        for (size_t i = 0; i < inputs.size(); ++i)
            if (open[i]) {
                fds.push_back({inputs[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
        if (ready <= 0)
            continue;
        if (fds[0].revents != 0)
            drain_wake();
        for (size_t k = 1; k < fds.size(); ++k)
            if (fds[k].revents != 0)
                take(which[k - 1], chunk.size());
    }
    // What the child wrote before it ended; its own children may write on.
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The amount is asked for once, so a grandchild that keeps writing cannot prolong this.
        int pending = 0;
        if (open[i] && ioctl(inputs[i].fd, FIONREAD, &pending) == 0 && pending > 0)
            take(i, static_cast<size_t>(pending));
    }
    sigaction(SIGINT, &previous, nullptr);
    sigaction(SIGCHLD, &g_previous_child, nullptr);
    // Reaped: the number may now belong to another process, which the destructor must not kill.
    pid_ = -1;
    ended.finished = place_->finished.load() == 1;
    ended.status = place_->status;
    // A kill that landed after the work was done, while the child was on its way out, does not
    // undo the result.
    if (ended.finished) {
        ended.stuck = false;
        ended.interrupted = false;
    }
    return ended;
}

std::string Child::signal_text(int signal)
{
    struct Name {
        int signal;
        const char *name;
    };
    static const Name kNames[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
        {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
        {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"},
        {SIGQUIT, "SIGQUIT"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"}};
    for (const Name &name : kNames)
        if (name.signal == signal)
            return name.name;
    return "signal " + std::to_string(signal);
}

std::string Child::how(int wait_status)
{
    if (WIFEXITED(wait_status))
        return "called exit(" + std::to_string(WEXITSTATUS(wait_status)) + ")";
    int signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS:
        return "crashed (" + signal_text(signal) + ")";
    default:
        return "was ended by " + signal_text(signal);
    }
}

} // namespace pavo_run
