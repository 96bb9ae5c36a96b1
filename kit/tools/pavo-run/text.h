// Text that comes from outside (a script, a path, a name the stage gives)
// as each of pavo-run's outputs takes it: a terminal, a Graphviz file, JSON.
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace pavo_run {

// `text` with every byte outside printable ASCII as \xNN, so that it cannot
// garble a terminal.
std::string escaped(std::string_view text);

// `text` as a quoted Graphviz string: escaped, then its quotes and
// backslashes escaped again, so that a label shows what it was given and
// ends where it should.
std::string dot_string(std::string_view text);

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

} // namespace pavo_run
