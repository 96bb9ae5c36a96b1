// The pipeline as a Graphviz graph (--dot), drawn from a run's record.
#pragma once

#include <ostream>

#include "steps.h"

namespace pavo_run {

// Modules, ports and links as they stood before deinit: live links solid,
// links made and undone during the run dotted.
void write_dot(std::ostream &dot, const RunRecord &record);

} // namespace pavo_run
