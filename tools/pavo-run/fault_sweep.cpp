#include "fault_sweep.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "cam_debug_test.h"
#include "pavo_test.h"
#include "report.h"
#include "runner.h"

namespace pavo_run {

namespace {

// Every run of a script takes milliseconds; one this long is stuck.
constexpr unsigned kRunSeconds = 10;
constexpr char kFailed[] = "failed: ";

// The heap half of the stand-in's sweep, found at run time: only the test
// build of the stage brings it (as its allocation hooks), and pavo-run links
// no stage.
struct HeapControl {
    void *handle = nullptr;
    void (*fail)(uint32_t, int) = nullptr;
    void (*reset)() = nullptr;
    uint32_t (*calls)() = nullptr;
    uint32_t (*failures)() = nullptr;
    void (*on_failure)(void (*)(void *), void *) = nullptr;
    int32_t (*live)() = nullptr;
    uint32_t (*destroyed_locked)() = nullptr;

    template <typename Fn> bool find(Fn &fn, const char *name)
    {
        fn = reinterpret_cast<Fn>(dlsym(handle, name));
        return fn != nullptr;
    }

    bool open()
    {
        handle = dlopen("liborlo_alloc_fault.so", RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr)
            return false;
        if (find(fail, "alloc_test_sweep_fail") && find(reset, "alloc_test_sweep_reset")
            && find(calls, "alloc_test_sweep_calls") && find(failures, "alloc_test_sweep_failures")
            && find(on_failure, "alloc_test_sweep_on_failure") && find(live, "alloc_test_live")
            && find(destroyed_locked, "alloc_test_destroyed_locked"))
            return true;
        close();
        return false;
    }

    void close()
    {
        if (handle != nullptr)
            dlclose(handle);
        handle = nullptr;
    }
};

// Sources of failure: the heap (index 0), then each host service.
constexpr int kHeap = 0;
constexpr int kSourceCount = 1 + PAVO_TEST_SERVICE_COUNT;

const char *source_name(int source)
{
    return source == kHeap ? "heap"
                           : pavo_test_service_name(static_cast<pavo_test_service>(source - 1));
}

struct Live {
    int32_t modules = 0;
    int32_t ports = 0;
    int32_t nodes = 0;
    int32_t blocks = 0;
    uint32_t destroyed_locked = 0;
};

struct Row {
    std::string point;
    std::string mode;
    std::string step;
    std::string result;
    std::string line;
    std::string leaks;
    std::string verdict;
};

// The run in progress, for the signal handlers.
char g_current[256];
size_t g_current_size = 0;

void say_and(const char *what, size_t size)
{
    // Nothing to do about a short write on the way down.
    if (write(STDERR_FILENO, what, size) >= 0)
        (void)!write(STDERR_FILENO, g_current, g_current_size);
}

void on_alarm(int /*signal*/)
{
    static const char kHang[] = "pavo-run: fault sweep: stuck for 10 s in the run ";
    say_and(kHang, sizeof(kHang) - 1);
    _exit(kExitFailed);
}

void on_crash(int signal)
{
    static const char kCrash[] = "pavo-run: fault sweep: crashed in the run ";
    say_and(kCrash, sizeof(kCrash) - 1);
    raise(signal);
}

class Sweep : public RunObserver
{
public:
    Sweep(const std::vector<StageEntry> &row, const Script &script) : row_(row), script_(script)
    {
        heap_ok_ = heap_.open();
    }
    ~Sweep()
    {
        disarm();
        pavo_test_sweep_on_failure(nullptr, nullptr);
        cam_test_log_tap(nullptr, nullptr);
        if (heap_ok_)
            heap_.on_failure(nullptr, nullptr);
        pavo_test_sweep_scope(nullptr);
        heap_.close();
    }
    Sweep(const Sweep &) = delete;
    Sweep &operator=(const Sweep &) = delete;

    int run(std::ostream &out);

    void entering(const std::string &where) override { where_ = where; }
    void returned(std::optional<int64_t> result) override
    {
        if (fired_ && !result_seen_ && first_where_ == where_) {
            result_seen_ = true;
            result_ = result;
        }
    }

private:
    static void on_failure(void *user)
    {
        auto *self = static_cast<Sweep *>(user);
        if (self->fired_)
            return;
        self->fired_ = true;
        self->first_where_ = self->where_;
        self->awaiting_line_ = true;
    }

