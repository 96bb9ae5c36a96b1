// What pavo-run prints: one line a step with what it changed, and the summary
// tables of the pipeline as it stood before deinit. Pure functions of
// snapshots; no state of their own.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pipeline.h"
#include "script.h"

namespace pavo_run {

// Why a stage's sessions, bindings, counts and pairing are not shown.
extern const char *const kNoRecords;

std::string hex(uint32_t value);
std::string join(const std::vector<std::string> &parts, const char *separator);
// "1 expectation", "2 expectations".
std::string counted(uint64_t count, const char *noun);

// A port's binding as steps and expectations name it: none, or the session.
std::string binding_text(int32_t is_reserved, uint32_t session_id);

// The sessions, ports and neighbours that differ between the two snapshots.
std::string describe_changes(const Snapshot &before, const Snapshot &after);

// Where the result column of `script` starts: after its longest step, up to
// a limit beyond which a step gets a line of its own.
size_t step_column(const Script &script);

// "LINE  STEP  VERDICT  DETAIL", the step padded to `column`.
void print_step_line(std::ostream &out, const Step &step, size_t column, const std::string &verdict,
    const std::string &detail);

// The tables of sessions and ports in `live`, and of the neighbours' counts.
void print_summary(std::ostream &out, const Snapshot &live, const Pipeline &pipeline);

} // namespace pavo_run
