// The row of stages pavo-run puts between its two neighbours: what each
// --lib names, how a script names a stage, the check that a script's stage
// references fit the row, and the built-in scenario for a row of any length.
//
// Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fields.h"
#include "script.h"

namespace pavo_run {

// Most stages a row takes. Each hook step reads every stage's records to
// tell what it changed, cheaply for a stage it left alone, so a run's time
// grows with steps times stages; far beyond any pipeline, a row would only
// make a run slow.
constexpr size_t kMaxStages = 1024;

// A --lib value, [MODULE=]PATH: the library and the module name its init is
// given (the name this project's stage takes when MODULE is left out).
struct StageOption {
    std::string library;
    std::string module_name;
};

// False, with `error`, for an empty PATH or MODULE.
bool parse_stage_option(const std::string &value, StageOption &option, std::string &error);

// How a script names the stages of a row: by place from 1, or by module
// name while no other stage of the row has it. Built once, each look-up in
// constant time however long the row. Plain value.
class RowNames
{
public:
    explicit RowNames(const std::vector<std::string> &names);

    size_t size() const { return labels_.size(); }
    // The stage at `place`: its module name while no other stage has it, its
    // place from 1 otherwise.
    const std::string &label(size_t place) const { return labels_[place]; }
    // The stage `ref` names: `current` for an empty ref, the Nth for N, or
    // the stage labelled so.
    std::optional<size_t> find(const std::string &ref, size_t current) const;
    // Why `ref` names no stage of the row.
    std::string no_stage(const std::string &ref) const;

private:
    std::vector<std::string> labels_;
    std::unordered_map<std::string, size_t> by_label_;
    std::unordered_map<std::string, size_t> name_count_;
};

// Walks `script` as the runner will, against the row: every stage it names
// is in the row, links go down the row, no step or expectation names a
// stage after its deinit, and each field of a stage's own that an
// expectation names is one of that stage's. `fields` holds each stage's
// names, null for a stage whose fields are not known (no inspector); empty,
// none is checked. On failure `error` is "NAME:LINE: what is wrong".
bool check_row(const Script &script, const RowNames &row, std::string &error,
    const std::vector<const FieldNames *> &fields = {});

// The road of one stream through `count` stages in a row; for one stage it
// is kBuiltinScenario, the stage's own, and empty for a pavo-run built for
// no stage.
std::string builtin_scenario(size_t count);

} // namespace pavo_run
