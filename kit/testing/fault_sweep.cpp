// The fault sweep: with ORLO_FAULT_SWEEP=FILE in the
// environment, a test program run with one test selected and
// --gtest_repeat=-1 runs that test once for every failure point it reaches
// and appends one verdict line per run to FILE; it exits when a run of every
// source and mode reaches no further point. The test's own assertions are
// not the verdict, since an injected fault changes its results: a run is
// sound when it neither crashes nor hangs, leaves no lock held, leaks nothing
// once the stage's modules left standing are torn down, and the stage wrote
// a line beginning "failed: " first after the failure while its log was on.
//
// ORLO_FAULT_SWEEP_ONLY="SOURCE MODE CALL" runs that one point, with the
// test's own output, to look into a run the sweep found unsound.
//
// Thread model: the listener runs on the test program's main thread; the
// failure and log notifications may come from any thread and touch only
// atomics.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "alloc_test.h"
#include "cam_debug.h"
#include "cam_debug_test.h"
#include "held_lock.h"
#include "pavo_test.h"
#include "sweep_listener.h"

namespace orlo_test {
namespace {

// Sources of failure: the stage's heap, then each host service.
constexpr int kHeap = 0;
constexpr int kSourceCount = 1 + PAVO_TEST_SERVICE_COUNT;
constexpr int kRemovePort = 1 + PAVO_TEST_MODULE_REMOVE_PORT;

enum Mode {
    kOnce,
    kForGood,
    // Once, while every port removal is refused: a fault whose unwinding
    // meets a second one.
    kOnceRemovalsRefused,
    kModeCount
};

const char *const kModeNames[kModeCount] = {"once", "for-good", "once+removals-refused"};

// A run this long is stuck: every test takes milliseconds.
// ORLO_FAULT_SWEEP_SECONDS sets another bound.
constexpr unsigned kRunSeconds = 10;
constexpr size_t kMaxStageModules = 16;
constexpr size_t kLineSize = 512;
constexpr char kFailed[] = "failed: ";

const char *source_name(int source)
{
    return source == kHeap ? "heap"
                           : pavo_test_service_name(static_cast<pavo_test_service>(source - 1));
}

int source_of(const std::string &name)
{
    for (int source = 0; source < kSourceCount; ++source) {
        if (name == source_name(source))
            return source;
    }
    return -1;
}

void arm(int source, uint32_t call, bool persistent)
{
    if (source == kHeap)
        alloc_test_sweep_fail(call, persistent ? 1 : 0);
    else
        pavo_test_sweep_fail(static_cast<pavo_test_service>(source - 1), call, persistent ? 1 : 0);
}

uint32_t sweep_calls(int source)
{
    return source == kHeap ? alloc_test_sweep_calls()
                           : pavo_test_sweep_calls(static_cast<pavo_test_service>(source - 1));
}

uint32_t sweep_failures(int source)
{
    return source == kHeap ? alloc_test_sweep_failures()
                           : pavo_test_sweep_failures(static_cast<pavo_test_service>(source - 1));
}

void disarm()
{
    alloc_test_sweep_reset();
    pavo_test_sweep_reset();
}

// What the first injected failure of a run was followed by.
enum FirstFailure { kNotYet, kAwaitingLine, kSeen };
std::atomic<int> g_first{kNotYet};
// Written once, by whoever moves g_first off kAwaitingLine.
cam_test_log_line g_first_line;
std::atomic<bool> g_line_ready{false};

// The stages' lines are on: the host's enable word, read as a stage reads it.
bool log_enabled()
{
    return __atomic_load_n(
               &g_cam_log[CAM_LOG_ISP_ENABLE_OFFSET / sizeof(g_cam_log[0])], __ATOMIC_RELAXED)
        != 0;
}

void on_failure(void * /*user*/)
{
    int expected = kNotYet;
    g_first.compare_exchange_strong(expected, log_enabled() ? kAwaitingLine : kSeen);
}

void on_line(const cam_test_log_line *line, void * /*user*/)
{
    int expected = kAwaitingLine;
    if (!g_first.compare_exchange_strong(expected, kSeen))
        return;
    g_first_line = *line;
    g_line_ready.store(true, std::memory_order_release);
}

// The verdict file, and the run in progress for the signal handlers.
int g_fd = -1;
char g_current[kLineSize];
size_t g_current_size = 0;

void write_all(const char *text, size_t size)
{
    while (size > 0) {
        ssize_t written = write(g_fd, text, size);
        if (written <= 0)
            return;
        text += written;
        size -= static_cast<size_t>(written);
    }
}

void write_line(const std::string &line)
{
    std::string text = line + "\n";
    write_all(text.data(), text.size());
}

void on_alarm(int /*signal*/)
{
    static const char kHang[] = "hang ";
    write_all(kHang, sizeof(kHang) - 1);
    write_all(g_current, g_current_size);
    _exit(3);
}

void on_crash(int signal)
{
    static const char kCrash[] = "crash ";
    write_all(kCrash, sizeof(kCrash) - 1);
    write_all(g_current, g_current_size);
    raise(signal);
}

struct Live {
    int32_t modules = pavo_test_live_modules();
    int32_t ports = pavo_test_live_ports();
    int32_t nodes = pavo_test_live_list_nodes();
    int32_t blocks = alloc_test_live();
    uint32_t destroyed_locked = pavo_test_destroyed_locked() + alloc_test_destroyed_locked();
};

struct Point {
    int source = kHeap;
    Mode mode = kOnce;
    uint32_t call = 0;
};

class FaultSweep : public ::testing::EmptyTestEventListener
{
public:
    FaultSweep(const SweepStage &stage, const char *only, unsigned run_seconds) :
        stage_(stage), only_(only != nullptr), run_seconds_(run_seconds)
    {
        if (only_)
            parse_only(only);
    }

private:
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        ++tests_;
        name_ = std::string(info.test_suite_name()) + "." + info.name();
        before_ = Live();
        g_first.store(kNotYet);
        g_line_ready.store(false);
        disarm();
        if (!baseline_) {
            arm(point_.source, point_.call, point_.mode == kForGood);
            if (point_.mode == kOnceRemovalsRefused)
                arm(kRemovePort, 0, true);
        }
        std::string current = label() + "\n";
        g_current_size = std::min(current.size(), sizeof(g_current));
        memcpy(g_current, current.data(), g_current_size);
        write_line("begin " + label());
        alarm(run_seconds_);
    }

