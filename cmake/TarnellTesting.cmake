# Test helpers shared by every test folder.

# Uninstrumented hosts (isql, iusql, /usr/bin/python3) can load the sanitized
# driver only when the sanitizer runtimes come first: TARNELL_HOST_ENVIRONMENT
# holds the ctest ENVIRONMENT entries that arrange it (empty without sanitizers).
set(TARNELL_HOST_ENVIRONMENT "")
if(TARNELL_SANITIZE)
  set(_runtimes "")
  foreach(lib libasan.so libubsan.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_path "${_path}" REALPATH)
    list(APPEND _runtimes ${_path})
  endforeach()
  string(REPLACE ";" ":" _preload "${_runtimes}")
  # The host's own leaks are not ours to report; the driver's are found by the
  # instrumented harnesses, which free everything they allocate.
  set(TARNELL_HOST_ENVIRONMENT
      "LD_PRELOAD=${_preload}"
      "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:abort_on_error=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()

# tarnell_host_test(NAME <name> COMMAND <command>... [ENVIRONMENT <var=value>...])
# A ctest entry whose process is an uninstrumented host loading the driver.
function(tarnell_host_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND;ENVIRONMENT" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
  set(environment ${TARNELL_HOST_ENVIRONMENT} ${T_ENVIRONMENT})
  if(environment)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
