# Runs COMMAND (its words joined by |) and fails unless it exits with EXPECT_STATUS and,
# when EXPECT_STDERR (EXPECT_STDOUT) is given, its standard error (output)
# matches that regex.
# INPUT, when given, is fed to standard input. With CRASHES, a sanitizer's
# handlers leave a crash to the process (as tests/hostile.sh sets them), so
# that it ends by its signal, not by the sanitizer's report and exit status.
string(REPLACE "|" ";" COMMAND "${COMMAND}")
set(input_args)
if(DEFINED INPUT)
  set(input_args INPUT_FILE ${INPUT})
endif()
if(CRASHES)
  foreach(options ASAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS)
    set(ENV{${options}} "$ENV{${options}}:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0")
  endforeach()
endif()
execute_process(COMMAND ${COMMAND} ${input_args}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL EXPECT_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT_STATUS}\n--- stdout\n${out}\n--- stderr\n${err}")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "stderr does not match '${EXPECT_STDERR}':\n${err}")
endif()
if(DEFINED EXPECT_STDOUT AND NOT out MATCHES "${EXPECT_STDOUT}")
  message(FATAL_ERROR "stdout does not match '${EXPECT_STDOUT}':\n${out}")
endif()
