/*
 * Turns a command line into one run of the tool and an exit status. The arguments become a
 * Command, the script or recording is loaded and the output files are opened, all before any step
 * runs, so that bad input costs nothing; then control goes to the fault sweep, to a run in a child
 * process or to a run in this one. Both kinds of run share load_row and run_plain. The supervised
 * one splits them over a fork: the child runs the stages and reports through pipes and shared
 * memory, and the parent relays the output and puts the files in place. Graph and trace are
 * committed only at the end, by what the run drew.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <tuple>

#include "child.h"
#include "fault_sweep.h"
#include "files.h"
#include "pipeline.h"
#include "replay.h"
#include "row.h"
#include "runner.h"
#include "script.h"
#include "text.h"
#include "trace.h"

namespace pavo_run {

namespace {

constexpr const char *kNoScenario
    = "no built-in scenario: this pavo-run was built for no stage; give a SCRIPT";

// MODULE_DEFAULT stands for the module name init is given by default.
constexpr const char *kUsage
    = "usage: pavo-run [--lib [MODULE=]PATH]... [--log] [--dot FILE] [--trace FILE]\n"
      "                [--frames N] [--] [SCRIPT | -]\n"
      "       pavo-run [--lib [MODULE=]PATH]... --print-scenario\n"
      "       pavo-run [--lib [MODULE=]PATH]... --fault-sweep [SCRIPT | -]\n"
      "       pavo-run [--lib PATH] [--log] [--dot FILE] [--trace FILE] --replay FILE\n"
      "       pavo-run --print-recording FILE\n"
      "\n"
      "Runs the stage, or a row of stages, in a pipeline (upstream neighbour, stages,\n"
      "downstream neighbour) on the stand-in host: the built-in road of one stream,\n"
      "or SCRIPT (- reads standard input). Each step prints its line number, the\n"
      "step, the hook's result (= 1 success, = 0 refused, - none) and what it\n"
      "changed; each expectation ok or FAILED. The tables at the end show the\n"
      "pipeline as it stood before deinit.\n"
      "\n"
      "  --lib [MODULE=]PATH\n"
      "                   a stage library to load (default: the one the build made),\n"
      "                   its init given MODULE (default: MODULE_DEFAULT);\n"
      "                   given again, a row of stages, upstream first; a PATH\n"
      "                   naming an existing file loads that file\n"
      "  --log            show the stage's log lines under the step that wrote them\n"
      "  --dot FILE       write the pipeline as a Graphviz graph after the run; a file\n"
      "                   is replaced whole, only by a run that drew it (through a\n"
      "                   symbolic link, never the script itself)\n"
      "  --trace FILE     write every hook call of the run (the runner's, init and\n"
      "                   deinit, each delivery to a port) as Chrome trace-event JSON,\n"
      "                   for Perfetto or chrome://tracing; at most 100000 events,\n"
      "                   the rest counted in its otherData; written as --dot is\n"
      "  --frames N       stream N module events (type 2, sub-type 6) after each\n"
      "                   stream on, and time them\n"
      "  --print-scenario print the built-in scenario and exit\n"
      "  --fault-sweep    run the script once for every failure point it reaches (each\n"
      "                   heap allocation of a stage and each call a stage makes of a\n"
      "                   host service that can fail), failing once and for good; one\n"
      "                   row per point: the first failing step, its result, the first\n"
      "                   log line after the fault, what was left behind, the verdict.\n"
      "                   Loads the test build of the stage unless --lib is given.\n"
      "                   A run that crashes or hangs stops the sweep: the rows so far\n"
      "                   and that run's, marked CRASHED or STUCK\n"
      "  --replay FILE    drive the stage through the calls of a recording (made by\n"
      "                   its recording build with PAVO_RECORD=FILE), the host\n"
      "                   answering as recorded, and check every result and log line\n"
      "                   against it; stops at the first call that diverges, named\n"
      "  --print-recording FILE\n"
      "                   print the recording as a script, with its expectations\n"
      "\n"
      "Words:\n"
      "  identity         a stream's name: its session in the upper 16 bits, the stream\n"
      "                   in the lower (0x00010001 is stream 1 of session 1)\n"
      "  mode M, mask     a stream's streaming mode; a stream on sets bit M of its\n"
      "                   session's mask for each of the session's streams (mode 2:\n"
      "                   mask 0x4); the stream off that leaves no stream on clears it\n"
      "  count, state     a session's stream ons not yet matched by stream offs,\n"
      "                   never below 0; state 0 idle, 2 streaming\n"
      "  bound            the session a port is reserved for, or none\n"
      "  ref_count        a port's links: a link raises it, an unlink lowers it,\n"
      "                   never below 0; releases do not count\n"
      "  peer, paired     the neighbour's port a port is linked to; the stage's other\n"
      "                   port, once the source port is linked\n"
      "  ctrl, module     event types 1 and 2; ctrl stream_on and stream_off are\n"
      "                   sub-types 1 and 2; module events (6, 11, ...) pass through\n"
      "\n"
      "Exit status: 0 every expectation held (--fault-sweep: every run ended sound);\n"
      "1 one failed, the stage refused to start, crashed or called exit() (the run\n"
      "names the step; --fault-sweep: a run was unsound, crashed or stuck); 2 bad\n"
      "input (option, script, library), before any step runs; 3 pavo-run could not\n"
      "finish (out of memory, the graph or the trace not written, standard output or\n"
      "error not written); 130 interrupted.\n";

// What the arguments asked for, kept apart from how it is carried out. Each option that sets
// `shown_run_option` sets `run_option` too, while --fault-sweep sets `run_option` alone;
// parse_command relies on that difference to refuse the other run options beside a sweep without
// refusing the sweep itself.
struct Command {
    Options options;
    std::string trace_path; // empty: no --trace
    std::vector<StageOption> stages; // empty: the library the build made
    std::string script; // empty: the built-in one
    bool print_scenario = false;
    std::string replay; // --replay FILE
    std::string print_recording; // --print-recording FILE
    bool fault_sweep = false;
    bool run_option = false; // an option that only a run uses
    bool shown_run_option = false; // --log, --dot or --frames, which a fault sweep has no use for
    bool help = false;
};

// Takes "--name VALUE" or "--name=VALUE".
bool option_value(const std::vector<std::string> &args, size_t &i, const std::string &name,
    std::string &value, bool &matched, std::string &error)
{
    // Two answers come back: false means the arguments are bad and `error` says why, while true
    // with `matched` false means only that this is some other argument, for the caller to try
    // against the next name.
    const std::string &arg = args[i];
    matched = false;
    if (arg == name) {
        matched = true;
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        // The index moves on to the value, so the caller's loop steps past both. The next argument
        // is taken whatever it looks like: "--dot --log" names a file "--log".
        value = args[++i];
        return true;
    }
    // The "=" is part of the comparison, so a longer option that starts with the same letters does
    // not match. "--dot=a.gv" gives "a.gv", and "--dot=" gives an empty value, left to the caller
    // to judge.
    if (arg.rfind(name + "=", 0) == 0) {
        matched = true;
        value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

// An option that takes one value: given again, it is refused rather than
// the last one silently taken. `given` holds the first value, if any.
bool once(const char *name, std::optional<std::string> &given, const std::string &value,
    std::string &error)
{
    if (given) {
        error = std::string(name) + " given twice ('" + escaped(*given) + "' and '" + escaped(value)
            + "'); it takes one";
        return false;
    }
    given = value;
    return true;
}

// Used for a script named before "--" and after it, with `have_script` shared by both, so that one
// on each side still counts as two.
bool take_script(const std::string &arg, bool &have_script, Command &command, std::string &error)
{
    if (have_script) {
        error
            = "one script at a time ('" + escaped(command.script) + "' and '" + escaped(arg) + "')";
        return false;
    }
    // An empty Command::script stands for the built-in scenario, so an empty argument let through
    // here would quietly run that instead.
    if (arg.empty()) {
        error = "empty script name";
        return false;
    }
    have_script = true;
    command.script = arg;
    return true;
}

// One pass from left to right. Options with a value are tried first, each ending the round when it
// matches; what is left is a plain flag or the script. Only faults that one option shows by itself
// are found here, and how options go together is parse_command's part.
bool parse_options(const std::vector<std::string> &args, Command &command, std::string &error)
{
    bool have_script = false;
    // These keep the first value for the message of once(): option_value has by then written the
    // second one over the path in `command`.
    std::optional<std::string> dot;
    std::optional<std::string> trace;
    std::optional<std::string> frames;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") {
            // After "--" each argument is a script name, which is how a script whose name starts
            // with a dash can be given. A "-" here still means standard input, since load_script
            // makes that choice.
            for (++i; i < args.size(); ++i)
                if (!take_script(args[i], have_script, command, error))
                    return false;
            break;
        }
        bool matched = false;
        std::string value;
        if (!option_value(args, i, "--lib", value, matched, error))
            return false;
        if (matched) {
            StageOption stage;
            if (!parse_stage_option(value, stage, error))
                return false;
            command.stages.push_back(stage);
            continue;
        }
        bool recording = false;
        for (auto [name, into] : {std::pair{"--replay", &command.replay},
                 std::pair{"--print-recording", &command.print_recording}}) {
            if (!option_value(args, i, name, *into, matched, error))
                return false;
            if (matched && into->empty()) {
                error = std::string(name) + " needs a file name";
                return false;
            }
            // option_value resets `matched` on each call, so a match on the first name has to be
            // kept here while the second is tried.
            recording = recording || matched;
        }
        if (recording)
            continue;
        if (!option_value(args, i, "--dot", command.options.dot_path, matched, error))
            return false;
        if (matched) {
            if (!once("--dot", dot, command.options.dot_path, error))
                return false;
            if (command.options.dot_path.empty()) {
                error = "--dot needs a file name";
                return false;
            }
            command.run_option = true;
            command.shown_run_option = true;
            continue;
        }
        if (!option_value(args, i, "--trace", command.trace_path, matched, error))
            return false;
        if (matched) {
            if (!once("--trace", trace, command.trace_path, error))
                return false;
            if (command.trace_path.empty()) {
                error = "--trace needs a file name";
                return false;
            }
            command.run_option = true;
            command.shown_run_option = true;
            continue;
        }
        if (!option_value(args, i, "--frames", value, matched, error))
            return false;
        if (matched) {
            if (!once("--frames", frames, value, error))
                return false;
            // 0 is refused because Options::frames at 0 is how the rest of the tool sees that
            // --frames was not given.
            if (!parse_u32(value, command.options.frames) || command.options.frames == 0) {
                error = "--frames needs a count from 1 to 4294967295, not '" + escaped(value) + "'";
                return false;
            }
            command.run_option = true;
            command.shown_run_option = true;
            continue;
        }
        // What is left takes no value. A lone "-" passes the test for unknown options, as it names
        // standard input, and so does an empty argument, which take_script then refuses with its
        // own message.
        if (arg == "--log") {
            command.options.log = true;
            command.run_option = true;
            command.shown_run_option = true;
        } else if (arg == "--fault-sweep") {
            command.fault_sweep = true;
            command.run_option = true;
        } else if (arg == "--print-scenario") {
            command.print_scenario = true;
        } else if (arg == "--help" || arg == "-h") {
            command.help = true;
        } else if (arg != "-" && !arg.empty() && arg[0] == '-') {
            error = "unknown option '" + escaped(arg) + "' (see --help)";
            return false;
        } else if (!take_script(arg, have_script, command, error)) {
            return false;
        }
    }
    return true;
}

// Refuses options that do not go together, once all are known, so that their order on the command
// line does not matter. The checks that look at `help` step aside for it: "--help --print-scenario
// --log" prints the usage instead of an error.
bool parse_command(const std::vector<std::string> &args, Command &command, std::string &error)
{
    if (!parse_options(args, command, error))
        return false;
    if (command.print_scenario && !command.help
        && (!command.script.empty() || command.run_option)) {
        // --lib stays: the row decides the scenario.
        error = "--print-scenario prints the built-in scenario; it takes no script and no "
                "other option than --lib";
        return false;
    }
    if (command.stages.size() > kMaxStages) {
        error = "--lib given " + std::to_string(command.stages.size())
            + " times: a row takes at most " + std::to_string(kMaxStages) + " stages";
        return false;
    }
    // `run_option` stands here for --log, --dot, --trace, --frames and --fault-sweep together; an
    // option added to a run has to set it to be refused here as well.
    if (!command.print_recording.empty() && !command.help
        && (!command.replay.empty() || !command.script.empty() || command.run_option
            || command.print_scenario || !command.stages.empty())) {
        error = "--print-recording prints the recording as a script; it takes no script and no "
                "other option";
        return false;
    }
    // A replay may still be logged, drawn and traced, so this names the options it refuses one by
    // one instead of testing `run_option`.
    if (!command.replay.empty() && !command.help) {
        if (!command.script.empty() || command.fault_sweep || command.print_scenario) {
            error = "--replay runs the recording; it takes no script, --fault-sweep or "
                    "--print-scenario (--print-recording makes it a script they take)";
            return false;
        }
        if (command.options.frames > 0) {
            error = "--replay sends the recorded events alone; it takes no --frames";
            return false;
        }
        if (command.stages.size() > 1) {
            error = "--replay replays one stage; --lib given "
                + std::to_string(command.stages.size()) + " times";
            return false;
        }
    }
    // Tests `shown_run_option`, since `run_option` is set by --fault-sweep itself and would refuse
    // every sweep.
    if (command.fault_sweep && command.shown_run_option) {
        error = "--fault-sweep prints its own table; it takes no --log, --dot, --trace or --frames";
        return false;
    }
    return true;
}

std::string reason(int error_number)
{
    return strerror(error_number); // NOLINT(concurrency-mt-unsafe): one thread
}

// Reads and parses the script from `fd` a line at a time, stopping at the
// first bad line.
bool read_script(int fd, const std::string &shown_as, const std::string &name, Script &script,
    std::string &error)
{
    // `name` is what the parser is given for the script, `shown_as` the fuller wording for a
    // failed read, such as "script 'a.txt'" or "standard input".
    ScriptParser parser(name);
    LineReader reader(fd, kMaxLineLength);
    std::string line;
    for (;;) {
        int error_number = 0;
        switch (reader.next(line, error_number)) {
        case LineReader::Got::line:
            if (!parser.add_line(line, error))
                return false;
            // Goes on with the loop around the switch, to the next line.
            continue;
        case LineReader::Got::too_long:
            parser.refuse_long_line(error);
            return false;
        case LineReader::Got::error:
            error = "pavo-run: cannot read " + shown_as + ": " + reason(error_number);
            return false;
        case LineReader::Got::end:
            // The script is handed over only here, at the end of the input; a bad line, one too
            // long or a failed read has returned before.
            parser.finish(script);
            return true;
        }
    }
}

// Reads the script; `file`, when it is a file, is set to what it is, so that
// no output replaces it.
bool load_script(const Command &command, int in, Script &script, std::optional<struct stat> &file,
    std::string &error)
{
    // The built-in scenario depends on how many stages stand in the row, so the default library
    // must already be in `command.stages` when this is called. An empty text means there is no
    // scenario for that row.
    if (command.script.empty()) {
        std::string text = builtin_scenario(command.stages.size());
        if (text.empty()) {
            error = std::string("pavo-run: ") + kNoScenario;
            return false;
        }
        return parse_script(text, "<built-in>", script, error);
    }
    struct stat info = {};
    // The descriptor belongs to the caller and is left open. It is looked at with fstat too,
    // because standard input may be redirected from the very file that --dot or --trace names.
    if (command.script == "-") {
        if (fstat(in, &info) == 0)
            file = info;
        return read_script(in, "standard input", "<stdin>", script, error);
    }
    int fd = open(command.script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "pavo-run: cannot read script '" + escaped(command.script) + "': " + reason(errno);
        return false;
    }
    // Asks the open descriptor, not the path, so that the identity is that of the file really
    // read, even if the name is pointed elsewhere meanwhile. If fstat fails, `file` stays empty
    // and the later comparison is skipped.
    if (fstat(fd, &info) == 0)
        file = info;
    bool read = read_script(
        fd, "script '" + escaped(command.script) + "'", command.script, script, error);
    close(fd);
    return read;
}

// SIGINT while this lives asks the run to stop after the current step.
class InterruptScope
{
public:
    InterruptScope()
    {
        // A request left from an earlier run in this process would otherwise stop this one at its
        // start.
        clear_interrupt();
        // No SA_RESTART here, unlike the handlers of a Child: a SIGINT has to break an open or
        // read that is waiting, such as one on a FIFO or a terminal, or the tool would sit there
        // until input came.
        struct sigaction action = {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    static void on_interrupt(int /*signal*/) { request_interrupt(); }

    // The action found at the start, put back by the destructor so that the caller's own handling
    // of SIGINT returns.
    struct sigaction previous_ = {};
};

