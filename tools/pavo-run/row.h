// The row of stages pavo-run puts between its two neighbours: what each
// --lib names, how a script names a stage, the check that a script's stage
// references fit the row, and the built-in scenario for a row of any length.
//
// Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace pavo_run {

// A --lib value, [MODULE=]PATH: the library and the module name its init is
// given (the name this project's stage takes when MODULE is left out).
struct StageOption {
    std::string library;
    std::string module_name;
};

// False, with `error`, for an empty PATH or MODULE.
bool parse_stage_option(const std::string &value, StageOption &option, std::string &error);

// How the row names the stage at `place`: its module name while no other
// stage has it, its place from 1 otherwise.
std::string stage_label(const std::vector<std::string> &names, size_t place);

// The stage `ref` names in a row of stages with `names`: `current` for an
// empty ref, the Nth for N, or the stage labelled so.
std::optional<size_t> find_stage(
    const std::vector<std::string> &names, const std::string &ref, size_t current);

// Walks `script` as the runner will, against a row of stages with `names`:
// every stage it names is in the row, and no hook reaches a stage after its
// deinit. On failure `error` is "NAME:LINE: what is wrong".
bool check_row(const Script &script, const std::vector<std::string> &names, std::string &error);

// The road of one stream through `count` stages in a row; for one stage it
// is kBuiltinScenario.
std::string builtin_scenario(size_t count);

} // namespace pavo_run
