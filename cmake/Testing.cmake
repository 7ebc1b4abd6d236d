# One test executable per area (tests/<area>/*_test.cc). On Windows each runs
# under Wine as a single CTest test: every Wine start costs seconds.
if(WIN32)
  # Debian's googletest source tree, built with the posix-thread mingw compiler.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(GTEST_LIBS GTest::gtest GTest::gmock)
  if(NOT TARGET GTest::gtest)
    set(GTEST_LIBS gtest gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(GTEST_LIBS GTest::gtest GTest::gmock)
  include(GoogleTest)
endif()

# A program that keeps running until told to stop, for tests that need a
# running executable (the write probe, process start).
add_executable(test_sleeper "${CMAKE_SOURCE_DIR}/tests/helpers/sleeper.cc")
target_link_libraries(test_sleeper PRIVATE updater_warnings)

file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.cc")
if(WIN32)
  list(FILTER SUPPORT_SOURCES EXCLUDE REGEX "_posix\\.cc$")
else()
  list(FILTER SUPPORT_SOURCES EXCLUDE REGEX "_windows\\.cc$")
endif()
add_library(test_support STATIC ${SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/tools")
target_link_libraries(test_support PUBLIC updater_core ZLIB::ZLIB ${GTEST_LIBS}
                      PRIVATE updater_warnings)
if(TARGET publish_lib)
  target_link_libraries(test_support PUBLIC publish_lib)
endif()
if(TARGET brackmoss-publish)
  target_compile_definitions(test_support PUBLIC
    BM_PUBLISH_EXE="$<TARGET_FILE:brackmoss-publish>"
    BM_PUBLIC_KEY_FILE="${BRACKMOSS_PUBLIC_KEY}"
    BM_PUBLIC_KEY_FINGERPRINT="${BRACKMOSS_PUBLIC_KEY_FINGERPRINT}")
endif()
target_compile_definitions(test_support PUBLIC
  BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BM_UPDATER_EXE="$<TARGET_FILE:brackmoss-updater>"
  BM_SLEEPER_EXE="$<TARGET_FILE:test_sleeper>")

file(GLOB TEST_AREAS LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/tests/*")
foreach(area_dir ${TEST_AREAS})
  get_filename_component(area "${area_dir}" NAME)
  if(NOT IS_DIRECTORY "${area_dir}" OR area STREQUAL "support")
    continue()
  endif()
  file(GLOB area_sources CONFIGURE_DEPENDS "${area_dir}/*_test.cc")
  if(WIN32)
    list(FILTER area_sources EXCLUDE REGEX "_posix_test\\.cc$")
  else()
    list(FILTER area_sources EXCLUDE REGEX "_windows_test\\.cc$")
  endif()
  if(NOT area_sources)
    continue()
  endif()
  add_executable(${area}_tests ${area_sources})
  target_link_libraries(${area}_tests PRIVATE test_support updater_warnings ${GTEST_LIBS})
  if(TARGET GTest::gtest_main)
    target_link_libraries(${area}_tests PRIVATE GTest::gtest_main)
  else()
    target_link_libraries(${area}_tests PRIVATE gtest_main)
  endif()
  add_dependencies(${area}_tests brackmoss-updater test_sleeper)
  if(area STREQUAL "publish" AND TARGET brackmoss-publish)
    add_dependencies(${area}_tests brackmoss-publish)
  endif()
  if(WIN32)
    add_test(NAME ${area}_tests COMMAND ${area}_tests)
    set_tests_properties(${area}_tests PROPERTIES ENVIRONMENT "WINEDEBUG=-all"
                         TIMEOUT ${BM_TEST_AREA_TIMEOUT})
  else()
    gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT ${BM_TEST_TIMEOUT})
  endif()
endforeach()
if(TARGET e2e_tests)
  include("${CMAKE_SOURCE_DIR}/tests/e2e/fixtures.cmake")
endif()