std::string usage()
{
    std::string text = kUsage;
    const std::string mark = "MODULE_DEFAULT";
    const char *name = kStageDefaults.module_name;
    // The mark must stand in kUsage: replace() throws when find() returns npos. Only its first
    // occurrence is replaced.
    text.replace(text.find(mark), mark.size(), name != nullptr ? name : "none: MODULE= is needed");
    return text;
}

// Follows a plain run in its child: the step it goes into, for the parent to
// name if the run ends there, with the lines so far written before the
// stage is called.
class ChildObserver : public RunObserver
{
public:
    ChildObserver(Child &child, std::ostream &out) : child_(child), out_(out) { }
    // A trace written in place is passed on before each step, for its reader.
    void follow(Trace *trace) { trace_ = trace; }
    void entering(const std::string &where) override
    {
        // The order matters if the stage crashes in this step. The lines written so far, then the
        // trace, leave this process first, and only then is the new step named, so the parent has
        // the output of all the steps before the one it reports.
        out_.flush();
        if (trace_ != nullptr)
            trace_->flush();
        bool step = !where.empty() && where[0] >= '0' && where[0] <= '9';
        child_.entering(step ? "line " + escaped(where) : escaped(where));
    }
    // Nothing to do: the last place entered stays in the shared memory until the next one replaces
    // it.
    void returned(std::optional<int64_t> /*result*/) override { }

private:
    Child &child_;
    std::ostream &out_;
    // Not owned. run_plain sets it for as long as its own Trace lives and clears it before
    // returning.
    Trace *trace_ = nullptr;
};

