/*
 * Runs a script once without a fault to count the calls it makes to each source of failure, then
 * reruns it with one call failing, call after call, until a run ends without the fault having
 * struck. Each run is a forked child, so it starts from the same state and a crash ends only that
 * child. There the hooks note the step the fault struck, its result and the next log line, and
 * run_here() judges them and fills the shared report. The parent turns the report into a table row
 * and stops at the first crash or hang.
 */
#include "fault_sweep.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <sstream>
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

    // RTLD_NOLOAD yields a handle only if the library is already in the process, so the stages
    // must be loaded before this is called. If one of the seven functions is missing, the handle
    // is given back and the heap counts as absent, though some pointers may stay set.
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

// What a run, made in a process of its own, leaves for the sweep: shared
// memory that the run writes and the sweep reads once it has ended, however
// it ended.
constexpr size_t kTextSize = 4 * kMaxLineLength + 64; // a step escaped, and its line number
constexpr size_t kReportSize = 65536;
// Holds plain arrays and numbers, no std::string: a pointer into the child's heap would mean
// nothing to the parent.
struct Report {
    char where[kTextSize]; // the step under way
    char first_where[kTextSize]; // the step during which the fault struck
    bool fired;
    bool done; // the run ended and wrote what follows
    bool struck;
    bool init_refused; // the stage would not start, with no fault
    int status; // of run_script
    uint32_t baseline[kSourceCount];
    char fields[kReportSize]; // the row's fields and the run's standard error, each ended by '\0'
};

// Cuts the text to fit and ends it with '\0': with size 4, "abcdef" becomes "abc". `size` must be
// at least 1, as size - 1 would wrap around at 0.
void put(char *into, size_t size, const std::string &text)
{
    size_t length = std::min(text.size(), size - 1);
    memcpy(into, text.data(), length);
    into[length] = '\0';
}

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGKILL:
        return "SIGKILL";
    default:
        return nullptr;
    }
}

// How a run in its own process ended.
enum class Ended { ran, crashed, stuck, lost };

// Exists twice during a run: the parent's object keeps the totals, while the child's copy gathers
// what happens. The child's changes vanish with it, so its flags start clear in the next fork
// without a reset, and only the shared report carries anything back.
class Sweep : public RunObserver
{
public:
    Sweep(const std::vector<StageEntry> &row, const Script &script) : row_(row), script_(script)
    {
        heap_ok_ = heap_.open();
    }
    // The hooks hold `this`, so they are taken out before the object goes, and the heap's are
    // cleared before close() gives up the library its function pointers lead into.
    ~Sweep()
    {
        disarm();
        pavo_test_sweep_on_failure(nullptr, nullptr);
        cam_test_log_tap(nullptr, nullptr);
        if (heap_ok_)
            heap_.on_failure(nullptr, nullptr);
        pavo_test_sweep_scope(nullptr);
        heap_.close();
        if (report_ != nullptr)
            munmap(report_, sizeof(Report));
    }
    Sweep(const Sweep &) = delete;
    Sweep &operator=(const Sweep &) = delete;

    int run(std::ostream &out, std::ostream &err);

    void entering(const std::string &where) override
    {
        where_ = where;
        put(report_->where, sizeof(report_->where), where);
    }
    // Takes the first return after the fault from the step where it struck, and ignores later ones
    // even if a step of the same name comes again. An init that gives 0 with no fault yet means
    // the stage itself refused to start.
    void returned(std::optional<int64_t> result) override
    {
        if (fired_ && !result_seen_ && first_where_ == where_) {
            result_seen_ = true;
            result_ = result;
        }
        if (!fired_ && where_ == "init" && result && *result == 0)
            report_->init_refused = true;
    }

private:
    // Only the first failure counts: in a run that fails for good, later ones would move the blame
    // to another step. The shared copy is written at once because the failure may lead straight to
    // a crash.
    static void on_failure(void *user)
    {
        auto *self = static_cast<Sweep *>(user);
        if (self->fired_)
            return;
        self->fired_ = true;
        self->first_where_ = self->where_;
        self->awaiting_line_ = true;
        self->report_->fired = true;
        put(self->report_->first_where, sizeof(self->report_->first_where), self->where_);
    }

