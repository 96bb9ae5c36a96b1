# Compile and link flags shared by the project's targets.

set(ORLO_WARNINGS -Wall -Wextra -Wshadow -Wformat=2)
if(ORLO_WERROR)
  list(APPEND ORLO_WARNINGS -Werror)
endif()

set(ORLO_SANITIZE_FLAGS "")
if(ORLO_SANITIZE)
  set(ORLO_SANITIZE_FLAGS -fsanitize=${ORLO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
# A C program linked by clang gets only the C half of UBSan's runtime, yet the
# stand-in host it loads is C++ and calls into the other half.
set(ORLO_SANITIZE_LINK_FLAGS ${ORLO_SANITIZE_FLAGS})
if(ORLO_SANITIZE MATCHES "undefined" AND CMAKE_C_COMPILER_ID MATCHES "Clang")
  list(APPEND ORLO_SANITIZE_LINK_FLAGS -fsanitize-link-c++-runtime -lstdc++)
endif()

# Warnings and sanitizers for the project's own code outside the stage.
function(orlo_project_options target)
  target_compile_options(${target} PRIVATE ${ORLO_WARNINGS} ${ORLO_SANITIZE_FLAGS})
  target_link_options(${target} PRIVATE ${ORLO_SANITIZE_LINK_FLAGS})
endfunction()

# The stage ships as a vendor library: no C++ runtime, hardened like one.
function(orlo_stage_compile_options target)
  target_compile_options(${target} PRIVATE
    ${ORLO_WARNINGS} ${ORLO_SANITIZE_FLAGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-semantic-interposition
    -fstack-protector-strong
    # C headers only: a C++ library header would bring its runtime along.
    -nostdinc++)
  # UBSan's vptr check needs RTTI, which the stage does without.
  if(ORLO_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
  # glibc's fortified calls need the optimiser.
  target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endfunction()

function(orlo_stage_link_options target)
  # Linked by the C driver, so that no C++ runtime is pulled in.
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE ${ORLO_SANITIZE_FLAGS}
    "LINKER:--as-needed" "LINKER:-z,relro" "LINKER:-z,now" "LINKER:-z,noexecstack")
  # Sanitizer runtimes live in the executable, so a sanitized library has
  # undefined symbols by design.
  if(NOT ORLO_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:-z,defs")
  endif()
endfunction()
