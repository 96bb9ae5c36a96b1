#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: short, readable call sequences in the
fuzzer's input encoding (see the header of stage_fuzzer.cpp)."""

import os
import sys

SINK, SOURCE = 0, 1
# Session numbers by index: 1, 2, 3, 0, 0x10001.
S1, S2, S3, S0, S_WIDE = range(5)
# Stream descriptions by slot: (identity, mode).
D11_0, D12_3, D11_5, D21_31, D22_32, D31_7, D01_1, D21_2 = range(8)
# Identities by index.
I11, I12, I21, I22, I31, I01, I13, I_NONE = range(8)
# Peers: the port's own neighbour, a stray port, upstream, downstream, null.
PROPER, STRAY, UP, DOWN, NULL = 0, 3, 4, 5, 6
# Event types by index: 1, 2, 2, 1, 3, 0; directions: 1, 0, 1, 2.
CTRL, MODULE, BAD_TYPE = 0, 1, 4
DOWNSTREAM, UPSTREAM, DIR2 = 0, 1, 3
# Sub-types by index: 1, 2, 6, 11, 0, 3, 67, 5.
ON, OFF, SUB6, SUB11, SUB0 = 0, 1, 2, 3, 4
NEIGHBOURS = {"up": 0, "down": 1, "stray": 2}


def start(s): return [0, s, 0]
def stop(s): return [1, s, 0]
def reserve(port, slot): return [2, port, slot]
def unreserve(port, ident): return [3, port, ident]
def link(port, ident, peer=PROPER): return [4, port | peer << 1, ident]
def unlink(port, ident, peer=PROPER): return [5, port | peer << 1, ident]


def event(port, typ, direction, sub, ident):
    return [6, port | typ << 1 | direction << 4, sub | ident << 3]


def stream_on(ident=I11): return event(SINK, CTRL, DOWNSTREAM, ON, ident)
def stream_off(ident=I11): return event(SINK, CTRL, DOWNSTREAM, OFF, ident)
def module_down(ident=I11, sub=SUB6): return event(SINK, MODULE, DOWNSTREAM, sub, ident)
def module_up(ident=I11, sub=SUB11): return event(SOURCE, MODULE, UPSTREAM, sub, ident)
def refuse(n, after): return [7, NEIGHBOURS[n] << 1, after << 1]
def accept(n): return [7, NEIGHBOURS[n] << 1, 1]
def set_mod(typ, value): return [8, value | 1, typ]
def query_mod(): return [8, 0, 0]
def get_port(direction_index): return [9, 0, direction_index]
def get_session(s): return [9, 1, s]
def get_stream(ident): return [9, 2, ident]
def cfg(node): return [10, node, 0]
# Failure points: the stage's heap, then the host's services, and a list
# removal that keeps its node.
ALLOC, MODULE_CREATE, PORT_CREATE, ADD_PORT, REMOVE_PORT, LIST_APPEND, SEND, KEEP_NODE = range(8)


def fault(point, skip=0, persistent=False): return [11, point | (8 if persistent else 0), skip]
def disarm(): return [11, 0xf0, 0]
def fail_alloc(): return fault(ALLOC)
def fail_append(): return fault(LIST_APPEND)
def logging(on): return [12, 1 if on else 0, 0]
def select(m): return [13, m, 0]
def init(): return [14, 0, 0]
def deinit(): return [14, 1, 0]


# Wrong names for init: null, empty, a prefix, the name with more behind it.
NULL_NAME, EMPTY_NAME, SHORT_NAME, LONG_NAME = range(4)


def init_named(name): return [14, 2, name]


# Calls with a null argument, in the fuzzer's numbering (fuzz_model::NullCall).
NULL_CALLS = 49


def null_call(k): return [15, k, 0]


# Records the next hook finds missing (fuzz_model::Missing).
(SINK_DATA, SOURCE_DATA, PRIV, SINK_PARENT, SOURCE_PARENT, SINK_DIRECTION,
 SOURCE_DIRECTION, SOURCE_PAIRED_ELSEWHERE, NULL_SESSION_NODE, NULL_STREAM_NODE) = range(1, 11)
