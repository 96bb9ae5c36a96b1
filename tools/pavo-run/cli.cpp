/*
 * Turns a command line into one run of the stage and an exit status. Arguments are parsed first,
 * then the script text is found and parsed, the graph file is opened and the library loaded, and
 * only then does run_script get the library's table. A problem at any of these steps ends the run
 * with a message on the error stream, so bad input is reported before the stage does any work.
 * Helpers return false and fill an error string; pavo_run_main alone prints and picks the status.
 */
#include "cli.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "pipeline.h"
#include "runner.h"
#include "script.h"

#ifndef ORLO_STAGE_LIBRARY
// Applies when the build does not define the path itself.
#define ORLO_STAGE_LIBRARY "liborlo_isp_template.so"
#endif

namespace pavo_run {

namespace {

constexpr const char *kUsage
    = "usage: pavo-run [--lib PATH] [--log] [--dot FILE] [--frames N] [SCRIPT | -]\n"
      "       pavo-run --print-scenario\n"
      "\n"
      "Runs the stage in a pipeline (upstream neighbour, stage, downstream neighbour)\n"
      "on the stand-in host: the built-in road of one stream, or SCRIPT (- reads\n"
      "standard input). Exit status: 0 every expectation held, 1 one failed, 2 bad\n"
      "input (script, option, library).\n"
      "\n"
      "  --lib PATH       the stage library to load (default: the one the build made)\n"
      "  --log            show the stage's log lines under the step that wrote them\n"
      "  --dot FILE       write the pipeline as a Graphviz graph after the run\n"
      "  --frames N       stream N module events after each stream on, and time them\n"
      "  --print-scenario print the built-in scenario and exit\n";

// Starts with the values that hold when an option is absent, so parsing only overwrites what the
// command line names.
struct Command {
    Options options;
    std::string library = default_library();
    std::string script; // empty: the built-in one
    bool print_scenario = false;
    bool help = false;
};

// Takes "--name VALUE" or "--name=VALUE".
bool option_value(const std::vector<std::string> &args, size_t &i, const std::string &name,
    std::string &value, bool &matched, std::string &error)
{
    // There are three outcomes: false means the option was there without a value, true with
    // matched set means the value was taken, and true without matched means the caller should try
    // the next option.
    const std::string &arg = args[i];
    matched = false;
    if (arg == name) {
        matched = true;
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        // Moves the caller's index too, so the value is not read again as an argument. Whatever
        // follows is taken, even if it begins with a dash.
        value = args[++i];
        return true;
    }
    // The equals sign is part of the prefix, so a longer option name is not mistaken for this one.
    // For "--frames=10" the value starts at position 9 and is "10"; for "--frames=" it is empty,
    // which is left to the caller to judge.
    if (arg.rfind(name + "=", 0) == 0) {
        matched = true;
        value = arg.substr(name.size() + 1);
        return true;
    }
    return true;
}

// Stops at the first error. A repeated option overwrites the earlier value, while a second script
// is refused.
bool parse_command(const std::vector<std::string> &args, Command &command, std::string &error)
{
    bool have_script = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        bool matched = false;
        std::string value;
        if (!option_value(args, i, "--lib", command.library, matched, error))
            return false;
        if (matched)
            continue;
        if (!option_value(args, i, "--dot", command.options.dot_path, matched, error))
            return false;
        if (matched) {
            // An empty path elsewhere means that no graph was asked for, so "--dot=" would
            // otherwise be ignored without a word.
            if (command.options.dot_path.empty()) {
                error = "--dot needs a file name";
                return false;
            }
            continue;
        }
        if (!option_value(args, i, "--frames", value, matched, error))
            return false;
        if (matched) {
            if (!parse_u32(value, command.options.frames) || command.options.frames == 0) {
                error = "--frames needs a count from 1 to 4294967295, not '" + value + "'";
                return false;
            }
            continue;
        }
        if (arg == "--log") {
            command.options.log = true;
        } else if (arg == "--print-scenario") {
            command.print_scenario = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad option later on the line is still reported
            // instead of the help.
            command.help = true;
        } else if (arg != "-" && !arg.empty() && arg[0] == '-') {
            // A lone "-" does not get here, as it names standard input, and an empty argument
            // falls through to the script branch for a message of its own.
            error = "unknown option '" + arg + "' (see --help)";
            return false;
        } else {
            if (have_script) {
                error = "one script at a time ('" + command.script + "' and '" + arg + "')";
                return false;
            }
            // An empty name stands for the built-in scenario in Command, so accepting one would
            // run that instead of what was asked for.
            if (arg.empty()) {
                error = "empty script name";
                return false;
            }
            have_script = true;
            command.script = arg;
        }
    }
    return true;
}

bool read_script(const std::string &path, std::istream &in, std::string &text, std::string &error)
{
    std::ostringstream buffer;
    if (path == "-") {
        // Empty input sets the fail bit on the buffer, but str() still gives an empty string, so
        // it counts as a script that was read.
        buffer << in.rdbuf();
        text = buffer.str();
        return true;
    }
    // A directory opens as a stream that reads as empty.
    std::error_code ignored;
    std::ifstream file(path, std::ios::binary);
    // The overload with an error code does not throw; if the query itself fails it answers false
    // and the opened file is read.
    if (!file || std::filesystem::is_directory(path, ignored)) {
        error = "cannot read script '" + path + "'";
        return false;
    }
    buffer << file.rdbuf();
    if (file.bad()) {
        error = "cannot read script '" + path + "'";
        return false;
    }
    text = buffer.str();
    return true;
}

} // namespace

