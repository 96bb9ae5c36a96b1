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
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "cam_debug_test.h"
#include "child.h"
#include "files.h"
#include "pavo_test.h"
#include "report.h"
#include "row.h"
#include "runner.h"
#include "text.h"

namespace pavo_run {

namespace {

// Every run of a script takes milliseconds; one this long is stuck.
constexpr unsigned kRunSeconds = 10;
constexpr char kFailed[] = "failed: ";

// The heap half of the stand-in's sweep, found at run time: only the test
// build of the stage brings it (as its allocation hooks), and pavo-run links
// no stage.
struct HeapControl {
    // Null unless open() succeeded. The function pointers below may be called only while it is
    // held.
    void *handle = nullptr;
    void (*fail)(uint32_t, int) = nullptr;
    void (*reset)() = nullptr;
    uint32_t (*calls)() = nullptr;
    uint32_t (*failures)() = nullptr;
    void (*on_failure)(void (*)(void *), void *) = nullptr;
    int32_t (*live)() = nullptr;
    uint32_t (*destroyed_locked)() = nullptr;

    // Fn comes from the member passed in, so the cast takes whatever type that member declares.
    // dlsym checks no types: the declarations above must match the library's functions.
    template <typename Fn> bool find(Fn &fn, const char *name)
    {
        fn = reinterpret_cast<Fn>(dlsym(handle, name));
        return fn != nullptr;
    }

    // RTLD_NOLOAD gives a handle only to a library that is already in the process, so the stage
    // must be loaded before this is called. The handle still counts as a reference, which close()
    // gives back.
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
        // With one name missing, the whole control counts as absent, so callers need to test a
        // single flag.
        close();
        return false;
    }

