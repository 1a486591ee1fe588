# Small helpers so that each folder's CMakeLists.txt stays a few lines long.

# Designated initializers that leave fields at their defaults are idiomatic here.
set(ZORIAN_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order,
# so a new module needs no edit of its parent.
function(zorian_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# zorian_library(name SOURCES a.cpp ... DEPS lib ... [PRIVATE_DEPS lib ...])
# A static library whose headers are included as "core/pkg/<folder>/<file>.h"
# (paths from the repository root).
function(zorian_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${ZORIAN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zorian_test(name SOURCES a_test.cpp ... DEPS lib ... [LABELS unit|store|e2e|fuzz] [TIMEOUT s])
# One GoogleTest binary; each test case becomes its own CTest entry so they run
# in parallel. Tests labelled "store" get the private MariaDB and InfluxDB
# started for them (see test/stores).
function(zorian_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Collected per label for the zorian_<label>_tests targets (root
  # CMakeLists), so that a tree can build only the tests it runs.
  set_property(GLOBAL APPEND PROPERTY ZORIAN_TESTS_${ARG_LABELS} ${name})
  target_compile_options(${name} PRIVATE ${ZORIAN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # gtest_discover_tests re-splits property values at ';', so a test binary
  # carries one label, and the environment is set once for the whole run
  # (below).
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "zorian_test(${name}): one label per test binary")
  endif()
  set(props LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  if("store" IN_LIST ARG_LABELS OR "e2e" IN_LIST ARG_LABELS)
    list(APPEND props FIXTURES_REQUIRED stores)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}." PROPERTIES ${props})
endfunction()

# Every test sees where the tree, the build and the test stores are.
file(WRITE ${PROJECT_BINARY_DIR}/zorian_test_env.cmake
  "set(ENV{ZORIAN_SOURCE_DIR} \"${PROJECT_SOURCE_DIR}\")\n"
  "set(ENV{ZORIAN_BINARY_DIR} \"${PROJECT_BINARY_DIR}\")\n"
  "set(ENV{ZORIAN_TEST_STORES} \"${PROJECT_BINARY_DIR}/test-stores\")\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY
  TEST_INCLUDE_FILES ${PROJECT_BINARY_DIR}/zorian_test_env.cmake)

# zorian_test_programs(label target ...): programs that tests of `label` run
# besides the test binaries (link probes), built with them by
# zorian_<label>_tests.
function(zorian_test_programs label)
  set_property(GLOBAL APPEND PROPERTY ZORIAN_TESTS_${label} ${ARGN})
endfunction()
