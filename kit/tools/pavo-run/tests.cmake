# pavo-run as a person runs it: the built-in scenario once with every
# output, every other example, and bad input, each checked by its exit
# status. Labelled pavo_run: the CI step scripts/ci/20-pavo-run.sh runs them.

set(pavo_run_check ${CMAKE_CURRENT_SOURCE_DIR}/check_exit.cmake)
set(pavo_run_scripts ${PROJECT_SOURCE_DIR}/tests/tools/scripts)

function(pavo_run_test name status)
  cmake_parse_arguments(arg "" "STDERR;STDOUT;INPUT" "ARGS" ${ARGN})
  set(defs -DEXPECT_STATUS=${status})
  if(DEFINED arg_STDERR)
    list(APPEND defs "-DEXPECT_STDERR=${arg_STDERR}")
  endif()
  if(DEFINED arg_STDOUT)
    list(APPEND defs "-DEXPECT_STDOUT=${arg_STDOUT}")
  endif()
  if(DEFINED arg_INPUT)
    list(APPEND defs "-DINPUT=${arg_INPUT}")
  endif()
  # A cross build runs the tool under its emulator, as CTest does with tests.
  set(command $<TARGET_FILE:pavo-run> ${arg_ARGS})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(PREPEND command ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  string(REPLACE ";" "|" command "${command}")
  add_test(NAME pavo_run.${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" ${defs} -P ${pavo_run_check})
  set_tests_properties(pavo_run.${name} PROPERTIES TIMEOUT 60 LABELS pavo_run)
endfunction()

pavo_run_test(builtin_log_frames_dot 0
  ARGS --log --frames 10000 --dot ${CMAKE_CURRENT_BINARY_DIR}/road.dot)

file(GLOB pavo_run_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.pavo)
foreach(example ${pavo_run_examples})
  get_filename_component(stem ${example} NAME_WE)
  # The built-in scenario, which a test keeps byte for byte equal to it.
  if(NOT stem STREQUAL "road_of_one_stream")
    pavo_run_test(example.${stem} 0 ARGS ${example})
  endif()
endforeach()

pavo_run_test(stdin 0 ARGS - INPUT ${pavo_run_scripts}/stdin.pavo)
pavo_run_test(bad_step 2 ARGS ${pavo_run_scripts}/unknown_step.pavo
  STDERR "unknown_step.pavo:4: 'start_sesion': unknown step")
pavo_run_test(failed_expectation 1 ARGS ${pavo_run_scripts}/failed_expectation.pavo
  STDERR "failed_expectation.pavo:3: .*expected count 1, found count 0")
pavo_run_test(unreadable_script 2 ARGS ${pavo_run_scripts}/no_such_script.pavo
  STDERR "cannot read script '.*no_such_script.pavo': No such file or directory")
pavo_run_test(unknown_option 2 ARGS --fast STDERR "unknown option '--fast'")
pavo_run_test(library_missing 2 ARGS --lib ${CMAKE_CURRENT_BINARY_DIR}/no_such_library.so
  STDERR "cannot load")
pavo_run_test(library_without_entry 2 ARGS --lib $<TARGET_FILE:orlo_dbg>
  STDERR "has no module_open")

# A row of two stages, the same library twice.
pavo_run_test(builtin_row 0 ARGS --lib $<TARGET_FILE:orlo_isp_template>
  --lib $<TARGET_FILE:orlo_isp_template> --frames 1000 --dot ${CMAKE_CURRENT_BINARY_DIR}/row.dot)

# The fault sweep: the built-in scenario on the test build, a row of two
# stages, and the options it refuses.
pavo_run_test(fault_sweep 0 ARGS --fault-sweep)
pavo_run_test(fault_sweep_row 0 ARGS --fault-sweep --lib $<TARGET_FILE:orlo_isp_template_testing>
  --lib $<TARGET_FILE:orlo_isp_template_testing>)
pavo_run_test(fault_sweep_log 2 ARGS --fault-sweep --log STDERR "takes no --log")
# A stage that leaves its module behind, unreported, when the host refuses a port.
pavo_run_test(fault_sweep_unsound 1 ARGS --fault-sweep --lib $<TARGET_FILE:pavo_run_stub_leaky>
  STDOUT "pavo_port_create #0 +once +init +0 +- +1 module +UNSOUND: left 1 module. no line from the failing step.* 4 unsound")
# A script the plain run refuses, the sweep refuses alike; a run that crashes
# ends the sweep with the rows so far and that run's (a sanitizer that takes
# the fault makes it SIGABRT or an exit status).
pavo_run_test(fault_sweep_refused_script 2 ARGS --fault-sweep ${pavo_run_scripts}/stage_not_in_row.pavo
  STDERR "stage_not_in_row.pavo:3: 'stage': no stage '2' in the row")
pavo_run_test(fault_sweep_crash 1 ARGS --fault-sweep --lib $<TARGET_FILE:pavo_run_stub_crashy>
  STDOUT "pavo_module_create #0 +for good .*\npavo_port_create #0 +once +init +- +- +\\? +CRASHED \\([^)]+\\) in init\nfault sweep: <built-in>: crashed in the run pavo_port_create #0 once, the sweep stopped there: 3 failure points, 6 runs, 3 unsound\n"
  STDERR "pavo-run: fault sweep: crashed in the run pavo_port_create #0 once, in init")

# --trace: the file parses, every call of a script is there in order with its
# result, and the cap holds, the rest counted.
function(pavo_run_trace_test name)
  cmake_parse_arguments(arg "" "EVENTS;NOT_WRITTEN" "ARGS;CALLS" ${ARGN})
  set(trace ${CMAKE_CURRENT_BINARY_DIR}/${name}.json)
  set(command $<TARGET_FILE:pavo-run> --trace ${trace} ${arg_ARGS})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(PREPEND command ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  string(REPLACE ";" "|" command "${command}")
  set(defs "-DCOMMAND=${command}" "-DTRACE=${trace}")
  if(DEFINED arg_CALLS)
    string(REPLACE ";" "|" calls "${arg_CALLS}")
    list(APPEND defs "-DCALLS=${calls}")
  endif()
  if(DEFINED arg_EVENTS)
    list(APPEND defs "-DEVENTS=${arg_EVENTS}" "-DNOT_WRITTEN=${arg_NOT_WRITTEN}")
  endif()
  add_test(NAME pavo_run.${name}
    COMMAND ${CMAKE_COMMAND} ${defs} -P ${CMAKE_CURRENT_SOURCE_DIR}/check_trace.cmake)
  set_tests_properties(pavo_run.${name} PROPERTIES TIMEOUT 60 LABELS pavo_run)
endfunction()

pavo_run_trace_test(trace_steps ARGS ${pavo_run_scripts}/trace_steps.pavo CALLS
  entry:init:template_40:-:1
  hook:start_session:template_40:2:1
  hook:check_caps_reserve:template_40.sink:3:1
  hook:check_caps_reserve:template_40.source:4:0
  hook:ext_link:template_40.sink:5:1
  hook:ext_link:template_40.source:6:1
  delivery:event_func:downstream.sink:7:1
  hook:event_func:template_40.sink:7:1
  delivery:event_func:upstream.source:8:1
  hook:event_func:template_40.source:8:1
  delivery:event_func:upstream.source:8:1
  hook:event_func:template_40.source:8:1
  hook:set_mod:template_40:9:-
  hook:query_mod:template_40:10:1
  hook:un_link:template_40.source:11:-
  hook:check_caps_unreserve:template_40.sink:12:1
  hook:stop_session:template_40:13:1
  entry:deinit:template_40:14:-)
# 150000 calls, the init and the deinit at the end.
pavo_run_trace_test(trace_cap ARGS ${pavo_run_scripts}/trace_cap.pavo
  EVENTS 100000 NOT_WRITTEN 50002)
# A deinit while another stage still links to the stage is refused and the
# stage stays, so the event after it still has somewhere to go.
pavo_run_test(deinit_while_linked 1 ARGS --lib $<TARGET_FILE:orlo_isp_template>
  --lib $<TARGET_FILE:orlo_isp_template> ${pavo_run_scripts}/deinit_while_linked.pavo
  STDERR "deinit_while_linked.pavo:12: deinit: deinit refused, the stage stays: 1.source still links to 2.sink; undo it first: 'stage 1', then 'unlink source 2.sink identity ID'"
  STDOUT "16  expect downstream received 1 +ok")

# A stage of another making: its private records are not read as this
# template's, and the run says that it cannot show them.
pavo_run_test(foreign_stage 1 ARGS --lib $<TARGET_FILE:pavo_run_stub_foreign>
  ${pavo_run_scripts}/foreign_stage.pavo
  STDERR "foreign_stage.pavo:4: expect sessions 0: cannot check it: the stage is not built from this template"
  STDOUT "3  expect port sink peer none +ok.*sessions .*\n  cannot show them: the stage is not built from this template")