    // Clearing the handle makes a second call do nothing, which the destructor of Sweep relies on
    // after a failed open().
    void close()
    {
        if (handle != nullptr)
            dlclose(handle);
        handle = nullptr;
    }
};

// Sources of failure: the heap (index 0), then each host service.
constexpr int kHeap = 0;
// Source n from 1 up is service n - 1: with three services there would be four sources, 0 to 3.
constexpr int kSourceCount = 1 + PAVO_TEST_SERVICE_COUNT;

const char *source_name(int source)
{
    return source == kHeap ? "heap"
                           : pavo_test_service_name(static_cast<pavo_test_service>(source - 1));
}

// Counts taken before and after a run. Their differences matter, not their values, so what existed
// before a run is not blamed on it.
struct Live {
    int32_t modules = 0;
    int32_t ports = 0;
    int32_t nodes = 0;
    int32_t blocks = 0;
    uint32_t destroyed_locked = 0;
};

// One table line, already as text. "-" stands for nothing to tell and "?" for something the run
// did not reveal.
struct Row {
    std::string point;
    std::string mode;
    std::string step;
    std::string result;
    std::string line;
    std::string leaks;
    std::string verdict;
};

// The sweep runs in a child process, so that a run that crashes or hangs
// takes only the child: its rows come to the parent over a pipe, a line each
// (their fields are escaped, tab- and newline-free, joined by tabs), and the
// run under way stands in shared memory, for the parent to tell after a crash.
constexpr size_t kTextSize = 4 * kMaxLineLength + 64; // a step escaped, and its line number
constexpr char kField = '\t';
struct Current {
    char point[64]; // the run under way: its point and mode
    char mode[16];
    char where[kTextSize]; // the step under way
    char first_where[kTextSize]; // the step during which the fault struck
    // Tells the parent whether first_where means anything and whether the run that died counts as
    // a failure point.
    bool fired;
};

// In a coverage build, what the runs reached; _exit would lose it.
extern "C" void __gcov_dump() __attribute__((weak)); // NOLINT(bugprone-reserved-identifier)

// Cuts `text` to fit and ends it with a zero, so the parent can read the field as a string
// whatever its length. `size` must be at least 1, or size - 1 would wrap around.
void put(char *into, size_t size, const std::string &text)
{
    size_t length = std::min(text.size(), size - 1);
    memcpy(into, text.data(), length);
    into[length] = '\0';
}

// Undoes the joining by tabs. Empty fields are kept and there is at least one field, so callers
// may look at fields[0] even for an empty line: "end\t1" gives "end" and "1".
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find(kField, start);
        // Without another tab the length comes out far too large, and substr cuts it at the end of
        // the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

std::string reason(int error_number)
{
    return strerror(error_number); // NOLINT(concurrency-mt-unsafe): one thread
}

// A script or a stage the plain run refuses, the sweep refuses alike: the
// status, then what the run said on standard error.
void refuse(std::ostream &pipe, int status, const std::string &said)
{
    pipe << "refused" << kField << status << "\n";
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        pipe << "say" << kField << escaped(line) << "\n";
    pipe << std::flush;
}

class Sweep : public RunObserver
{
public:
    // In the child, with the stages loaded; `current` is shared with the parent.
    Sweep(const std::vector<StageEntry> &row, const Script &script, Current &current,
        ChildPlace &place) :
        row_(row),
        script_(script), current_(&current), place_(place)
    {
        heap_ok_ = heap_.open();
        for (const StageEntry &stage : row_)
            pavo_test_sweep_scope(reinterpret_cast<const void *>(stage.table->init));
        pavo_test_sweep_on_failure(on_failure, this);
        if (heap_ok_)
            heap_.on_failure(on_failure, this);
        cam_test_log_tap(on_line, this);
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

    // Every run, a line each to `pipe`.
    void sweep_here(std::ostream &pipe);

    // Keeps the step twice: in full for comparing with the step that failed, and cut to size in
    // shared memory for the parent.
    void entering(const std::string &where) override
    {
        where_ = where;
        put(current_->where, sizeof(current_->where), where);
    }
    void returned(std::optional<int64_t> result) override
    {
        // Keeps the first result that the struck step returns after the fault. A later step of the
        // same name does not replace it.
        if (fired_ && !result_seen_ && first_where_ == where_) {
            result_seen_ = true;
            result_ = result;
        }
        // An init that returns 0 with no fault struck means the stage refuses to start.
        // sweep_here() looks at this after the plain run.
        if (!fired_ && where_ == "init" && result && *result == 0)
            init_refused_ = true;
    }

private:
    static void on_failure(void *user)
    {
        auto *self = static_cast<Sweep *>(user);
        // A fault for good strikes again and again in one run; the step and the log line that
        // matter belong to the first strike.
        if (self->fired_)
            return;
        self->fired_ = true;
        self->first_where_ = self->where_;
        // From here on_line() takes the next log line as the report of this failure.
        self->awaiting_line_ = true;
        self->current_->fired = true;
        put(self->current_->first_where, sizeof(self->current_->first_where), self->where_);
    }

    // Sees the log lines and keeps one per run, the first after the fault. The step it came in is
    // kept too, since a line from a later step does not count as the report.
    static void on_line(const cam_test_log_line *line, void *user)
    {
        auto *self = static_cast<Sweep *>(user);
        if (!self->awaiting_line_)
            return;
        self->awaiting_line_ = false;
        self->line_where_ = self->where_;
        // Escaped because the line travels in a tab-separated field that a newline would end.
        self->line_ = escaped(std::string(line->func) + ": " + line->message);
        // Compares the prefix without its closing zero, so "failed: no memory" matches and
        // "failed" alone does not.
        self->line_failed_ = strncmp(line->message, kFailed, sizeof(kFailed) - 1) == 0;
    }

    Live live() const
    {
        Live now;
        now.modules = pavo_test_live_modules();
        now.ports = pavo_test_live_ports();
        now.nodes = pavo_test_live_list_nodes();
        // Without the heap control this is 0 both before and after, so it shows no leak.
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

    // `call` counts from 0. The heap may be armed only when its control was found; sweep_here()
    // keeps to this because the heap's baseline is 0 otherwise and the source is skipped.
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

    // How many calls were made to fail since the fault was armed; 0 means the run ended without
    // reaching the chosen call.
    uint32_t failures(int source) const
    {
        return source == kHeap
            ? heap_.failures()
            : pavo_test_sweep_failures(static_cast<pavo_test_service>(source - 1));
    }

    // One run of the script with `source` failing at `call` (none for -1);
    // true when the failure struck, with its row in `row`. With no fault,
    // `err` gets what the run says on standard error.
    bool run_once(int source, uint32_t call, bool persistent, Row &row, std::ostream &err);

    const std::vector<StageEntry> &row_;
    const Script &script_;
    HeapControl heap_;
    bool heap_ok_ = false;
    Current *current_; // shared with the parent
    ChildPlace &place_; // the runs counted for the parent's watchdog

    // The child's, as each run goes.
    std::string where_;
    bool fired_ = false;
    std::string first_where_;
    // Set by the fault and cleared by the next log line. Still set after the run, it means the
    // failure went unreported.
    bool awaiting_line_ = false;
    bool result_seen_ = false;
    // Empty with result_seen_ set means the step ended and has no result to give.
    std::optional<int64_t> result_;
    std::string line_;
    std::string line_where_;
    bool line_failed_ = false;
    bool init_refused_ = false; // the stage would not start, with no fault
    int status_ = kExitHeld; // of the last run
    uint32_t baseline_[kSourceCount] = {}; // each source's calls in the run without a fault
};

// Differences in either direction are listed. Modules going from 0 to 1 and heap blocks from 5 to
// 8 give two entries, with the counts 1 and 3.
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

bool Sweep::run_once(int source, uint32_t call, bool persistent, Row &row, std::ostream &err)
{
    row.point = source < 0 ? "-" : std::string(source_name(source)) + " #" + std::to_string(call);
    row.mode = persistent ? "for good" : "once";
    put(current_->point, sizeof(current_->point), row.point);
    put(current_->mode, sizeof(current_->mode), row.mode);
    current_->where[0] = '\0';
    current_->first_where[0] = '\0';
    current_->fired = false;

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
    place_.runs.fetch_add(1);
    status_ = run_script(row_, script_, options, null, err, nullptr);
    uint32_t fired = source >= 0 ? failures(source) : 0;
    if (source < 0) {
        for (int s = 0; s < kSourceCount; ++s)
            baseline_[s] = s == kHeap && !heap_ok_ ? 0 : calls(s);
    }
    disarm();
    Live after = live();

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

// What the child says, a line each: "row" and the fields of a row and
// whether it is a point; "refused", the status, then "say" and a line of
// standard error each; "interrupted", the points done and those in all;
// "end" and whether the heap was swept.
void Sweep::sweep_here(std::ostream &pipe)
{
    auto send_row = [&](const Row &row, bool point) {
        pipe << "row";
        for (const std::string *field :
            {&row.point, &row.mode, &row.step, &row.result, &row.line, &row.leaks, &row.verdict})
            pipe << kField << *field;
        pipe << kField << (point ? 1 : 0) << "\n" << std::flush;
    };
    Row clean;
    std::ostringstream said;
    run_once(-1, 0, false, clean, said);
    // A script or a stage the plain run refuses, the sweep refuses alike.
    if (status_ == kExitBadInput || init_refused_) {
        refuse(pipe, status_ == kExitBadInput ? kExitBadInput : kExitFailed, said.str());
        return;
    }
    if (clean.verdict != "ok")
        send_row(clean, false);
    else
        pipe << "run\n" << std::flush;
    std::ostream null(nullptr);
    size_t points = 0;
    // The points still to come, as the run without a fault counts them.
    auto remaining = [&](int from_source, bool from_persistent, uint32_t from_call) {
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
            for (uint32_t call = 0;; ++call) {
                Row row;
                bool struck = run_once(source, call, persistent, row, null);
                if (interrupted()) {
                    pipe << "interrupted" << kField << points << kField
                         << points + remaining(source, persistent, call) << "\n"
                         << std::flush;
                    return;
                }
                bool sound = row.verdict == "ok";
                bool point = struck && row.step != "-";
                points += point ? 1 : 0;
                if (struck || !sound)
                    send_row(row, point);
                else
                    pipe << "run\n" << std::flush;
                if (!struck)
                    break;
            }
        }
    }
    pipe << "end" << kField << (heap_ok_ ? 1 : 0) << "\n" << std::flush;
}

// The row of the run under way when the child ended without its last word.
Row ended_row(const Current &current, const Child::Ended &ended, std::string &what)
{
    // Built whole: GCC 12 at -O3 takes assigning literals to a fresh row's
    // fields for overlapping copies (-Wrestrict).
    Row row{
        current.point, current.mode, current.fired ? current.first_where : "-", "-", "-", "?", ""};
    std::string where = current.where[0] != '\0' ? current.where : "-";
    if (ended.stuck) {
        what = "stuck";
        row.verdict = "STUCK for " + std::to_string(kRunSeconds) + " s in " + where;
        return row;
    }
    if (ended.interrupted) {
        what = "interrupted";
        row.verdict = "INTERRUPTED in " + where;
        return row;
    }
    std::string how = Child::how(ended.wait_status);
    what = how.rfind("crashed", 0) == 0 ? "crashed" : "ended";
    // "crashed (SIGSEGV)" as CRASHED (SIGSEGV); "called exit(0)" as CRASHED (exit status 0).
    std::string cause = WIFEXITED(ended.wait_status)
        ? "exit status " + std::to_string(WEXITSTATUS(ended.wait_status))
        : Child::signal_text(WTERMSIG(ended.wait_status));
    row.verdict = "CRASHED (" + cause + ") in " + where;
    return row;
}

// Goes over the rows twice: first to find the widest cell of each column, header included, then to
// print.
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
            // Pads to the column's width plus a gap of 2: a cell of 4 in a column of 8 gets 6
            // spaces. The last column is not padded, so lines do not end in spaces.
            if (i + 1 < cells.size())
                text += std::string(width[i] - cells[i]->size() + 2, ' ');
        }
        out << text << "\n";
    };
    print(header);
    for (const Row &row : rows)
        print(row);
}

