# What a stage's project calls to make the kit's tools its own; the same from
# a carried kit/ and from an installed one.

# pavo_kit_add_pavo_run(TARGET [STAGE target] [SWEEP target] [MODULE name]
#                       [SCENARIO file])
# An executable TARGET, pavo-run, that loads STAGE's library when --lib is
# not given (SWEEP's, the test build, for --fault-sweep), gives init MODULE,
# and runs SCENARIO as its built-in one. TARGET_defaults holds what it
# knows, for tests that drive pavo-run in-process.
function(pavo_kit_add_pavo_run target)
  cmake_parse_arguments(arg "" "STAGE;SWEEP;MODULE;SCENARIO" "" ${ARGN})
  set(defs)
  if(arg_STAGE)
    list(APPEND defs "PAVO_RUN_STAGE_LIBRARY=\"$<TARGET_FILE:${arg_STAGE}>\"")
  endif()
  if(arg_SWEEP)
    list(APPEND defs "PAVO_RUN_SWEEP_LIBRARY=\"$<TARGET_FILE:${arg_SWEEP}>\"")
  endif()
  if(arg_MODULE)
    list(APPEND defs "PAVO_RUN_MODULE_NAME=\"${arg_MODULE}\"")
  endif()
  if(arg_SCENARIO)
    # The scenario as a C++ raw string, rewritten only when it changes.
    file(READ ${arg_SCENARIO} text)
    set(scenario ${CMAKE_CURRENT_BINARY_DIR}/${target}_scenario.inc)
    file(CONFIGURE OUTPUT ${scenario} CONTENT "R\"pavo_run(@text@)pavo_run\"\n" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_SCENARIO})
    list(APPEND defs "PAVO_RUN_SCENARIO_FILE=\"${scenario}\"")
  endif()
  add_library(${target}_defaults OBJECT ${PAVO_KIT_PAVO_RUN_DIR}/defaults.cpp)
  target_link_libraries(${target}_defaults PUBLIC PavoKit::pavo_run_core)
  target_compile_definitions(${target}_defaults PRIVATE ${defs})
  orlo_project_options(${target}_defaults)

  add_executable(${target} ${PAVO_KIT_PAVO_RUN_DIR}/main.cpp)
  target_link_libraries(${target} PRIVATE ${target}_defaults PavoKit::pavo_run_core)
  orlo_project_options(${target})
  foreach(stage ${arg_STAGE} ${arg_SWEEP})
    add_dependencies(${target} ${stage})
  endforeach()
endfunction()

# pavo_kit_add_inspector(STAGE [DESTINATION dir] SOURCE...)
# The stage's inspector for pavo-run (pavo_run_records.h), the target
# STAGE_inspect, built from SOURCE against STAGE's headers and put beside
# STAGE's library as libSTAGE.inspect.so; building STAGE builds it.
# DESTINATION, where STAGE installs, installs it there too: pavo-run looks
# for it beside the library it loads.
function(pavo_kit_add_inspector stage)
  cmake_parse_arguments(arg "" "DESTINATION" "" ${ARGN})
  set(target ${stage}_inspect)
  add_library(${target} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:${stage},INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PRIVATE PavoKit::pavo_run_inspect)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stage}.inspect
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:${stage}>)
  orlo_project_options(${target})
  add_dependencies(${stage} ${target})
  if(arg_DESTINATION)
    install(TARGETS ${target} LIBRARY DESTINATION ${arg_DESTINATION})
  endif()
endfunction()

set(PAVO_KIT_CHECK_EXIT ${CMAKE_CURRENT_LIST_DIR}/PavoKitCheckExit.cmake CACHE INTERNAL "")
set(PAVO_KIT_CHECK_TRACE ${CMAKE_CURRENT_LIST_DIR}/PavoKitCheckTrace.cmake CACHE INTERNAL "")