// What a plain run drew, for its files to be put in place.
struct Drawn {
    bool graph = false;
    bool trace = false;
};

// Runs the script on the loaded row; writes the graph and the trace into
// their files, which are not put in place yet.
int run_plain(const Command &command, const Script &script, const std::vector<StageEntry> &row,
    OutputFile &dot, OutputFile &trace_file, ChildObserver *observer, std::ostream &out,
    std::ostream &err, Drawn &drawn)
{
    // A copy, because the observer and the trace set below are pointers that hold for this run
    // only, and the trace is a local of this function.
    Options options = command.options;
    options.observer = observer;
    std::optional<Trace> trace;
    if (!command.trace_path.empty()) {
        trace.emplace(trace_file, script.name);
        options.trace = &*trace;
        if (observer != nullptr && trace_file.in_place())
            observer->follow(&*trace);
    }
    // The graph is gathered in memory, so that `dot` is written to only when there is something to
    // draw.
    std::ostringstream graph;
    bool want_graph = !options.dot_path.empty();
    int status = run_script(row, script, options, out, err, want_graph ? &graph : nullptr);
    // A replay has the last word: it turns the status of the run into its own, with what it still
    // has to print.
    if (options.check != nullptr)
        status = options.check->finish(status, out);
    // An empty graph counts as not drawn, and commit_files then leaves the file on disk as it was.
    // The same goes for a trace in which no run began.
    drawn.graph = want_graph && graph.tellp() > 0;
    if (drawn.graph)
        dot.write(graph.str());
    drawn.trace = trace && trace->has_run();
    if (drawn.trace)
        trace->finish();
    // The trace goes with this frame; the observer follows the child further.
    if (observer != nullptr)
        observer->follow(nullptr);
    return status;
}

