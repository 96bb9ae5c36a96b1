# The stage's pavo-run as a person runs it: the built-in scenario once with
# every output, every other example, a row and the fault sweep, each checked
# by its exit status. Labelled pavo_run: the CI step scripts/ci/20-pavo-run.sh
# runs them. The kit's own tests cover bad input and broken stages.

function(pavo_run_test name status)
  pavo_kit_run_test(${name} ${status} PROGRAM pavo-run ${ARGN})
endfunction()

# The kit's misbehaving stub stages, under this pavo-run.
pavo_kit_hostile_test(PROGRAM pavo-run)

pavo_run_test(builtin_log_frames_dot 0
  ARGS --log --frames 10000 --dot ${CMAKE_CURRENT_BINARY_DIR}/road.dot)

file(GLOB pavo_run_examples CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.pavo)
foreach(example ${pavo_run_examples})
  get_filename_component(stem ${example} NAME_WE)
  # The built-in scenario itself.
  if(NOT stem STREQUAL "road_of_one_stream")
    pavo_run_test(example.${stem} 0 ARGS ${example})
  endif()
endforeach()

pavo_run_test(failed_expectation 1 ARGS ${CMAKE_CURRENT_LIST_DIR}/scripts/failed_expectation.pavo
  STDERR "failed_expectation.pavo:3: .*expected count 1, found count 0")
pavo_run_test(library_without_entry 2 ARGS --lib $<TARGET_FILE:PavoKit::orlo_dbg>
  STDERR "has no module_open")

# Each host service and the heap failing where the script says, with the
# stage's lines for it; the heap fails only in the test build.
pavo_run_test(host_failures 0 ARGS --lib $<TARGET_FILE:orlo_isp_template_testing>
  ${CMAKE_CURRENT_LIST_DIR}/scripts/host_failures.pavo)
pavo_run_test(host_failures_plain_build 2 ARGS ${CMAKE_CURRENT_LIST_DIR}/scripts/host_failures.pavo
  STDERR "host_failures.pavo:3: 'fail heap once': no stage of the row lets its heap allocations fail; only a test build does")

# A row of two stages, the same library twice.
pavo_run_test(builtin_row 0 ARGS --lib $<TARGET_FILE:orlo_isp_template>
  --lib $<TARGET_FILE:orlo_isp_template> --frames 1000 --dot ${CMAKE_CURRENT_BINARY_DIR}/row.dot)

# The fault sweep: the built-in scenario on the test build, a row of two
# stages, and the options it refuses.
pavo_run_test(fault_sweep 0 ARGS --fault-sweep)
pavo_run_test(fault_sweep_row 0 ARGS --fault-sweep --lib $<TARGET_FILE:orlo_isp_template_testing>
  --lib $<TARGET_FILE:orlo_isp_template_testing>)
pavo_run_test(fault_sweep_log 2 ARGS --fault-sweep --log STDERR "takes no --log")
# A script the plain run refuses, the sweep refuses alike; a run that crashes
# ends the sweep with the rows so far and that run's.
pavo_run_test(fault_sweep_refused_script 2 ARGS --fault-sweep
  ${CMAKE_CURRENT_LIST_DIR}/scripts/stage_not_in_row.pavo
  STDERR "stage_not_in_row.pavo:3: 'stage': no stage '2' in the row")
pavo_run_test(fault_sweep_crash 1 CRASHES ARGS --fault-sweep --lib $<TARGET_FILE:PavoKit::pavo_run_stub_crashy>
  STDOUT "pavo_module_create #0 +for good .*\npavo_port_create #0 +once +init +- +- +\\? +CRASHED \\([^)]+\\) in init\nfault sweep: <built-in>: crashed in the run pavo_port_create #0 once, the sweep stopped there: 3 failure points, 6 runs, 3 unsound\n"
  STDERR "pavo-run: fault sweep: crashed in the run pavo_port_create #0 once, in init")

# A deinit while another stage still links to the stage is refused and the
# stage stays, so the event after it still has somewhere to go.
pavo_run_test(deinit_while_linked 1 ARGS --lib $<TARGET_FILE:orlo_isp_template>
  --lib $<TARGET_FILE:orlo_isp_template> ${CMAKE_CURRENT_LIST_DIR}/scripts/deinit_while_linked.pavo
  STDERR "deinit_while_linked.pavo:12: deinit: deinit refused, the stage stays: 1.source still links to 2.sink; undo it first: 'stage 1', then 'unlink source 2.sink identity ID'"
  STDOUT "16  expect downstream received 1 +ok")