# pavo_kit_run_test(NAME STATUS PROGRAM target [ARGS...] [STDERR regex]
#                   [STDOUT regex] [INPUT file] [CRASHES])
# A test pavo_run.NAME, labelled pavo_run: the program run as a person runs
# it, passed when it exits with STATUS and its output matches. CRASHES: a
# stage of the run crashes on purpose, and a sanitizer build's handlers leave
# that fault to the process, as without one.
function(pavo_kit_run_test name status)
  cmake_parse_arguments(arg "CRASHES" "PROGRAM;STDERR;STDOUT;INPUT" "ARGS" ${ARGN})
  set(defs -DEXPECT_STATUS=${status})
  if(arg_CRASHES)
    list(APPEND defs -DCRASHES=ON)
  endif()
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
  set(command $<TARGET_FILE:${arg_PROGRAM}> ${arg_ARGS})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(PREPEND command ${CMAKE_CROSSCOMPILING_EMULATOR})
  endif()
  string(REPLACE ";" "|" command "${command}")
  add_test(NAME pavo_run.${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" ${defs} -P ${PAVO_KIT_CHECK_EXIT})
  set_tests_properties(pavo_run.${name} PROPERTIES TIMEOUT 60 LABELS pavo_run)
endfunction()

# pavo_kit_hostile_test(PROGRAM target)
# A test pavo_run.hostile, labelled pavo_run: the program against the kit's
# stub stages that crash, exit, fork, hang or write where they should not
# (tests/hostile.sh holds the table).
function(pavo_kit_hostile_test)
  cmake_parse_arguments(arg "" "PROGRAM" "" ${ARGN})
  add_test(NAME pavo_run.hostile COMMAND bash ${PAVO_KIT_SOURCE_DIR}/tests/hostile.sh
    $<TARGET_FILE:${arg_PROGRAM}> $<TARGET_FILE_DIR:PavoKit::pavo_run_stub_hostile>
    ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(pavo_run.hostile PROPERTIES TIMEOUT 600 LABELS pavo_run)
endfunction()

# pavo_kit_trace_test(NAME PROGRAM target [ARGS...] [CALLS call...]
#                     [EVENTS n NOT_WRITTEN n])
# A test pavo_run.NAME, labelled pavo_run: the program run with --trace, the
# trace parsed and checked (PavoKitCheckTrace.cmake says how).
function(pavo_kit_trace_test name)
  cmake_parse_arguments(arg "" "PROGRAM;EVENTS;NOT_WRITTEN" "ARGS;CALLS" ${ARGN})
  set(trace ${CMAKE_CURRENT_BINARY_DIR}/${name}.json)
  set(command $<TARGET_FILE:${arg_PROGRAM}> --trace ${trace} ${arg_ARGS})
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
  add_test(NAME pavo_run.${name} COMMAND ${CMAKE_COMMAND} ${defs} -P ${PAVO_KIT_CHECK_TRACE})
  set_tests_properties(pavo_run.${name} PROPERTIES TIMEOUT 60 LABELS pavo_run)
endfunction()

# pavo_kit_add_recording(STAGE OBJECTS objects-target MAP version-script
#                        [DESTINATION dir])
# The stage's recording build, STAGE_record: record/libSTAGE.so beside
# STAGE's library, of the same file name, exports and ABI, made of
# OBJECTS's sources compiled again with the stage's module_open renamed for
# the recording layer, which takes its place. Its host services go through
# the layer (--wrap). Call it after pavo_kit_add_inspector, whose inspector
# it puts beside it. DESTINATION, where STAGE installs, installs both in
# its record/ too. The kit's record/README.md says what it records.
set(PAVO_KIT_RECORD_WRAPPED pavo_module_create pavo_module_destroy pavo_module_add_type
  pavo_module_add_port pavo_module_remove_port pavo_port_create pavo_port_destroy
  pavo_port_send_event_to_peer pavo_list_append pavo_list_remove calloc pthread_mutex_init
  cam_debug_log CACHE INTERNAL "The services the recording layer wraps")
# The layer's folder: the carried kit's unless a build of the kit or an
# installed kit's config named it.
if(NOT DEFINED PAVO_KIT_RECORD_DIR)
  set(PAVO_KIT_RECORD_DIR ${CMAKE_CURRENT_LIST_DIR}/../record)
endif()
function(pavo_kit_add_recording stage)
  cmake_parse_arguments(arg "" "OBJECTS;MAP;DESTINATION" "" ${ARGN})
  set(target ${stage}_record)
  get_target_property(sources ${arg_OBJECTS} SOURCES)
  get_target_property(source_dir ${arg_OBJECTS} SOURCE_DIR)
  set(absolute)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND absolute ${source})
  endforeach()
  add_library(${target}_stage OBJECT ${absolute})
  target_include_directories(${target}_stage PRIVATE
    $<TARGET_PROPERTY:${arg_OBJECTS},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target}_stage PRIVATE
    $<TARGET_PROPERTY:${arg_OBJECTS},COMPILE_DEFINITIONS>
    module_open=pavo_record_stage_module_open)
  orlo_stage_compile_options(${target}_stage)
  add_library(${target}_layer OBJECT ${PAVO_KIT_RECORD_DIR}/recorder.cpp)
  target_include_directories(${target}_layer PRIVATE
    $<TARGET_PROPERTY:${arg_OBJECTS},INCLUDE_DIRECTORIES>)
  # The format's header: the kit's target, or beside the layer where only
  # the kit's functions are in (a build against the device's host).
  if(TARGET PavoKit::record_format)
    target_link_libraries(${target}_layer PRIVATE PavoKit::record_format)
  else()
    target_include_directories(${target}_layer PRIVATE ${PAVO_KIT_RECORD_DIR}/include)
  endif()
  orlo_stage_compile_options(${target}_layer)
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_stage> $<TARGET_OBJECTS:${target}_layer>)
  get_target_property(libraries ${stage} LINK_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libraries})
  orlo_stage_link_options(${target})
  set(wraps)
  foreach(name ${PAVO_KIT_RECORD_WRAPPED})
    list(APPEND wraps "LINKER:--wrap=${name}")
  endforeach()
  # Kept loaded: threads that leave later run its thread-key destructor.
  target_link_options(${target} PRIVATE ${wraps} "LINKER:-z,nodelete"
    "LINKER:--version-script=${arg_MAP}")
  get_target_property(name ${stage} OUTPUT_NAME)
  if(NOT name)
    set(name ${stage})
  endif()
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} LINK_DEPENDS ${arg_MAP}
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:${stage}>/record)
  if(TARGET ${stage}_inspect)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${stage}_inspect>
        $<TARGET_FILE_DIR:${target}>/)
    add_dependencies(${target} ${stage}_inspect)
  endif()
  if(arg_DESTINATION)
    install(TARGETS ${target} LIBRARY DESTINATION ${arg_DESTINATION}/record)
    if(TARGET ${stage}_inspect)
      install(TARGETS ${stage}_inspect LIBRARY DESTINATION ${arg_DESTINATION}/record)
    endif()
  endif()
endfunction()