// A file is written only by a run that reached its steps; one refused, or
// whose stage would not start, leaves it as it was.
int commit_files(
    int status, const Drawn &drawn, OutputFile &dot, OutputFile &trace_file, std::ostream &err)
{
    std::string error;
    // Each file is tried even when the other one fails, and each failure gets its own message.
    for (const auto &[wanted, file] : {std::pair{drawn.graph, &dot}, {drawn.trace, &trace_file}}) {
        if (!wanted || file->commit(error))
            continue;
        err << "pavo-run: " << error << "\n";
        // An interrupted run keeps its status, 130, even if a file could not be put in place; for
        // the others that failure outweighs the result of the script.
        if (status != kExitInterrupted)
            status = kExitToolFailed;
    }
    return status;
}

// Bits of ChildPlace::flags. They carry a Drawn from the child to the parent, whose own copy of
// the variables the child cannot reach; a run that drew both sends 3.
constexpr uint32_t kDrewGraph = 1;
constexpr uint32_t kDrewTrace = 2;

// The run in a child process, so that whatever the stage does there (a
// crash, exit(), a hang until SIGINT) this one still says where the run
// ended, passes on every line so far and deals with the files.
int supervised_run(const Command &command, const Script &script, OutputFile &dot,
    OutputFile &trace_file, std::ostream &out, std::ostream &err)
{
    // -1 marks an end that was never made, so that the closing loops below can pass over it when a
    // later pipe or the fork fails.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // A trace written in place comes through here, to be ended whole however the run ends.
    int trace_pipe[2] = {-1, -1};
    bool relay = trace_file.in_place();
    Child child;
    std::string error;
    // Text still in the buffer would be copied by the fork and could be written twice, once by
    // each process.
    out.flush();
    Child::Side side = Child::Side::failed;
    if (!Child::make_pipe(out_pipe) || !Child::make_pipe(err_pipe)
        || (relay && !Child::make_pipe(trace_pipe)))
        error = reason(errno);
    else
        side = child.start(error);
    if (side == Child::Side::child) {
        // The stage's own writes to standard output and error go the same way.
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // With standard descriptors closed at the start, a pipe may itself have been given 0, 1 or
        // 2; the test keeps the loop from closing what dup2 has just set up, and skips a -1. The
        // write end of the trace pipe is not in the list, as the trace file is about to write into
        // it.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], trace_pipe[0]})
            if (fd > STDERR_FILENO)
                close(fd);
        if (relay)
            trace_file.write_into(trace_pipe[1]);
        // New streams on the redirected descriptors. The `out` and `err` of the caller belong to
        // the parent's side, and lines written there would not pass through the pipes.
        DescriptorBuffer out_buffer(STDOUT_FILENO);
        DescriptorBuffer err_buffer(STDERR_FILENO);
        std::ostream child_out(&out_buffer);
        std::ostream child_err(&err_buffer);
        // Messages leave at once, so none is lost in a buffer if the stage then crashes.
        child_err.setf(std::ios::unitbuf);
        ChildObserver observer(child, child_out);
        Drawn drawn;
        int status = kExitHeld;
        try {
            // Declared inside the try block so that the libraries are closed at its end, while the
            // observer and the streams still stand. A crash in a stage's destructors is then named
            // like one in a step.
            std::vector<std::unique_ptr<StageLibrary>> libraries;
            std::vector<StageEntry> row;
            // A negative status means that the row is loaded and the run can go on; anything else
            // is already the exit status, and no step is run.
            status = load_row(command.stages, libraries, row, child_err, &observer);
            if (status < 0)
                status = run_plain(
                    command, script, row, dot, trace_file, &observer, child_out, child_err, drawn);
            // The libraries are closed on the way out: their destructors run.
            observer.entering("dlclose of the stages");
        } catch (const std::bad_alloc &) {
            child_out.flush();
            child_err << "pavo-run: out of memory\n";
            status = kExitToolFailed;
        }
        child_out.flush();
        ChildPlace &place = child.place();
        // All that the parent reads from the shared place is filled in before finished() raises
        // the flag, since the parent trusts these fields only when it finds the flag set.
        place.flags = (drawn.graph ? kDrewGraph : 0) | (drawn.trace ? kDrewTrace : 0);
        place.values[0] = dot.write_error();
        place.values[1] = trace_file.write_error();
        // Returned, not _exit: the child ends as a run in one process would,
        // freeing all, so that a leak checker's verdict at its exit stands.
        child.finished(status);
        return status;
    }
    // The parent must not keep the write ends: as long as it held one, reading that pipe would
    // never come to an end of file. This also runs when the start failed, with -1 for pipes that
    // were not made.
    for (int fd : {out_pipe[1], err_pipe[1], trace_pipe[1]})
        if (fd >= 0)
            close(fd);
    if (side == Child::Side::failed) {
        for (int fd : {out_pipe[0], err_pipe[0], trace_pipe[0]})
            if (fd >= 0)
                close(fd);
        err << "pavo-run: cannot start the run: " << error << "\n";
        return kExitToolFailed;
    }
    // Makes a callback that writes to the given stream and flushes each piece, so output shows up
    // while the run goes on. The stream is held by reference and has to outlive watch().
    auto pass = [](std::ostream &to) {
        return [&to](std::string_view text) {
            to.write(text.data(), static_cast<std::streamsize>(text.size()));
            to.flush();
        };
    };
    TraceRelay trace_relay(trace_file);
    std::vector<Child::Input> inputs{{out_pipe[0], pass(out)}, {err_pipe[0], pass(err)}};
    if (relay)
        inputs.push_back({trace_pipe[0], [&](std::string_view text) { trace_relay.take(text); }});
    // The 0 turns the watchdog off: a plain run may take as long as it likes, and a hang is ended
    // by the user. A second SIGINT kills at once.
    Child::Ended ended = child.watch(inputs, 0, true);
    for (const Child::Input &input : inputs)
        close(input.fd);
    const ChildPlace &place = child.place();
    // Its work done, the child may still fail on its way out: a leak
    // checker's exit status, or a crash in what runs at exit.
    if (ended.finished && WIFEXITED(ended.wait_status) && WEXITSTATUS(ended.wait_status) != 0
        && WEXITSTATUS(ended.wait_status) != ended.status) {
        err << "pavo-run: the run's process ended with exit status "
            << WEXITSTATUS(ended.wait_status) << " after the run\n";
        // The exit status of the process wins. If the run gave 0 and a leak checker ends the
        // process with 23, the result is 23; had both been 1, nothing would be said. An exit
        // status of 0 leaves the result of the run alone.
        ended.status = WEXITSTATUS(ended.wait_status);
    }
    // A child that finished its work and was then ended by a signal does not pass here. It is
    // reported below as a stage that crashed, in the place it entered last, and its graph is not
    // put in place.
    if (ended.finished && !WIFSIGNALED(ended.wait_status)) {
        if (relay)
            trace_relay.finish();
        // The child wrote through its own copies of the two files, so its write errors come back
        // as numbers. An error that this process met itself, as when relaying the trace, came
        // first and is kept.
        for (const auto &[file, child_error] :
            {std::pair{&dot, place.values[0]}, {&trace_file, place.values[1]}})
            if (file->write_error() == 0)
                file->set_write_error(child_error);
        Drawn drawn{(place.flags & kDrewGraph) != 0, (place.flags & kDrewTrace) != 0};
        return commit_files(ended.status, drawn, dot, trace_file, err);
    }
    // Empty when the child ended before it named any place.
    std::string where = place.where[0] != '\0' ? place.where : "the run's start";
    std::string what = ended.interrupted
        ? "interrupted in " + where + ", which did not return"
        : "the stage " + Child::how(ended.wait_status) + " in " + where;
    // The reason goes into the trace as well, so that a trace written in place is closed properly
    // although its writer is gone.
    if (relay)
        trace_relay.end(what);
    // Told on both streams: in the output, after the last line of the run, and among the errors,
    // with the name of the script.
    out << "pavo-run: " << what << "\n";
    err << "pavo-run: " << script.name << ": " << what << "; the steps after it did not run\n";
    return ended.interrupted ? kExitInterrupted : kExitFailed;
}