# A stage of another making, without an inspector: its private records are
# not read, and the run says that it cannot show them.
pavo_run_test(foreign_stage 1 ARGS --lib $<TARGET_FILE:PavoKit::pavo_run_stub_foreign>
  ${CMAKE_CURRENT_LIST_DIR}/scripts/foreign_stage.pavo
  STDERR "foreign_stage.pavo:4: expect sessions 0: cannot check it: the stage has no inspector beside its library"
  STDOUT "3  expect port sink peer none +ok.*sessions .*\n  cannot show them: the stage has no inspector beside its library")

# --trace: the file parses, every call of a script is there in order of time
# with its result (a delivery after the hook that made it), and the cap holds,
# the rest counted.
set(pavo_run_scripts ${CMAKE_CURRENT_LIST_DIR}/scripts)
pavo_kit_trace_test(trace_steps PROGRAM pavo-run ARGS ${pavo_run_scripts}/trace_steps.pavo CALLS
  entry:init:template_40:-:1
  hook:start_session:template_40:2:1
  hook:check_caps_reserve:template_40.sink:3:1
  hook:check_caps_reserve:template_40.source:4:0
  hook:ext_link:template_40.sink:5:1
  hook:ext_link:template_40.source:6:1
  hook:event_func:template_40.sink:7:1
  delivery:event_func:downstream.sink:7:1
  hook:event_func:template_40.source:8:1
  delivery:event_func:upstream.source:8:1
  hook:event_func:template_40.source:8:1
  delivery:event_func:upstream.source:8:1
  hook:set_mod:template_40:9:-
  hook:query_mod:template_40:10:1
  hook:un_link:template_40.source:11:-
  hook:check_caps_unreserve:template_40.sink:12:1
  hook:stop_session:template_40:13:1
  entry:deinit:template_40:14:-)
# 150000 calls, the init and the deinit at the end.
pavo_kit_trace_test(trace_cap PROGRAM pavo-run ARGS ${pavo_run_scripts}/trace_cap.pavo
  EVENTS 100000 NOT_WRITTEN 50002)

# Recordings made through pavo-run with the recording build and replayed
# against the plain build (tests/tools/replay.sh says what each checks), and
# by a host of its own for what pavo-run cannot make: two threads at once, a
# failing allocation. That host stands in for calloc, which a sanitizer's own
# would fight, so sanitized builds leave it out.
set(record_host -)
if(NOT ORLO_SANITIZE)
  add_executable(record_host ${CMAKE_CURRENT_LIST_DIR}/record_host/record_host.cpp)
  target_link_libraries(record_host PRIVATE PavoKit::orlo2_pavo PavoKit::orlo_dbg Threads::Threads
    ${CMAKE_DL_LIBS})
  orlo_project_options(record_host)
  set(record_host $<TARGET_FILE:record_host>)
endif()
add_test(NAME pavo_run.replay COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/replay.sh
  $<TARGET_FILE:pavo-run> $<TARGET_FILE:orlo_isp_template_record>
  $<TARGET_FILE:PavoKit::pavo_run_stub_inspected> ${PROJECT_SOURCE_DIR}/examples
  ${CMAKE_CURRENT_LIST_DIR}/scripts ${CMAKE_CURRENT_BINARY_DIR}/replay ${record_host}
  ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(pavo_run.replay PROPERTIES LABELS pavo_run TIMEOUT 300)

# Everything the entries above load or run, for a step that runs them
# without building the whole tree (scripts/ci/20-pavo-run.sh): an entry that
# needs another target adds it here. Some are defined after this file (pavo-run
# itself), so the list is taken at the end of the project's configuration.
add_custom_target(pavo_run_tests)
function(pavo_run_tests_depend)
  foreach(needed pavo-run orlo_dbg pavo_run_stubs orlo_isp_template_record record_host)
    if(TARGET ${needed})
      get_target_property(imported ${needed} IMPORTED)
      if(NOT imported)
        add_dependencies(pavo_run_tests ${needed})
      endif()
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pavo_run_tests_depend)