MISSING = {"sink_data": SINK_DATA, "source_data": SOURCE_DATA, "priv": PRIV,
           "sink_parent": SINK_PARENT, "source_parent": SOURCE_PARENT,
           "sink_direction": SINK_DIRECTION, "source_direction": SOURCE_DIRECTION,
           "source_paired_elsewhere": SOURCE_PAIRED_ELSEWHERE,
           "null_session_node": NULL_SESSION_NODE, "null_stream_node": NULL_STREAM_NODE}


def missing(k): return [16, k, 0]


# The chain's owner sets a node's next by hand, past the chain's rules.
def cfg_next(node, nxt=None): return [17, node, 4 if nxt is None else nxt]


def road(slot=D11_0, ident=I11, session=S1):
    return [start(session), reserve(SINK, slot), link(SINK, ident), link(SOURCE, ident),
            stream_on(ident), module_down(ident), module_up(ident), stream_off(ident),
            unlink(SINK, ident), unlink(SOURCE, ident), unreserve(SINK, ident), stop(session)]


# The road torn down release first: the links keep the port until the last goes.
def road_release_first(slot=D11_0, ident=I11, session=S1):
    return [start(session), reserve(SINK, slot), link(SINK, ident), link(SOURCE, ident),
            stream_on(ident), module_down(ident), stream_off(ident), unreserve(SINK, ident),
            module_up(ident), unlink(SINK, ident), unlink(SOURCE, ident), stop(session)]


def paired(ident=I11, slot=D11_0, session=S1):
    return [start(session), reserve(SINK, slot), link(SINK, ident), link(SOURCE, ident)]


# Every hook and lookup once with the record missing before it.
def each_with_missing(k):
    hooks = [start(S2), stop(S2), reserve(SOURCE, D12_3), reserve(SINK, D11_5),
             unreserve(SINK, I13), link(SINK, I11), link(SOURCE, I11), unlink(SINK, I11),
             unlink(SOURCE, I11), stream_on(), module_down(), module_up(), stream_off(),
             event(SOURCE, CTRL, DOWNSTREAM, ON, I11), get_port(0), get_port(1),
             get_session(S1), get_stream(I11)]
    ops = paired()
    for hook in hooks:
        ops += [missing(k), hook]
    return ops


# Init of the second module failing at one point, then succeeding and torn down.
def init_failing(point, skip, persistent=False):
    return [select(1), fault(point, skip, persistent), init(), disarm(), init(),
            start(S1), deinit()]


