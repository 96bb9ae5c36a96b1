// The fields of a stage's own that its inspector describes
// (pavo_run_inspect_fields): their names, checked once when the inspector is
// loaded, and their values as the snapshots keep them.
//
// Plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pavo_run_records.h"

namespace pavo_run {

// A session's or a port's values, in the order of their names; the rest 0.
using FieldValues = std::array<int64_t, PAVO_RUN_FIELDS_MAX>;

struct FieldNames {
    std::vector<std::string> session;
    std::vector<std::string> port;
};

// Takes the names `fields` describes into `names`; false with `error` (what
// is wrong, for "'INSPECTOR' ...") when pavo-run cannot show or a script
// cannot name them, or a function it needs is missing.
bool take_fields(const pavo_run_fields &fields, FieldNames &names, std::string &error);

// Where `name` stands in `names`.
std::optional<size_t> field_index(const std::vector<std::string> &names, const std::string &name);

// True for a word a stage may name a field of its own: letters, digits and
// '_', starting with a letter, at most PAVO_RUN_FIELD_NAME_MAX long.
bool is_field_name(const std::string &name);

// True for a name pavo-run uses itself for a session or a port.
bool own_session_word(const std::string &name);
bool own_port_word(const std::string &name);

// "count, state, mask, or the stage's own: frames, drops" for a message;
// `builtin` is pavo-run's own list.
std::string field_choices(const char *builtin, const std::vector<std::string> &names);

} // namespace pavo_run