    // Keeps one line, the first after the fault, and the step under way at that moment; if that is
    // a later step, the failing one logged nothing. The prefix test compares 8 characters, leaving
    // out the '\0'.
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

    // For kHeap, heap_ok_ must hold, or the pointer may be null. run() sees to that by skipping
    // sources with a baseline of 0, which is what a heap without controls gets.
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

    // One run of the script with `source` failing at `call` (none for -1),
    // in a process of its own so that a crash or a hang ends only the run;
    // its row in `row`, whether the failure struck in `struck`.
    Ended run_apart(int source, uint32_t call, bool persistent, Row &row, bool &struck);
    // The run itself, in the child: writes the report.
    void run_here(int source, uint32_t call, bool persistent);

    const std::vector<StageEntry> &row_;
    const Script &script_;
    HeapControl heap_;
    bool heap_ok_ = false;
    Report *report_ = nullptr; // shared with the child, owned here

    // The child's, as the run goes.
    std::string where_;
    bool fired_ = false;
    std::string first_where_;
    bool awaiting_line_ = false;
    bool result_seen_ = false;
    std::optional<int64_t> result_;
    std::string line_;
    std::string line_where_;
    bool line_failed_ = false;

    // The sweep's.
    uint32_t baseline_[kSourceCount] = {}; // each source's calls in the run without a fault
    int clean_status_ = kExitHeld; // of the run without a fault
    bool init_refused_ = false;
    std::string clean_err_; // what the run without a fault said on standard error
    std::string ended_at_; // the step a crashed or stuck run was in
    int ended_by_ = 0; // the signal that ended it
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

// The call and failure counts are read before disarm() resets the controls, and disarm() comes
// before the closing snapshot, so that no armed failure outlasts the script.
void Sweep::run_here(int source, uint32_t call, bool persistent)
{
    Live before = live();
    disarm();
    if (source >= 0)
        arm(source, call, persistent);
    // The script's own verdict is not the sweep's: a fault changes results.
    std::ostream null(nullptr);
    std::ostringstream err;
    Options options;
    options.observer = this;
    int status = run_script(row_, script_, options, null, source < 0 ? err : null, nullptr);
    uint32_t fired = source >= 0 ? failures(source) : 0;
    // Taken only from the run without a fault, since a failure can change the path through the
    // stage and with it the number of calls.
    if (source < 0)
        for (int s = 0; s < kSourceCount; ++s)
            report_->baseline[s] = s == kHeap && !heap_ok_ ? 0 : calls(s);
    disarm();
    Live after = live();

    Row row;
    row.step = fired_ ? first_where_ : "-";
    row.result = !result_seen_ ? "?" : result_ ? std::to_string(*result_) : "-";
    row.line = line_.empty() ? "-" : line_;
    row.leaks = leak_text(before, after);
    std::vector<std::string> faults;
    if (row.leaks != "none")
        faults.push_back("left " + row.leaks);
    // A struck step must not return a value other than 0, and must itself log the first line after
    // the fault, beginning with "failed: ". A run the fault never reached is judged on its leaks
    // alone.
    if (fired_) {
        if (result_seen_ && result_ && *result_ != 0)
            faults.push_back("result not 0");
        if (awaiting_line_ || line_where_ != first_where_)
            faults.push_back("no line from the failing step");
        else if (!line_failed_)
            faults.push_back("first line not \"failed: ...\"");
    }
    row.verdict = faults.empty() ? "ok" : "UNSOUND: " + join(faults, "; ");

    report_->struck = fired != 0;
    report_->status = status;
    char *next = report_->fields;
    char *end = report_->fields + sizeof(report_->fields);
    // Lays five strings end to end, and run_apart() reads them back in the same order. 65536 / 6
    // allows each 10922 bytes, so together they take at most 54610 and leave at least 10926 for
    // the standard error that follows.
    for (const std::string *field : {&row.step, &row.result, &row.line, &row.leaks, &row.verdict}) {
        // Each gets at most a fifth of the room, with its end.
        size_t room = std::min(static_cast<size_t>(end - next), sizeof(report_->fields) / 6);
        put(next, room, *field);
        next += strlen(next) + 1;
    }
    put(next, static_cast<size_t>(end - next), err.str());
    // Set last, because the parent reads the fields only when it is set; a child that exits
    // partway then does not pass for a finished run.
    report_->done = true;
}

Ended Sweep::run_apart(int source, uint32_t call, bool persistent, Row &row, bool &struck)
{
    row.point = source < 0 ? "-" : std::string(source_name(source)) + " #" + std::to_string(call);
    row.mode = persistent ? "for good" : "once";
    struck = false;
    // Otherwise the previous run's `done` and texts would still be there, and a child that exited
    // early would look finished.
    memset(report_, 0, sizeof(Report));
    pid_t child = fork();
    if (child < 0)
        return Ended::lost;
    if (child == 0) {
        // A handler or an ignored SIGALRM inherited from the parent would let a stuck run live on.
        // By default the alarm kills the child, which the parent reads as stuck.
        signal(SIGALRM, SIG_DFL);
        alarm(kRunSeconds);
        run_here(source, call, persistent);
        // _exit() skips the flushing of stdio buffers copied from the parent, whose text would
        // otherwise come out twice.
        _exit(0);
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            return Ended::lost;
    // Both are needed: a stage that calls exit(0) itself ends normally but leaves `done` false,
    // and is then reported below as crashed with exit status 0.
    if (WIFEXITED(wait_status) && report_->done) {
        const char *field = report_->fields;
        for (std::string *into : {&row.step, &row.result, &row.line, &row.leaks, &row.verdict}) {
            *into = field;
            field += strlen(field) + 1;
        }
        struck = report_->struck;
        if (source < 0) {
            memcpy(baseline_, report_->baseline, sizeof(baseline_));
            clean_status_ = report_->status;
            init_refused_ = report_->init_refused;
            clean_err_ = field;
        }
        return Ended::ran;
    }
    // The run left no finished row, so one is built from what reached shared memory before it
    // died. Leaks show as "?" because no closing snapshot came back.
    bool signalled = WIFSIGNALED(wait_status);
    ended_by_ = signalled ? WTERMSIG(wait_status) : 0;
    ended_at_ = report_->where;
    row.step = report_->fired ? report_->first_where : "-";
    row.result = "-";
    row.line = "-";
    row.leaks = "?";
    struck = report_->fired;
    if (signalled && ended_by_ == SIGALRM) {
        row.verdict = "STUCK for " + std::to_string(kRunSeconds) + " s in " + ended_at_;
        return Ended::stuck;
    }
    const char *name = signal_name(ended_by_);
    std::string how = !signalled ? "exit status " + std::to_string(WEXITSTATUS(wait_status))
        : name != nullptr        ? std::string(name)
                                 : "signal " + std::to_string(ended_by_);
    row.verdict = "CRASHED (" + how + ") in " + ended_at_;
    return Ended::crashed;
}

// Measures all rows before printing, so that the columns line up: where the widest cell has 8
// characters, "heap #0" with its 7 is followed by 3 spaces. The last column gets no padding, so it
// adds no blanks at the line's end.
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

int Sweep::run(std::ostream &out, std::ostream &err)
{
    // Mapped shared and before the first fork, so that parent and children see the same pages; in
    // a private mapping the report would stay in the child.
    void *shared
        = mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        err << "pavo-run: fault sweep: no memory to share with its runs\n";
        return kExitToolFailed;
    }
    report_ = static_cast<Report *>(shared);
    for (const StageEntry &stage : row_)
        pavo_test_sweep_scope(reinterpret_cast<const void *>(stage.table->init));
    pavo_test_sweep_on_failure(on_failure, this);
    if (heap_ok_)
        heap_.on_failure(on_failure, this);
    cam_test_log_tap(on_line, this);

    std::vector<Row> rows;
    size_t runs = 1;
    size_t unsound = 0;
    size_t points = 0;
    auto figures = [&]() {
        return counted(points, "failure point") + ", " + counted(runs, "run") + ", "
            + std::to_string(unsound) + " unsound";
    };
    // Ends the sweep early: the rows so far and why it stopped.
    auto stop = [&](Ended ended, const Row &last) {
        rows.push_back(last);
        print_table(out, rows);
        std::string what = ended == Ended::stuck ? "stuck" : "crashed";
        out << "fault sweep: " << script_.name << ": " << what << " in the run " << last.point
            << " " << last.mode << ", the sweep stopped there: " << figures() << "\n";
        err << "pavo-run: fault sweep: " << what << " in the run " << last.point << " " << last.mode
            << ", in " << ended_at_ << "\n";
        return kExitFailed;
    };

    // strerror() needs errno as fork() or waitpid() left it, so this must be called straight after
    // run_apart() returns.
    auto lost = [&]() {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
        err << "pavo-run: fault sweep: cannot start a run: " << strerror(errno) << "\n";
        return kExitToolFailed;
    };

    Row clean;
    bool struck = false;
    Ended ended = run_apart(-1, 0, false, clean, struck);
    if (ended == Ended::lost) {
        return lost();
    }
    if (ended != Ended::ran)
        return stop(ended, clean);
    // A script or a stage the plain run refuses, the sweep refuses alike.
    if (clean_status_ == kExitBadInput || init_refused_) {
        err << clean_err_;
        return clean_status_ == kExitBadInput ? kExitBadInput : kExitFailed;
    }
    if (clean.verdict != "ok") {
        rows.push_back(clean);
        ++unsound;
    }
    // The points still to come, as the run without a fault counts them.
    auto remaining = [&](int from_source, bool from_persistent, uint32_t from_call) {
        // With a baseline of 3, stopping at call 1 of the first mode leaves 2 points there and 3
        // in the second, and each later source adds twice its own baseline. A baseline below
        // `done` adds 0 where the subtraction would wrap around.
        size_t left = 0;
        for (int source = from_source; source < kSourceCount; ++source)
            for (bool persistent : {false, true}) {
                if (source == from_source && !persistent && from_persistent)
                    continue;
                uint32_t done
                    = source == from_source && persistent == from_persistent ? from_call : 0;
                left += baseline_[source] > done ? baseline_[source] - done : 0;
            }
        return left;
    };
    for (int source = 0; source < kSourceCount; ++source) {
        if (baseline_[source] == 0)
            continue;
        for (bool persistent : {false, true}) {
            // The run itself ends the loop, not the baseline: if a source is called 3 times, runs
            // 0 to 2 are struck and run 3 is not, which closes the mode after 4 runs.
            for (uint32_t call = 0;; ++call) {
                Row row;
                ended = run_apart(source, call, persistent, row, struck);
                if (ended == Ended::lost)
                    return lost();
                // Looked at before `ended`, because SIGINT from a terminal reaches the child too,
                // and a child killed by it is no crash of the stage. This run enters neither the
                // rows nor the counts.
                if (interrupted()) {
                    print_table(out, rows);
                    out << "fault sweep: " << script_.name << ": interrupted after " << points
                        << " of " << points + remaining(source, persistent, call) << " points\n";
                    return kExitInterrupted;
                }
                ++runs;
                if (ended != Ended::ran) {
                    ++unsound;
                    points += struck ? 1 : 0;
                    return stop(ended, row);
                }
                bool sound = row.verdict == "ok";
                unsound += sound ? 0 : 1;
                points += struck && row.step != "-" ? 1 : 0;
                // The unstruck run that closes a mode tested no point, so it gets a row only if it
                // was unsound.
                if (struck || !sound)
                    rows.push_back(row);
                if (!struck)
                    break;
            }
        }
    }

    print_table(out, rows);
    out << "fault sweep: " << script_.name << ": " << figures() << "\n";
    if (!heap_ok_)
        out << "fault sweep: the heap is not swept: the library is not the test build of the "
               "stage\n";
    return unsound == 0 ? kExitHeld : kExitFailed;
}

} // namespace

int fault_sweep(
    const std::vector<StageEntry> &row, const Script &script, std::ostream &out, std::ostream &err)
{
    Sweep sweep(row, script);
    return sweep.run(out, err);
}

} // namespace pavo_run
