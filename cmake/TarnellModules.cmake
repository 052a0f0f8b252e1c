# Helpers that keep each subsystem's CMakeLists short: a module is every .cpp
# of its folder, so adding a file needs no edit here.

# tarnell_module(<name> [DEPS <targets>...] [PUBLIC_LIBS <libs>...])
# Builds the static library tarnell_<name> from src/<folder>/*.cpp.
function(tarnell_module name)
  cmake_parse_arguments(M "" "" "DEPS;PUBLIC_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(tarnell_${name} STATIC ${sources})
    target_include_directories(tarnell_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tarnell_${name} PUBLIC ${M_DEPS} ${M_PUBLIC_LIBS})
  else()
    add_library(tarnell_${name} INTERFACE)
    target_include_directories(tarnell_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tarnell_${name} INTERFACE ${M_DEPS} ${M_PUBLIC_LIBS})
  endif()
endfunction()

# tarnell_unit_tests(<subsystem> <libs>...)
# One GoogleTest executable per subsystem from tests/unit/<subsystem>/*.cpp.
function(tarnell_unit_tests subsystem)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target unit_${subsystem})
  # 8-bit text in code page 1252, not the locale's (UnitAnsiCodePage.cpp).
  # Compiled alone: the folders' own test environments use the same file-local name.
  set(code_page ${CMAKE_SOURCE_DIR}/tests/unit/UnitAnsiCodePage.cpp)
  tarnell_no_unity(${code_page})
  add_executable(${target} ${sources} ${code_page})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # One ctest entry per executable: sanitizer start-up is paid once, not per case.
  # Run one case with: unit_<subsystem> --gtest_filter=Suite.Case
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES LABELS unit)
endfunction()

# tarnell_no_unity(<source>...)
# Compiles these sources of the current folder on their own, outside the unity
# batches (CMakeLists.txt at the top): each shares a file-local name (a helper
# in an anonymous namespace, a constant) with another file of its target.
# scripts/check-unity.sh finds such clashes in every pairing a batch could make.
function(tarnell_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