    void OnTestEnd(const ::testing::TestInfo & /*info*/) override
    {
        std::vector<std::string> faults;
        pavo_module *standing[kMaxStageModules];
        size_t count = pavo_test_stage_modules(standing, kMaxStageModules);
        if (count > kMaxStageModules) {
            faults.push_back("more stage modules standing than the sweep can tear down");
            count = kMaxStageModules;
        }
        for (size_t i = 0; i < count; ++i)
            check_locks(standing[i], &faults);
        // The test may have stopped short of deinit; the module must still go.
        for (size_t i = 0; i < count; ++i)
            stage_.deinit(standing[i]);

        uint32_t fired = baseline_ ? 0 : sweep_failures(point_.source);
        if (baseline_) {
            for (int source = 0; source < kSourceCount; ++source)
                baseline_calls_[source] = sweep_calls(source);
        }
        disarm();
        alarm(0);

        Live after;
        if (after.modules != before_.modules)
            faults.push_back("host modules leaked");
        if (after.ports != before_.ports)
            faults.push_back("host ports leaked");
        if (after.nodes != before_.nodes)
            faults.push_back("host list nodes leaked");
        if (after.blocks != before_.blocks)
            faults.push_back("stage heap blocks leaked");
        if (after.destroyed_locked != before_.destroyed_locked)
            faults.push_back("a lock destroyed while held");
        int first = g_first.load();
        if (first == kAwaitingLine) {
            faults.push_back("no line after the failure");
        } else if (first == kSeen && g_line_ready.load(std::memory_order_acquire)
            && strncmp(g_first_line.message, kFailed, sizeof(kFailed) - 1) != 0) {
            faults.push_back(std::string("first line after the failure: ") + g_first_line.func
                + ": " + g_first_line.message);
        }

        ++runs_;
        if (fired != 0)
            ++points_;
        std::string verdict = "end " + label() + " fired=" + std::to_string(fired);
        if (faults.empty()) {
            verdict += " ok";
        } else {
            ++unsound_;
            verdict += " UNSOUND";
            for (const std::string &fault : faults)
                verdict += " | " + fault;
        }
        write_line(verdict);
        if (!only_)
            advance(fired != 0);
    }