    static void on_line(const cam_test_log_line *line, void *user)
    {
        auto *self = static_cast<Sweep *>(user);
        if (!self->awaiting_line_)
            return;
        self->awaiting_line_ = false;
        self->line_where_ = self->where_;
        self->line_ = escaped(std::string(line->func) + ": " + line->message);
        self->line_failed_ = strncmp(line->message, kFailed, sizeof(kFailed) - 1) == 0;
    }

    Live live() const
    {
        Live now;
        now.modules = pavo_test_live_modules();
        now.ports = pavo_test_live_ports();
        now.nodes = pavo_test_live_list_nodes();
        now.blocks = heap_ok_ ? heap_.live() : 0;
        now.destroyed_locked
            = pavo_test_destroyed_locked() + (heap_ok_ ? heap_.destroyed_locked() : 0);
        return now;
    }

    void disarm()
    {
        pavo_test_sweep_reset();
        if (heap_ok_)
            heap_.reset();
    }

    void arm(int source, uint32_t call, bool persistent)
    {
        if (source == kHeap)
            heap_.fail(call, persistent ? 1 : 0);
        else
            pavo_test_sweep_fail(
                static_cast<pavo_test_service>(source - 1), call, persistent ? 1 : 0);
    }

    uint32_t calls(int source) const
    {
        return source == kHeap ? heap_.calls()
                               : pavo_test_sweep_calls(static_cast<pavo_test_service>(source - 1));
    }

    uint32_t failures(int source) const
    {
        return source == kHeap
            ? heap_.failures()
            : pavo_test_sweep_failures(static_cast<pavo_test_service>(source - 1));
    }

    // One run of the script with `source` failing at `call` (none for -1);
    // true when the failure struck, with its row in `row`.
    bool run_once(int source, uint32_t call, bool persistent, Row &row);

    const std::vector<StageEntry> &row_;
    const Script &script_;
    HeapControl heap_;
    bool heap_ok_ = false;

