#include "script.h"

namespace pavo_run {

// Kept in step with examples/road_of_one_stream.pavo, which a test compares.
const char *const kBuiltinScenario
    = R"(# The road of one stream: session 1, its stream 1 (identity 0x00010001,
# session in the upper half), streaming mode 2.
start_session 1
expect result 1
expect sessions 1
expect session 1 count 0 state 0 mask 0
reserve sink identity 0x00010001 mode 2
expect result 1
expect port sink bound 1 ref_count 0 peer none
# The stream is the session's, whichever port holds it: not twice.
reserve source identity 0x00010001 mode 2
expect result 0
expect log port_template_check_caps_reserve "failed: template_util_append_stream_info"
expect port source bound none
link sink upstream identity 0x00010001
expect result 1
expect port sink peer upstream ref_count 1 paired none
link source downstream identity 0x00010001
expect result 1
expect port source peer downstream ref_count 1 paired sink
expect port sink paired source
event downstream ctrl stream_on at sink identity 0x00010001
expect result 1
expect session 1 count 1 state 2 mask 0x4
expect downstream received 1 ctrl stream_on
expect upstream received 0
event downstream module 6 at sink identity 0x00010001 count 300
expect result 1
expect downstream received 300 module 6
expect upstream received 0
event upstream module 11 at source identity 0x00010001 count 300
expect result 1
expect upstream received 300 module 11
expect downstream received 301
event downstream ctrl stream_off at sink identity 0x00010001
expect result 1
expect session 1 count 0 state 0 mask 0
expect downstream received 1 ctrl stream_off
expect no log
unlink sink upstream identity 0x00010001
expect port sink peer none ref_count 0
unlink source downstream identity 0x00010001
expect port source peer none ref_count 0 paired none
expect port sink paired none
# Unlinked before its release, the sink port is free once the release took
# its session's last stream.
unreserve sink identity 0x00010001
expect result 1
expect port sink ref_count 0 bound none peer none
stop_session 1
expect result 1
expect session 1 absent
expect sessions 0
deinit
expect no log
)";

} // namespace pavo_run