int pavo_run(const std::vector<std::string> &args, int in, std::ostream &out, std::ostream &err,
    bool progress, bool supervised)
{
    Command command;
    std::string error;
    if (!parse_command(args, command, error)) {
        err << "pavo-run: " << error << "\n";
        return kExitBadInput;
    }
    // Before anything is loaded, so that help works without a stage, a script or a recording.
    if (command.help) {
        out << usage();
        return kExitHeld;
    }
    std::optional<Replay> replay;
    // At most one of the two is set here: parse_command refuses both together unless help was
    // asked for, and help has returned by now.
    const std::string &recording
        = command.replay.empty() ? command.print_recording : command.replay;
    if (!recording.empty()) {
        replay.emplace();
        if (!replay->load(recording, error)) {
            err << "pavo-run: " << error << "\n";
            return kExitBadInput;
        }
        // Needs the recording alone, so it returns before a library is looked for.
        if (!command.print_recording.empty()) {
            out << replay->text();
            return kExitHeld;
        }
    }
    // The sweep fails the heap too, which only the test build lets it; so
    // does a replay of a recording in which an allocation failed.
    if (command.stages.empty()) {
        bool heap = command.fault_sweep || (replay && replay->needs_heap());
        const char *library = heap ? kStageDefaults.sweep_library : kStageDefaults.library;
        if (library == nullptr || kStageDefaults.module_name == nullptr) {
            err << "pavo-run: no stage to load: this pavo-run was built for none; give --lib "
                   "MODULE=PATH\n";
            return kExitBadInput;
        }
        // From here on `command.stages` is never empty. The count that chooses the built-in
        // scenario and the front() used for a replay both rest on that.
        command.stages.push_back({library, kStageDefaults.module_name});
    }
    if (command.print_scenario) {
        std::string text = builtin_scenario(command.stages.size());
        if (text.empty()) {
            err << "pavo-run: " << kNoScenario << "\n";
            return kExitBadInput;
        }
        out << text;
        return kExitHeld;
    }
    command.options.progress = progress;

    // In place before the script is read, so that a SIGINT while waiting for standard input is
    // noticed. It stays until this function returns; a watched child puts its own handler over it
    // for a time and then restores it.
    InterruptScope interrupt;
    Script script;
    std::optional<struct stat> script_file;
    if (replay) {
        // The host gave init the recorded name.
        command.stages.front().module_name = replay->module_name();
        command.options.neighbour_names = replay->neighbour_names();
        if (!replay->script(script, error)) {
            err << error << "\n";
            return kExitBadInput;
        }
        // Points into this frame, where the replay lives until the run is over.
        command.options.check = &*replay;
    } else if (!load_script(command, in, script, script_file, error)) {
        err << error << "\n";
        // A read broken off by SIGINT looks like a read error, so the request is asked about
        // before the script is blamed.
        return interrupted() ? kExitInterrupted : kExitBadInput;
    }

    // One file by two paths, told before either is opened (a FIFO's open waits).
    struct stat dot_info = {};
    struct stat trace_info = {};
    if (!command.options.dot_path.empty() && !command.trace_path.empty()
        && stat(command.options.dot_path.c_str(), &dot_info) == 0
        && stat(command.trace_path.c_str(), &trace_info) == 0
        && dot_info.st_dev == trace_info.st_dev && dot_info.st_ino == trace_info.st_ino) {
        err << "pavo-run: --dot and --trace name the same file\n";
        return kExitBadInput;
    }
    OutputFile dot;
    OutputFile trace_file;
    for (const auto &[option, path, file] : {std::tuple{"--dot", &command.options.dot_path, &dot},
             std::tuple{"--trace", &command.trace_path, &trace_file}}) {
        if (path->empty())
            continue;
        // Opened before the run, so that a path that cannot be written is told as bad input at
        // once and not after a long run.
        if (!file->open(*path, error)) {
            err << "pavo-run: " << error << "\n";
            return kExitBadInput;
        }
        // Made only for a script read from something that could be looked at; the built-in
        // scenario and a replay leave `script_file` empty.
        if (script_file && file->is(*script_file)) {
            err << "pavo-run: " << option << " '" << escaped(*path)
                << "' is the script itself; the run would replace it\n";
            return kExitBadInput;
        }
    }
    // The comparison by stat works only when both paths already exist; this one asks the two
    // opened files.
    if (dot.same_target(trace_file)) {
        err << "pavo-run: --dot and --trace name the same file\n";
        return kExitBadInput;
    }

    // Neither output file is in use here, as parse_command refuses --dot and --trace beside a
    // sweep.
    if (command.fault_sweep)
        return fault_sweep(command.stages, script, out, err);
    // Returns in two processes: in the parent with the verdict, and in the child with the status
    // of its run, which travels up through the callers to that process's own exit.
    if (supervised)
        return supervised_run(command, script, dot, trace_file, out, err);
    // The same run without a child: a stage that crashes or exits here takes the tool with it.
    // `row` is declared after the libraries and so goes before they are closed.
    std::vector<std::unique_ptr<StageLibrary>> libraries;
    std::vector<StageEntry> row;
    int status = load_row(command.stages, libraries, row, err, nullptr);
    if (status >= 0)
        return status;
    Drawn drawn;
    status = run_plain(command, script, row, dot, trace_file, nullptr, out, err, drawn);
    return commit_files(status, drawn, dot, trace_file, err);
}

} // namespace

