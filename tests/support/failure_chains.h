// The chains of lines that a failure writes on its way out, innermost first,
// for the tests that meet the same failure in different places.
#pragma once

#include <string>
#include <vector>

#include "tests/support/stage_test.h"

namespace orlo_test {

// A port that could not be made, as port_template_create reports it.
inline std::vector<LogLine> port_create_failure(const std::string &innermost)
{
    return {{"port_template_create_port", innermost},
        {"port_template_create", "failed: port_template_create_port"},
        {"port_template_create", "failed: port_template_create"}};
}

// The same, seen through init.
inline std::vector<LogLine> init_port_failure(const std::string &innermost)
{
    std::vector<LogLine> lines = port_create_failure(innermost);
    lines.push_back({"module_template_init", "failed: port_template_create"});
    lines.push_back({"module_template_init", "failed"});
    return lines;
}

// Init without its template_priv: "failed" comes after the clean-up.
inline std::vector<LogLine> init_priv_failure()
{
    return {{"module_template_init", "failed: template_priv " + pointer_text(nullptr)},
        {"module_template_init", "failed"}};
}

// A session start the registry refused with `registry_line`.
inline std::vector<LogLine> start_failure(const std::string &registry_line)
{
    return {{"template_util_create_session_param", registry_line},
        {"module_template_start_session",
            "failed: template_util_create_session_param 0 " + pointer_text(nullptr)},
        {"module_template_start_session", "failed"}};
}

// A session stop the registry refused with `registry_line`.
inline std::vector<LogLine> stop_failure(const std::string &registry_line)
{
    return {{"template_util_remove_session_param", registry_line},
        {"module_template_stop_session", "failed: template_util_remove_session_param"}};
}

} // namespace orlo_test