// Names the library being loaded as the step under way.
class LoadObserver : public RunObserver
{
public:
    explicit LoadObserver(Current &current) : current_(current) { }
    void entering(const std::string &where) override
    {
        put(current_.where, sizeof(current_.where), escaped(where));
    }
    void returned(std::optional<int64_t> /*result*/) override { }

private:
    Current &current_;
};

// The child's side: loads the stages (a crash there is the sweep's first
// row), then makes every run.
[[noreturn]] void sweep_child(Child &child, Current &current, int pipe_end,
    const std::vector<StageOption> &stages, const Script &script)
{
    DescriptorBuffer buffer(pipe_end);
    std::ostream pipe(&buffer);
    put(current.point, sizeof(current.point), "-");
    put(current.mode, sizeof(current.mode), "-");
    std::vector<std::unique_ptr<StageLibrary>> libraries;
    std::vector<StageEntry> row;
    std::ostringstream said;
    LoadObserver observer(current);
    int status = load_row(stages, libraries, row, said, &observer);
    if (status >= 0) {
        refuse(pipe, status, said.str());
    } else {
        Sweep sweep(row, script, current, child.place());
        sweep.sweep_here(pipe);
    }
    pipe.flush();
    child.finish(0);
}

int sweep(const std::vector<StageOption> &stages, const Script &script, std::ostream &out,
    std::ostream &err)
{
    void *shared
        = mmap(nullptr, sizeof(Current), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int ends[2] = {-1, -1};
    if (shared == MAP_FAILED || !Child::make_pipe(ends)) {
        err << "pavo-run: fault sweep: cannot start: " << reason(errno) << "\n";
        if (shared != MAP_FAILED)
            munmap(shared, sizeof(Current));
        return kExitToolFailed;
    }
    auto *current = new (shared) Current{};
    struct Unmap {
        void *at;
        ~Unmap() { munmap(at, sizeof(Current)); }
    } unmap{shared};
    out.flush();
    Child child;
    std::string error;
    Child::Side side = child.start(error);
    if (side == Child::Side::child) {
        close(ends[0]);
        sweep_child(child, *current, ends[1], stages, script);
    }
    close(ends[1]);
    if (side == Child::Side::failed) {
        close(ends[0]);
        err << "pavo-run: fault sweep: cannot start: " << error << "\n";
        return kExitToolFailed;
    }

    std::vector<Row> rows;
    size_t runs = 0;
    size_t unsound = 0;
    size_t points = 0;
    std::string last; // the child's last word
    std::vector<std::string> last_fields;
    std::vector<std::string> said;
    auto take = [&](const std::string &line) {
        std::vector<std::string> fields = split(line);
        if (fields[0] == "run") {
            ++runs;
        } else if (fields[0] == "row" && fields.size() == 9) {
            ++runs;
            rows.push_back(
                {fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
            unsound += fields[7] == "ok" ? 0 : 1;
            points += fields[8] == "1" ? 1 : 0;
        } else if (fields[0] == "say" && fields.size() == 2) {
            said.push_back(fields[1]);
        } else if (fields[0] == "refused" || fields[0] == "interrupted" || fields[0] == "end") {
            last = fields[0];
            last_fields = fields;
        }
    };
    std::string pending;
    auto lines = [&](std::string_view text) {
        pending.append(text);
        size_t start = 0;
        for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
             start = newline + 1)
            take(pending.substr(start, newline - start));
        pending.erase(0, start);
    };
    // The watchdog is here: a stage may ignore or block any signal of its own.
    // A second SIGINT waits for the run under way as the first does, so that
    // the child can still say how far the sweep came.
    Child::Ended ended = child.watch({{ends[0], lines}}, kRunSeconds, false);
    close(ends[0]);

    if (last == "refused" && last_fields.size() == 2) {
        for (const std::string &line : said)
            err << line << "\n";
        return last_fields[1] == "2" ? kExitBadInput : kExitFailed;
    }
    auto figures = [&]() {
        return counted(points, "failure point") + ", " + counted(runs, "run") + ", "
            + std::to_string(unsound) + " unsound";
    };
    if (last == "interrupted" && last_fields.size() == 3) {
        print_table(out, rows);
        out << "fault sweep: " << script.name << ": interrupted after " << last_fields[1] << " of "
            << last_fields[2] << " points\n";
        return kExitInterrupted;
    }
    if (last == "end" && last_fields.size() == 2) {
        print_table(out, rows);
        out << "fault sweep: " << script.name << ": " << figures() << "\n";
        if (last_fields[1] != "1")
            out << "fault sweep: the heap is not swept: the library is not the test build of "
                   "the stage\n";
        return unsound == 0 ? kExitHeld : kExitFailed;
    }
    // The child ended without its last word: the run under way crashed or
    // hung, or SIGINT found it in a step that did not return.
    std::string what;
    Row last_row = ended_row(*current, ended, what);
    ++runs;
    points += current->fired ? 1 : 0;
    if (!ended.interrupted)
        ++unsound;
    rows.push_back(last_row);
    print_table(out, rows);
    out << "fault sweep: " << script.name << ": " << what << " in the run " << last_row.point << " "
        << last_row.mode << ", the sweep stopped there: " << figures() << "\n";
    err << "pavo-run: fault sweep: " << what << " in the run " << last_row.point << " "
        << last_row.mode << ", in " << (current->where[0] != '\0' ? current->where : "-") << "\n";
    return ended.interrupted ? kExitInterrupted : kExitFailed;
}

} // namespace

int fault_sweep(const std::vector<StageOption> &stages, const Script &script, std::ostream &out,
    std::ostream &err)
{
    return sweep(stages, script, out, err);
}

} // namespace pavo_run
