# Every test runs under a time limit, so that a mistake that makes one hang
# fails it instead of stalling the whole run.
#
# BM_TEST_TIMEOUT bounds one test case (a GoogleTest case, a fuzz target's
# corpus replay); BM_TEST_AREA_TIMEOUT one area's whole executable, which is
# what a Windows build runs as a single test under Wine. Both leave ample room
# for a busy machine and the sanitizers: they catch hangs, not slowness.
set(BM_TEST_TIMEOUT 180 CACHE STRING "Seconds one test case may run before CTest stops it")
set(BM_TEST_AREA_TIMEOUT 1800 CACHE STRING
    "Seconds one area's test executable may run as a single test (Windows, under Wine)")

# Gives every test of the current directory that has no TIMEOUT of its own
# the default one. A test's properties can be set only in the directory that
# added it, so each directory that adds tests calls this (deferred to its
# end, see bm_test_timeouts_here). Tests that GoogleTest discovers at test
# time are not known here: Testing.cmake gives them theirs.
function(bm_default_test_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${BM_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()

# Called once in each directory that adds tests, before or after them.
macro(bm_test_timeouts_here)
  set_property(DIRECTORY PROPERTY BM_TEST_TIMEOUTS ON)
  cmake_language(DEFER CALL bm_default_test_timeouts)
endmacro()

# Fails the configuration when a directory adds tests without taking part,
# so that no test escapes the limit.
function(bm_check_test_timeouts dir)
  get_property(tests DIRECTORY "${dir}" PROPERTY TESTS)
  get_property(covered DIRECTORY "${dir}" PROPERTY BM_TEST_TIMEOUTS)
  if(tests AND NOT covered)
    message(FATAL_ERROR "${dir} adds tests without bm_test_timeouts_here()")
  endif()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    bm_check_test_timeouts("${subdir}")
  endforeach()
endfunction()

bm_test_timeouts_here()
cmake_language(DEFER CALL bm_check_test_timeouts "${CMAKE_SOURCE_DIR}")
