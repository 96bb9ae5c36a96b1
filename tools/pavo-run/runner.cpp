/*
 * Plays one script against a newly built pipeline and turns the outcome into an exit status.
 * StepRunner carries out the steps and fills a RunRecord, from which the summary and the optional
 * graph are made before teardown. Build, port and teardown failures join record.failures, which
 * alone decides the status.
 */
#include "runner.h"

#include "cam_debug_test.h"
#include "graph.h"
#include "pipeline.h"
#include "report.h"
#include "steps.h"

namespace pavo_run {

namespace {

// The stage's log on and captured for the run, so that `expect log` sees
// its lines whatever the caller had set; restored after.
class LogCapture
{
public:
    LogCapture()
    {
        cam_test_log_echo(0);
        cam_test_log_enable(1);
        cam_test_log_capture(1);
        // Cleared last, so the run starts with no lines left from before it.
        cam_test_log_clear();
    }
    ~LogCapture()
    {
        cam_test_log_capture(0);
        cam_test_log_clear();
        cam_test_log_enable(0);
        cam_test_log_echo(1);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
};

} // namespace

int run_script(const template_entry_table *table, const Script &script, const Options &options,
    std::ostream &out, std::ostream &err, std::ostream *dot)
{
    // Declared first and so destroyed last: the log is still captured while the pipeline is torn
    // down.
    LogCapture log;
    RunRecord record;
    // Shown on out at once, and repeated on err at the end under the script's name.
    auto fail_run = [&](const std::string &what) {
        record.failures.push_back(script.name + ": " + what);
        out << "pavo-run: " << what << "\n";
    };
    {
        Pipeline pipeline;
        bool missing_port = false;
        switch (pipeline.build(table, missing_port)) {
        case Pipeline::Built::no_neighbours:
            fail_run("the stand-in host could not make the neighbour modules");
            break;
        case Pipeline::Built::init_refused:
            fail_run("init(\"" TEMPLATE_MODULE_NAME "\") returned null");
            break;
        case Pipeline::Built::ok: {
            out << "pavo-run: " << script.name << ": stage " << TEMPLATE_MODULE_NAME
                << " between upstream and downstream\n";
            // Counts as a failure, yet the steps still run.
            if (missing_port)
                fail_run("the stage has no sink or no source port");
            StepRunner steps(pipeline, script, options, out, record);
            steps.run_all();
            print_summary(out, record.live, pipeline);
            if (dot != nullptr)
                write_dot(*dot, record);
            break;
        }
        }
        std::string leaks;
        // Reached after a failed build too, so teardown must cope with a partly built pipeline.
        pipeline.teardown(leaks);
        if (!leaks.empty())
            fail_run(leaks);
    }
    if (!record.failures.empty()) {
        for (const std::string &failure : record.failures)
            err << failure << "\n";
        // The count includes failures added by fail_run, so a leak alone reads as 1 expectation
        // failed.
        err << "pavo-run: " << record.failures.size() << " expectation"
            << (record.failures.size() == 1 ? "" : "s") << " failed\n";
        return kExitFailed;
    }
    out << "all " << record.expectations << " expectations held\n";
    return kExitHeld;
}

} // namespace pavo_run