const char *default_library()
{
    return ORLO_STAGE_LIBRARY;
}

int pavo_run_main(
    const std::vector<std::string> &args, std::istream &in, std::ostream &out, std::ostream &err)
{
    Command command;
    std::string error;
    if (!parse_command(args, command, error)) {
        err << "pavo-run: " << error << "\n";
        return kExitBadInput;
    }
    // Help wins over --print-scenario when both are given, and neither needs a readable script or
    // a library.
    if (command.help) {
        out << kUsage;
        return kExitHeld;
    }
    if (command.print_scenario) {
        out << kBuiltinScenario;
        return kExitHeld;
    }

    std::string text = kBuiltinScenario;
    std::string name = "<built-in>";
    if (!command.script.empty()) {
        // This name goes to the parser in place of the bare "-".
        name = command.script == "-" ? "<stdin>" : command.script;
        if (!read_script(command.script, in, text, error)) {
            err << "pavo-run: " << error << "\n";
            return kExitBadInput;
        }
    }
    Script script;
    if (!parse_script(text, name, script, error)) {
        err << error << "\n";
        return kExitBadInput;
    }

    std::ofstream dot;
    if (!command.options.dot_path.empty()) {
        // Opened before the library is loaded, so an unwritable path is reported before anything
        // runs. An existing file is emptied here, even if loading the library then fails.
        dot.open(command.options.dot_path, std::ios::trunc);
        if (!dot) {
            err << "pavo-run: cannot write '" << command.options.dot_path << "'\n";
            return kExitBadInput;
        }
    }

    // As the host does: load, find the one entry point, go through its table.
    StageLibrary library;
    StageLibrary::Opened opened = library.open(command.library, error);
    if (opened != StageLibrary::Opened::ok) {
        err << "pavo-run: " << error << "\n";
        // A library that opened without yielding its table counts as a failed expectation, status
        // 1; other loading problems are bad input, status 2.
        return opened == StageLibrary::Opened::no_table ? kExitFailed : kExitBadInput;
    }
    const template_entry_table *table = library.table();

    int status
        = run_script(table, script, command.options, out, err, dot.is_open() ? &dot : nullptr);
    if (dot.is_open()) {
        // Closing flushes what is still buffered, so a full disk may show up only here. The status
        // then becomes 2, whatever the run itself returned.
        dot.close();
        if (!dot) {
            err << "pavo-run: cannot write '" << command.options.dot_path << "'\n";
            status = kExitBadInput;
        }
    }
    return status;
}

} // namespace pavo_run