SEEDS = {
    "road": road(),
    "road_two_modes": road(D12_3, I12),
    "road_session_zero": road(D01_1, I01, S0),
    "road_log_off": [logging(False)] + road(),
    "teardown_release_then_unlink": [start(S1), reserve(SINK, D11_0), link(SINK, I11),
                                     unreserve(SINK, I11), unlink(SINK, I11), stop(S1)],
    "teardown_unlink_then_release": [start(S1), reserve(SINK, D11_0), link(SINK, I11),
                                     unlink(SINK, I11), unreserve(SINK, I11),
                                     start(S2), reserve(SINK, D21_31)],
    "teardown_release_only": [start(S1), reserve(SINK, D11_0), unreserve(SINK, I11),
                              start(S2), reserve(SINK, D21_31), unreserve(SINK, I11)],
    "source_release_keeps_its_link": [start(S1), reserve(SOURCE, D11_0), link(SINK, I11),
                                     link(SOURCE, I11), unreserve(SOURCE, I11),
                                     unlink(SOURCE, I11), module_down()],
    "same_identity_both_ports": [start(S1), reserve(SINK, D11_0), reserve(SOURCE, D11_0),
                                 reserve(SOURCE, D11_5)],
    "bound_port_refuses_other_session": [start(S1), start(S2), reserve(SINK, D11_0),
                                         reserve(SINK, D21_31), reserve(SOURCE, D21_31)],
    "wrong_peers": [start(S1), reserve(SINK, D11_0), link(SINK, I11, STRAY),
                    link(SINK, I11), unlink(SINK, I11), link(SOURCE, I11, UP),
                    link(SOURCE, I11, DOWN), unlink(SOURCE, I11, STRAY), unlink(SOURCE, I11, UP),
                    link(SINK, I11, NULL), unlink(SINK, I11, NULL)],
    "link_twice_unlink_thrice": [link(SOURCE, I11), link(SOURCE, I11), unlink(SOURCE, I11),
                                 unlink(SOURCE, I11), unlink(SOURCE, I11)],
    "unlink_at_zero": [unlink(SINK, I11), link(SINK, I11), unlink(SINK, I11),
                          unlink(SINK, I11)],
    # Sessions one after another, each torn down its own way: unlink first,
    # release first, stopped with its stream reserved (and linked), after a link
    # that failed once; new numbers and the same again.
    "sessions_in_a_row": road() + road_release_first(D21_31, I21, S2) +
                         [start(S1), reserve(SINK, D11_0), stop(S1)] +
                         [start(S3), reserve(SOURCE, D31_7), missing(SINK_DATA), link(SOURCE, I31),
                          link(SOURCE, I31), stop(S3), unlink(SOURCE, I31)] +
                         road(D11_5) + road_release_first(),
    # Two streams of one session on one port: either torn down while the other
    # streams, then the other.
    "two_streams_one_port": [start(S1), reserve(SINK, D11_0), reserve(SINK, D12_3),
                             link(SINK, I11), link(SOURCE, I11), link(SINK, I12), link(SOURCE, I12),
                             stream_on(I11), stream_on(I12), unlink(SINK, I11),
                             unlink(SOURCE, I11), stream_off(I11), unreserve(SINK, I11),
                             module_down(I12), module_up(I12), reserve(SINK, D11_5),
                             unreserve(SINK, I12), module_up(I11), unlink(SINK, I12),
                             stream_off(I11), unlink(SOURCE, I12), unreserve(SINK, I11), stop(S1),
                             start(S2), reserve(SINK, D21_31)],
    "stream_off_first": [start(S1), reserve(SINK, D11_0), stream_off(), stream_on(),
                         stream_on()],
    "two_on_one_off": [start(S2), reserve(SINK, D21_31), reserve(SINK, D22_32),
                       link(SOURCE, I21), stream_on(I21), stream_on(I22), stream_off(I21)],
    "mode_32_adds_nothing": [start(S2), reserve(SINK, D22_32), stream_on(I22)],
    "neighbour_refuses": [start(S1), reserve(SINK, D11_0), link(SINK, I11), link(SOURCE, I11),
                          refuse("down", 1), stream_on(), stream_off(), module_down(),
                          accept("down"), stream_off(), refuse("up", 0), module_up()],
    "unpaired_events": [start(S1), reserve(SINK, D11_0), stream_on(), module_down(),
                        module_up(), stream_off()],
    "events_wrong_port_and_types": [start(S1), reserve(SINK, D11_0), link(SOURCE, I11),
                                    event(SOURCE, CTRL, DOWNSTREAM, ON, I11),
                                    event(SINK, MODULE, UPSTREAM, SUB6, I11),
                                    event(SOURCE, CTRL, UPSTREAM, ON, I11),
                                    event(SINK, BAD_TYPE, DOWNSTREAM, ON, I11),
                                    event(SINK, CTRL, DOWNSTREAM, SUB0, I11),
                                    event(SINK, MODULE, DIR2, SUB6, I11),
                                    event(SOURCE, MODULE, DIR2, SUB11, I11)],
    "events_unknown_session_and_stream": [start(S1), reserve(SINK, D11_0), stream_on(I12),
                                          stream_on(I_NONE), stream_on(I21), module_up(I13)],
    "session_restart": [start(S1), reserve(SINK, D11_0), stream_on(), stop(S1), start(S1),
                        stream_on(), reserve(SINK, D11_5), stop(S1), stop(S1)],
    "wide_session_number": [start(S_WIDE), start(S1), get_session(S_WIDE), stop(S_WIDE),
                            stop(S_WIDE)],
    "sessions_left_running": [start(S1), start(S2), start(S3), reserve(SINK, D11_0),
                              reserve(SOURCE, D21_31), reserve(SOURCE, D21_2)],
    "alloc_failure_on_start": [fail_alloc(), start(S1), start(S1), reserve(SINK, D11_0)],
    "append_failures": [fail_append(), start(S1), start(S1), fail_append(),
                        reserve(SINK, D11_0), reserve(SINK, D11_0), stream_on()],
    "unused_failures_stay_armed": [fail_append(), link(SINK, I11), stop(S1), start(S1)],
    "module_hooks": [set_mod(5, 9), query_mod(), set_mod(0, 1), query_mod()],
    "registry_lookups": [get_port(0), get_port(1), get_port(2), get_port(3), get_port(4),
                         start(S1), reserve(SINK, D12_3), get_session(S1), get_session(S2),
                         get_stream(I12), get_stream(I11)],
    "cfg_chain": [cfg(0), cfg(1), cfg(2), cfg(3)],
    "cfg_refusals": [cfg(0), cfg(0), cfg(4), cfg(6), cfg(1), cfg(0), cfg(7), cfg(2)],
    "cfg_bring_along": [cfg(1), cfg(2), cfg(7), cfg(3), cfg(1)],
    "release_unknown_stream": [start(S1), link(SINK, I11), unreserve(SINK, I13),
                               unreserve(SINK, I_NONE)],
    "null_arguments": [start(S1)] + [null_call(k) for k in range(NULL_CALLS)],
    "null_arguments_log_off": [logging(False)] + [null_call(k) for k in range(NULL_CALLS)],
    "null_arguments_no_module": [select(1)] + [null_call(k) for k in range(NULL_CALLS)],
    "init_wrong_names": [select(1)] + [init_named(n) for n in range(4)],
    "init_double_faults": [select(1), fault(ALLOC, 1), fault(REMOVE_PORT), init(), init(),
                           fault(ALLOC, 2), fault(REMOVE_PORT, 0, True), init(), disarm(),
                           init(), fault(REMOVE_PORT, 1), deinit()],
    "deinit_removals_refused": [select(1), init(), start(S1), reserve(SINK, D11_0),
                                fault(REMOVE_PORT), deinit(), init(), fault(REMOVE_PORT, 1),
                                deinit(), init(), start(S2), fault(REMOVE_PORT, 0, True),
                                deinit()],
    "two_modules": [select(1), init()] + road() + [select(0)] + paired() +
                   [stream_on(), select(1)] + paired() + [stream_on(), module_down(),
                   select(0), module_up(), select(1), deinit(), select(0), stream_off()],
    "two_modules_left_running": [select(1), init()] + paired() + [stream_on(), select(0)] +
                                paired(I21, D21_31, S2) + [stream_on(I21)],
    "send_fails": paired() + [fault(SEND), stream_on(), fault(SEND), module_down(),
                              fault(SEND), module_up(), fault(SEND), stream_off(),
                              fault(SEND), event(SINK, CTRL, DOWNSTREAM, SUB6, I11),
                              fault(SEND, 1, True), module_down(), module_down(),
                              module_up(), disarm(), stream_off()],
    "append_fails_for_good": [fault(LIST_APPEND, 0, True), start(S1), start(S2), disarm(),
                              start(S1), fault(LIST_APPEND, 1), reserve(SINK, D11_0),
                              reserve(SINK, D12_3), reserve(SINK, D12_3)],
    "alloc_fails_for_good": [fault(ALLOC, 1, True), start(S1), start(S2), start(S3), disarm(),
                             start(S3)],
    "faults_log_off": [logging(False), select(1), fault(ALLOC, 1), fault(REMOVE_PORT), init(),
                       init(), fault(REMOVE_PORT), deinit(), select(0), fault(ALLOC),
                       start(S1)] + paired() + [fault(SEND), stream_on()],
    "missing_at_source_link": [missing(SINK_DATA), link(SOURCE, I11), missing(SINK_DIRECTION),
                               link(SOURCE, I11), link(SOURCE, I11), missing(SINK_DATA),
                               unlink(SOURCE, I11), unlink(SOURCE, I11), link(SOURCE, I11),
                               missing(SINK_DIRECTION), unlink(SOURCE, I11)],
    "missing_then_nothing": [missing(PRIV), logging(True), start(S1), missing(PRIV),
                             missing(0), start(S2)],
    "missing_pairing_at_source_link": [link(SOURCE, I11), missing(SOURCE_PAIRED_ELSEWHERE),
                                       link(SOURCE, I11), missing(SOURCE_PAIRED_ELSEWHERE),
                                       unlink(SOURCE, I11)],
    "deinit_at_a_node_without_record": [select(1), init(), missing(NULL_SESSION_NODE), deinit(),
                                        init(), start(S1), reserve(SINK, D11_0), start(S2),
                                        missing(NULL_SESSION_NODE), deinit()],
    "deinit_without_record": [select(1), init(), start(S1), reserve(SINK, D11_0), start(S2),
                              missing(PRIV), deinit(), init()],
    "reserve_refusals": [reserve(SINK, D11_0), start(S2), reserve(SINK, D11_0),
                         reserve(SINK, D21_31), reserve(SINK, D21_2), reserve(SOURCE, D21_31)],
    "release_refusals": [unreserve(SINK, I11), start(S2), unreserve(SINK, I11),
                         unreserve(SINK, I21)],
    "keep_node_on_stop": [start(S1), reserve(SINK, D11_0), reserve(SINK, D12_3),
                          fault(KEEP_NODE), stop(S1), fault(KEEP_NODE, 1), stop(S1), start(S1),
                          reserve(SINK, D11_0), reserve(SINK, D12_3), fault(KEEP_NODE, 2),
                          stop(S1)],
    "keep_node_on_release": [start(S1), reserve(SINK, D11_0), fault(KEEP_NODE),
                             unreserve(SINK, I11), unreserve(SINK, I11), unreserve(SINK, I11)],
    "keep_node_for_good": [start(S1), reserve(SINK, D11_0), start(S2), fault(KEEP_NODE, 0, True),
                           stop(S1), unreserve(SINK, I11), stop(S2)],
    "keep_node_on_deinit": [select(1), init(), start(S1), start(S2), reserve(SINK, D21_31),
                            fault(KEEP_NODE), deinit(), init(), start(S1), start(S2),
                            fault(KEEP_NODE, 1), deinit(), init(), start(S1),
                            reserve(SINK, D11_0), reserve(SINK, D12_3), start(S2),
                            fault(KEEP_NODE, 2), deinit()],
    "null_nodes_on_empty_lists": [missing(NULL_SESSION_NODE), start(S1),
                                  missing(NULL_SESSION_NODE), stop(S2),
                                  missing(NULL_SESSION_NODE), stop(S1), missing(NULL_STREAM_NODE),
                                  start(S1), missing(NULL_STREAM_NODE), stream_on(),
                                  missing(NULL_STREAM_NODE), reserve(SINK, D11_0),
                                  missing(NULL_STREAM_NODE), stop(S1),
                                  missing(NULL_SESSION_NODE), get_session(S1)],
    "start_twice": [start(S1), start(S1), start(S2), start(S1), start(S2)],
    "stop_refusals": [stop(S1), start(S1), stop(S2), stop(S1), stop(S1)],
    "cfg_looped_by_hand": [cfg(0), cfg(1), cfg_next(1, 0), cfg(2), cfg(7), cfg(0),
                           cfg_next(0, 0), cfg(3), cfg(7), cfg(0), cfg(1), cfg(2),
                           cfg_next(2, 1), cfg(3), cfg_next(2), cfg(3)],
    "cfg_appended_node_loops_back": [cfg(0), cfg(1), cfg_next(2, 0), cfg(2), cfg_next(3, 3),
                                     cfg(3)],
    "lookups_empty_and_absent": [get_session(S1), start(S2), get_session(S1), get_stream(I21),
                                 get_stream(I22), get_port(2), get_port(3)],
}
for name, k in MISSING.items():
    SEEDS["missing_" + name] = each_with_missing(k)
for name, point, skip in [("heap_sink", ALLOC, 0), ("heap_source", ALLOC, 1),
                          ("heap_priv", ALLOC, 2), ("module_create", MODULE_CREATE, 0),
                          ("sink_create", PORT_CREATE, 0), ("source_create", PORT_CREATE, 1),
                          ("sink_add", ADD_PORT, 0), ("source_add", ADD_PORT, 1)]:
    SEEDS["init_fails_" + name] = init_failing(point, skip)
SEEDS["init_fails_for_good"] = init_failing(PORT_CREATE, 1, True)
# Every seed again with the log off: results and state must not change, and
# nothing may reach the log.
for name, ops in list(SEEDS.items()):
    if not name.endswith("log_off"):
        SEEDS[name + "_log_off"] = [logging(False)] + ops


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, ops in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(b for op in ops for b in op))
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