// Runs all of it in the calling process, on the streams it is given. A std::bad_alloc is not
// caught here and reaches the caller.
int pavo_run_main(const std::vector<std::string> &args, int in, std::ostream &out,
    std::ostream &err, bool progress)
{
    return pavo_run(args, in, out, err, progress, false);
}

// Runs the stages in a child, with buffers of its own on the two descriptors. The child of
// supervised_run comes back through here as well, with nothing left in `out`, which was flushed
// before the fork.
int pavo_run_on_descriptors(
    const std::vector<std::string> &args, int in, int out_fd, int err_fd, bool progress)
{
    DescriptorBuffer out_buffer(out_fd);
    DescriptorBuffer err_buffer(err_fd);
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    err.setf(std::ios::unitbuf);
    int status = kExitHeld;
    // Out of memory anywhere in the tool: one line, a status of its own, and
    // the stage already deinitialised on the way out.
    try {
        status = pavo_run(args, in, out, err, progress, true);
    } catch (const std::bad_alloc &) {
        // Flushed first, so that the lines of the run come before the message about its end.
        out.flush();
        err << "pavo-run: out of memory\n";
        status = kExitToolFailed;
    }
    // A buffered write can fail as late as this, so the errors are looked at only after the flush.
    out.flush();
    if (out_buffer.error() != 0)
        err << "pavo-run: cannot write standard output: " << reason(out_buffer.error()) << "\n";
    err.flush();
    // Output that was lost makes the result unusable, whatever the script gave, so the status
    // becomes that of a failed tool. An interrupt keeps its own. A failed standard error shows in
    // the status alone, having nowhere to be told.
    if ((out_buffer.error() != 0 || err_buffer.error() != 0) && status != kExitInterrupted)
        status = kExitToolFailed;
    return status;
}

} // namespace pavo_run