    std::string where_;
    bool fired_ = false;
    std::string first_where_;
    bool awaiting_line_ = false;
    bool result_seen_ = false;
    std::optional<int64_t> result_;
    std::string line_;
    std::string line_where_;
    bool line_failed_ = false;
    uint32_t baseline_[kSourceCount] = {}; // each source's calls in the run without a fault
};

std::string leak_text(const Live &before, const Live &after)
{
    std::vector<std::string> leaks;
    if (after.modules != before.modules)
        leaks.push_back(counted(after.modules - before.modules, "module"));
    if (after.ports != before.ports)
        leaks.push_back(counted(after.ports - before.ports, "port"));
    if (after.nodes != before.nodes)
        leaks.push_back(counted(after.nodes - before.nodes, "list node"));
    if (after.blocks != before.blocks)
        leaks.push_back(counted(after.blocks - before.blocks, "heap block"));
    if (after.destroyed_locked != before.destroyed_locked)
        leaks.push_back(
            counted(after.destroyed_locked - before.destroyed_locked, "lock destroyed while held"));
    return leaks.empty() ? "none" : join(leaks, ", ");
}

bool Sweep::run_once(int source, uint32_t call, bool persistent, Row &row)
{
    std::string label = source < 0 ? std::string("no fault")
                                   : std::string(source_name(source)) + " #" + std::to_string(call)
            + (persistent ? " for good" : " once");
    std::string current = label + "\n";
    g_current_size = std::min(current.size(), sizeof(g_current));
    memcpy(g_current, current.data(), g_current_size);

    where_.clear();
    fired_ = false;
    first_where_.clear();
    awaiting_line_ = false;
    result_seen_ = false;
    result_.reset();
    line_.clear();
    line_where_.clear();
    line_failed_ = false;

    Live before = live();
    disarm();
    if (source >= 0)
        arm(source, call, persistent);
    // The script's own verdict is not the sweep's: a fault changes results.
    std::ostream null(nullptr);
    Options options;
    options.observer = this;
    alarm(kRunSeconds);
    run_script(row_, script_, options, null, null, nullptr);
    alarm(0);
    uint32_t fired = source >= 0 ? failures(source) : 0;
    if (source < 0) {
        for (int s = 0; s < kSourceCount; ++s)
            baseline_[s] = s == kHeap && !heap_ok_ ? 0 : calls(s);
    }
    disarm();
    Live after = live();

    row.point = source < 0 ? "-" : std::string(source_name(source)) + " #" + std::to_string(call);
    row.mode = persistent ? "for good" : "once";
    row.step = fired_ ? first_where_ : "-";
    row.result = !result_seen_ ? "?" : result_ ? std::to_string(*result_) : "-";
    row.line = line_.empty() ? "-" : line_;
    row.leaks = leak_text(before, after);

    std::vector<std::string> faults;
    if (row.leaks != "none")
        faults.push_back("left " + row.leaks);
    if (fired_) {
        if (result_seen_ && result_ && *result_ != 0)
            faults.push_back("result not 0");
        if (awaiting_line_ || line_where_ != first_where_)
            faults.push_back("no line from the failing step");
        else if (!line_failed_)
            faults.push_back("first line not \"failed: ...\"");
    }
    row.verdict = faults.empty() ? "ok" : "UNSOUND: " + join(faults, "; ");
    return fired != 0;
}

// Restores the handlers it replaced: pavo-run also runs in-process in tests.
class SignalScope
{
public:
    SignalScope()
    {
        struct sigaction alarm_action = {};
        alarm_action.sa_handler = on_alarm;
        sigaction(SIGALRM, &alarm_action, &previous_[0]);
        for (size_t i = 0; i < kCrashes.size(); ++i) {
            struct sigaction action = {};
            action.sa_handler = on_crash;
            action.sa_flags = static_cast<int>(SA_RESETHAND);
            sigaction(kCrashes[i], &action, &previous_[i + 1]);
        }
    }
    ~SignalScope()
    {
        sigaction(SIGALRM, &previous_[0], nullptr);
        for (size_t i = 0; i < kCrashes.size(); ++i)
            sigaction(kCrashes[i], &previous_[i + 1], nullptr);
    }
    SignalScope(const SignalScope &) = delete;
    SignalScope &operator=(const SignalScope &) = delete;

private:
    static constexpr std::array<int, 5> kCrashes = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    struct sigaction previous_[1 + kCrashes.size()] = {};
};

void print_table(std::ostream &out, const std::vector<Row> &rows)
{
    const Row header{
        "point", "mode", "first failing step", "result", "first log line", "leaks", "verdict"};
    auto fields = [](const Row &row) {
        return std::array<const std::string *, 7>{
            &row.point, &row.mode, &row.step, &row.result, &row.line, &row.leaks, &row.verdict};
    };
    std::array<size_t, 7> width{};
    auto widen = [&](const Row &row) {
        auto cells = fields(row);
        for (size_t i = 0; i < cells.size(); ++i)
            width[i] = std::max(width[i], cells[i]->size());
    };
    widen(header);
    for (const Row &row : rows)
        widen(row);
    auto print = [&](const Row &row) {
        auto cells = fields(row);
        std::string text;
        for (size_t i = 0; i < cells.size(); ++i) {
            text += *cells[i];
            if (i + 1 < cells.size())
                text += std::string(width[i] - cells[i]->size() + 2, ' ');
        }
        out << text << "\n";
    };
    print(header);
    for (const Row &row : rows)
        print(row);
}

int Sweep::run(std::ostream &out)
{
    for (const StageEntry &stage : row_)
        pavo_test_sweep_scope(reinterpret_cast<const void *>(stage.table->init));
    pavo_test_sweep_on_failure(on_failure, this);
    if (heap_ok_)
        heap_.on_failure(on_failure, this);
    cam_test_log_tap(on_line, this);
    SignalScope signals;

    std::vector<Row> rows;
    size_t runs = 1;
    size_t unsound = 0;
    Row clean;
    run_once(-1, 0, false, clean);
    if (clean.verdict != "ok") {
        rows.push_back(clean);
        ++unsound;
    }
    for (int source = 0; source < kSourceCount; ++source) {
        if (baseline_[source] == 0)
            continue;
        for (bool persistent : {false, true}) {
            for (uint32_t call = 0;; ++call) {
                Row row;
                bool struck = run_once(source, call, persistent, row);
                ++runs;
                bool sound = row.verdict == "ok";
                unsound += sound ? 0 : 1;
                if (struck || !sound)
                    rows.push_back(row);
                if (!struck)
                    break;
            }
        }
    }

    print_table(out, rows);
    size_t points = 0;
    for (const Row &row : rows)
        points += row.point != "-" && row.step != "-" ? 1 : 0;
    out << "fault sweep: " << script_.name << ": " << counted(points, "failure point") << ", "
        << counted(runs, "run") << ", " << unsound << " unsound\n";
    if (!heap_ok_)
        out << "fault sweep: the heap is not swept: the library is not the test build of the "
               "stage\n";
    return unsound == 0 ? kExitHeld : kExitFailed;
}

} // namespace

int fault_sweep(const std::vector<StageEntry> &row, const Script &script, std::ostream &out,
    std::ostream & /*err*/)
{
    Sweep sweep(row, script);
    return sweep.run(out);
}

} // namespace pavo_run
