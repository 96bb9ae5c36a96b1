/*
 * Runs one scenario from check to exit status. run_script first refuses an unfit row or script,
 * before anything is built; then it turns the stage log on, builds a Pipeline, lets StepRunner run
 * the steps and tears the pipeline down whatever the build gave. Failures from any of these gather
 * in one RunRecord, declared outside the pipeline's block so that it outlives the teardown and can
 * decide the status. An interrupt reaches the run through one atomic flag, set by
 * request_interrupt and read through interrupted().
 */
#include "runner.h"

#include <atomic>

#include "cam_debug_test.h"
#include "cli.h"
#include "graph.h"
#include "pipeline.h"
#include "report.h"
#include "row.h"
#include "script_faults.h"
#include "steps.h"
#include "trace.h"

namespace pavo_run {

namespace {

// Written by a signal handler, on whichever thread took the signal.
std::atomic<bool> g_interrupted{false};
// A lock inside the atomic could deadlock if the signal arrived while the same thread held it.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The stage's log on and captured for the run, so that `expect log` sees
// its lines whatever the caller had set; restored after.
class LogCapture
{
public:
    // Clears last, once capture is on, so the run starts with no line left from before.
    LogCapture()
    {
        cam_test_log_echo(0);
        cam_test_log_enable(1);
        cam_test_log_capture(1);
        cam_test_log_clear();
    }
    // Sets fixed values: capture and log off, echo on. Nothing about the caller's settings is kept
    // by the constructor.
    ~LogCapture()
    {
        cam_test_log_capture(0);
        cam_test_log_clear();
        cam_test_log_enable(0);
        cam_test_log_echo(1);
    }
    // A copy's destructor would end the capture while the first object's run still needed it.
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
};

// "stage NAME ..., from PATH" alone; "stages A (from PATH), B (from PATH)
// and C (from PATH)" in a row.
std::string row_text(const std::vector<StageEntry> &row)
{
    if (row.size() == 1)
        return "stage " + row.front().name + " between upstream and downstream, from "
            + row.front().path;
    std::string text = "stages ";
    for (size_t place = 0; place < row.size(); ++place) {
        // For three stages, place 1 is preceded by a comma and place 2, the last, by "and".
        if (place > 0)
            text += place + 1 == row.size() ? " and " : ", ";
        text += row[place].name + " (from " + row[place].path + ")";
    }
    return text + " between upstream and downstream";
}

// A fail step of the heap needs a stage whose allocations can fail.
bool check_heap_faults(const Script &script, std::string &error)
{
    for (const Step &step : script.steps) {
        // Heap availability is one answer for the whole row, so the first heap fail step found
        // without it refuses the script. A heal step passes.
        if (step.kind != StepKind::fail || step.service != kHeap || heap_faults_available())
            continue;
        // Null when there is no test build to suggest; the message then leaves the --lib hint out.
        const char *test_build = kStageDefaults.sweep_library;
        error = script.name + ":" + std::to_string(step.line) + ": '" + step.text
            + "': no stage of the row lets its heap allocations fail; only a test build does"
            + (test_build != nullptr ? std::string(" (--lib ") + test_build + ")" : "");
        return false;
    }
    return true;
}

// The stage's lines captured so far, taken.
std::vector<LoggedLine> captured_lines()
{
    std::vector<LoggedLine> lines;
    cam_test_log_line line;
    for (size_t i = 0; cam_test_log_get(i, &line); ++i)
        lines.push_back({line.func, line.message});
    // Cleared after the copies are made, so the next call returns just what was logged since this
    // one.
    cam_test_log_clear();
    return lines;
}

} // namespace

void request_interrupt()
{
    // Relaxed is enough: the flag carries no other data that a reader would have to see with it.
    g_interrupted.store(true, std::memory_order_relaxed);
}

bool interrupted()
{
    return g_interrupted.load(std::memory_order_relaxed);
}

void clear_interrupt()
{
    // The one place that lowers the flag: an interrupt stays set, across runs too, until this is
    // called.
    g_interrupted.store(false, std::memory_order_relaxed);
}

int run_script(const std::vector<StageEntry> &row, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot)
{
    std::vector<std::string> names;
    std::vector<const FieldNames *> fields;
    names.reserve(row.size());
    fields.reserve(row.size());
    for (const StageEntry &entry : row) {
        names.push_back(entry.name);
        fields.push_back(entry.field_names);
    }
    std::string error;
    // The order matters: the empty row is caught first and leaves `error` empty, which is why the
    // message below is chosen separately. Returning here comes before LogCapture, so a refused
    // script leaves the log settings alone.
    if (row.empty() || !check_row(script, RowNames(names), error, fields)
        || !check_heap_faults(script, error)) {
        err << (row.empty() ? "pavo-run: no stage to run" : error) << "\n";
        return kExitBadInput;
    }
    LogCapture log;
    RunRecord record;
    // Records a failure of the run itself. It does not raise failed_expectations, which is how the
    // end of the run tells the two sorts apart.
    auto fail_run = [&](const std::string &what) {
        record.failures.push_back(script.name + ": " + what);
        out << "pavo-run: " << what << "\n";
    };
    out << "pavo-run: " << script.name << ": " << row_text(row) << "\n";
    for (const StageEntry &entry : row)
        if (entry.inspector == nullptr)
            out << "pavo-run: " << entry.name << ": no inspector (" << entry.inspector_path
                << "): shown is what the host sees; the stage's sessions and port records are "
                   "not\n";
    {
        // Declared after `log`, so the pipeline is gone before capture ends and lines logged in
        // teardown are still captured.
        Pipeline pipeline;
        bool missing_port = false;
        size_t refused = 0;
        if (options.observer != nullptr)
            options.observer->entering("init");
        if (options.trace != nullptr)
            pipeline.follow(options.trace);
        pipeline.name_neighbours(options.neighbour_names);
        if (options.check != nullptr)
            options.check->initialising(row);
        Pipeline::Built built = pipeline.build(row, missing_port, refused);
        if (options.observer != nullptr)
            options.observer->returned(built == Pipeline::Built::ok ? 1 : 0);
        switch (built) {
        case Pipeline::Built::no_neighbours:
            fail_run("the stand-in host could not make the neighbour modules");
            break;
        case Pipeline::Built::init_refused:
            // In a replay a refused init may be what was recorded: when the check accepts it, no
            // failure is added and the run can still end as held.
            if (options.check != nullptr) {
                std::string why;
                if (!options.check->init_refused(captured_lines(), out, why))
                    fail_run(why);
                break;
            }
            // A stage of another name refuses the default one.
            fail_run("init refused the name \"" + row[refused].name + "\" (it returned null)"
                + (row.size() > 1 ? "; stage " + std::to_string(refused + 1)
                            + " of the row: --lib MODULE=PATH gives a stage its module name"
                                  : ""));
            break;
        case Pipeline::Built::ok: {
            if (options.trace != nullptr)
                options.trace->ran();
            // Counts as a failure, but the steps run all the same.
            if (missing_port)
                fail_run("the stage has no sink or no source port");
            StepRunner steps(pipeline, script, options, out, err, record);
            steps.run_all();
            steps.keep_standing();
            print_summary(out, record.live, pipeline);
            if (dot != nullptr)
                write_dot(*dot, record);
            break;
        }
        }
        std::string leaks;
        if (options.observer != nullptr)
            options.observer->entering("teardown");
        // Reached from every case of the switch, so a build that failed half way is torn down too.
        pipeline.teardown(leaks);
        if (options.observer != nullptr)
            options.observer->returned(std::nullopt);
        if (!leaks.empty())
            fail_run(leaks);
    }
    for (const std::string &failure : record.failures)
        err << failure << "\n";
    // Tested before the failures, so an interrupted run reports the interrupt even when
    // expectations had failed; the failures themselves are already printed.
    if (record.interrupted_at != 0) {
        err << "pavo-run: interrupted at line " << record.interrupted_at
            << "; the steps after it did not run\n";
        return kExitInterrupted;
    }
    // Relies on every failed expectation having its own entry in failures, or the unsigned
    // difference would wrap. Three entries with one failed expectation leave 2 failures of the run
    // itself.
    size_t others = record.failures.size() - record.failed_expectations;
    if (record.failed_expectations > 0 || others > 0) {
        std::vector<std::string> parts;
        if (record.failed_expectations > 0)
            parts.push_back(counted(record.failed_expectations, "expectation") + " of "
                + std::to_string(record.expectations) + " failed");
        if (others > 0)
            parts.push_back(counted(others, "failure") + " of the run itself");
        err << "pavo-run: " << join(parts, "; ") << "\n";
        return kExitFailed;
    }
    if (options.check != nullptr)
        return kExitHeld; // the replay says what held
    if (record.expectations == 0)
        out << "no expectation to check\n";
    else if (record.expectations == 1)
        out << "1 expectation held\n";
    else
        out << "all " << record.expectations << " expectations held\n";
    return kExitHeld;
}

} // namespace pavo_run
