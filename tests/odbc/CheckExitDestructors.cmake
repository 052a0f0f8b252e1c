# cmake -DLIBRARY=<libTarnell.so or libTarnellSetup.so> -P CheckExitDestructors.cmake
# The library registers nothing to run at exit: no static object of it has a
# destructor for the C++ runtime to run (the compiler registers each with
# __cxa_atexit) and nothing calls atexit, so no state that a call in flight or
# a thread of the driver's uses is destroyed while the process exits
# (docs/architecture.md, "Exit").
execute_process(COMMAND nm -D --undefined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
# A name may carry its symbol version (`__cxa_atexit@GLIBC_2.2.5`, as nm prints it since
# binutils 2.37) or none (where it binds to the sanitizer runtime's interceptor).
if(listing MATCHES "[ \n](__cxa_atexit|atexit|at_quick_exit|__cxa_thread_atexit_impl)(@[^\n]*)?\n")
  message(FATAL_ERROR "${LIBRARY} registers something to run at exit (${CMAKE_MATCH_1}). The places, with the "
                      "object and its destructor in the lines above each call:\n"
                      "  objdump -d -C ${LIBRARY} | grep -B6 'call.*<${CMAKE_MATCH_1}@plt>'\n"
                      "Hold such a static in TKdNeverDestroyed (core/KdNeverDestroyed.h).")
endif()
message(STATUS "nothing of ${LIBRARY} is registered to run at exit")