    void OnTestIterationEnd(const ::testing::UnitTest & /*unit*/, int /*iteration*/) override
    {
        if (tests_ != 1) {
            write_line("error the sweep runs exactly one test per program run, not "
                + std::to_string(tests_));
            finish(2);
        }
        tests_ = 0;
        if (only_ || done_)
            finish(unsound_ == 0 ? 0 : 1);
    }

    void check_locks(pavo_module *module, std::vector<std::string> *faults)
    {
        if (!mutex_free(module->lock))
            faults->push_back("module lock held");
        if (stage_.held_locks != nullptr)
            stage_.held_locks(module, faults);
    }

    // The next run: the next call of the same source and mode while the last
    // run reached its point, else the next source and mode the test reaches.
    void advance(bool fired)
    {
        if (!baseline_ && fired) {
            ++point_.call;
            return;
        }
        if (baseline_) {
            baseline_ = false;
            point_ = Point{-1, kModeCount, 0};
        }
        next_pair();
    }

    void next_pair()
    {
        int source = point_.source;
        int mode = point_.mode;
        for (;;) {
            if (++mode >= kModeCount) {
                mode = 0;
                ++source;
            }
            if (source >= kSourceCount) {
                done_ = true;
                return;
            }
            if (source < 0 || baseline_calls_[source] == 0)
                continue;
            if (source == kRemovePort && mode == kOnceRemovalsRefused)
                continue;
            point_ = Point{source, static_cast<Mode>(mode), 0};
            return;
        }
    }

    void parse_only(const char *only)
    {
        char source[64];
        char mode[64];
        unsigned call = 0;
        baseline_ = false;
        if (sscanf(only, "%63s %63s %u", source, mode, &call) == 3) {
            point_.source = source_of(source);
            point_.call = call;
            for (int m = 0; m < kModeCount; ++m) {
                if (strcmp(mode, kModeNames[m]) == 0)
                    point_.mode = static_cast<Mode>(m);
            }
            if (point_.source >= 0)
                return;
        }
        fprintf(stderr, "ORLO_FAULT_SWEEP_ONLY: expected \"SOURCE MODE CALL\", got \"%s\"\n", only);
        exit(2);
    }

    std::string label() const
    {
        if (baseline_)
            return name_ + " none - -";
        return name_ + " " + source_name(point_.source) + " " + kModeNames[point_.mode] + " "
            + std::to_string(point_.call);
    }

    void finish(int status)
    {
        write_line("done " + name_ + " runs=" + std::to_string(runs_)
            + " points=" + std::to_string(points_) + " unsound=" + std::to_string(unsound_));
        close(g_fd);
        fflush(nullptr);
        _exit(status);
    }

    SweepStage stage_;
    bool only_;
    unsigned run_seconds_;
    bool baseline_ = true;
    bool done_ = false;
    Point point_;
    uint32_t baseline_calls_[kSourceCount] = {};
    std::string name_;
    Live before_;
    int tests_ = 0;
    uint64_t runs_ = 0;
    uint64_t points_ = 0;
    uint64_t unsound_ = 0;
};

} // namespace

bool fault_sweep_running()
{
    return g_fd >= 0;
}

bool install_fault_sweep(const SweepStage &stage)
{
    const char *file = getenv("ORLO_FAULT_SWEEP");
    if (file == nullptr || *file == '\0')
        return false;
    g_fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_fd < 0) {
        perror(file);
        exit(2);
    }
    pavo_test_sweep_scope(reinterpret_cast<const void *>(stage.init));
    pavo_test_sweep_on_failure(on_failure, nullptr);
    alloc_test_sweep_on_failure(on_failure, nullptr);
    cam_test_log_tap(on_line, nullptr);
    signal(SIGALRM, on_alarm);
    for (int crash : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {
        };
        action.sa_handler = on_crash;
        action.sa_flags = SA_RESETHAND;
        sigaction(crash, &action, nullptr);
    }

    const char *only = getenv("ORLO_FAULT_SWEEP_ONLY");
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    // A faulted run fails the test's own assertions by the hundred: the
    // verdict lines say what matters.
    if (only == nullptr)
        delete listeners.Release(listeners.default_result_printer());
    const char *seconds = getenv("ORLO_FAULT_SWEEP_SECONDS");
    listeners.Append(new FaultSweep(
        stage, only, seconds != nullptr ? static_cast<unsigned>(atoi(seconds)) : kRunSeconds));
    return true;
}

} // namespace orlo_test
