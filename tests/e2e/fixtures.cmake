# Inputs of the whole-update tests, made on the build host: two versions of a
# stand-in game built for the target, and version 2.0 packed and signed with
# the development key (tests/e2e/make_fixtures.py). The same test runs on both
# targets, so nothing is signed at test time.
set(BRACKMOSS_E2E_SIGNING_KEY "${CMAKE_SOURCE_DIR}/keys/dev-private.pem" CACHE FILEPATH
    "Private key matching BRACKMOSS_PUBLIC_KEY, to sign the whole-update test package")
find_program(BM_PYTHON3 python3 REQUIRED)
find_program(BM_OPENSSL openssl REQUIRED)

foreach(version 1.0 2.0)
  string(REPLACE "." "_" suffix "${version}")
  add_executable(test_game_${suffix} "${CMAKE_SOURCE_DIR}/tests/helpers/game.cc")
  target_compile_definitions(test_game_${suffix} PRIVATE GAME_VERSION="${version}")
  target_link_libraries(test_game_${suffix} PRIVATE updater_warnings)
endforeach()

set(E2E_FIXTURES "${CMAKE_BINARY_DIR}/e2e-fixtures")
add_custom_command(
  OUTPUT "${E2E_FIXTURES}/update-2.0.zip" "${E2E_FIXTURES}/update-2.0.manifest"
  COMMAND "${BM_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/e2e/make_fixtures.py"
          --key "${BRACKMOSS_E2E_SIGNING_KEY}" --openssl "${BM_OPENSSL}"
          --game-v1 "$<TARGET_FILE:test_game_1_0>" --game-v2 "$<TARGET_FILE:test_game_2_0>"
          --exe-name game.exe --out "${E2E_FIXTURES}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/e2e/make_fixtures.py" "${BRACKMOSS_E2E_SIGNING_KEY}"
          test_game_1_0 test_game_2_0
  COMMENT "Packing and signing the whole-update test package"
  VERBATIM)

# The same 2.0 build packed, signed and checked by brackmoss-publish. The
# publisher is a tool of the build host: a cross build makes its own host copy.
if(CMAKE_CROSSCOMPILING)
  set(HOST_TOOLS "${CMAKE_BINARY_DIR}/host-tools")
  set(HOST_PUBLISH "${HOST_TOOLS}/brackmoss-publish")
  # Rebuilt (incrementally) whenever a source it is made of changes. The host
  # build also makes what the Linux SDK installs, for the SDK test.
  file(GLOB_RECURSE HOST_PUBLISH_SOURCES CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/src/*.cc" "${CMAKE_SOURCE_DIR}/src/*.h"
       "${CMAKE_SOURCE_DIR}/tools/publish/*.cc" "${CMAKE_SOURCE_DIR}/tools/publish/*.h"
       "${CMAKE_SOURCE_DIR}/tools/client/*.cc" "${CMAKE_SOURCE_DIR}/cmake/*.cmake"
       "${CMAKE_SOURCE_DIR}/cmake/sdk/*")
  add_custom_command(
    OUTPUT "${HOST_PUBLISH}"
    COMMAND "${CMAKE_SOURCE_DIR}/tests/e2e/build_host_publisher.sh" "${CMAKE_COMMAND}"
            "${CMAKE_SOURCE_DIR}" "${HOST_TOOLS}" "${BRACKMOSS_PUBLIC_KEY}"
            brackmoss-updater brackmoss-client brackmoss_client brackmoss_client_static
    COMMAND "${CMAKE_COMMAND}" -E touch "${HOST_PUBLISH}"
    DEPENDS "${CMAKE_SOURCE_DIR}/tests/e2e/build_host_publisher.sh" ${HOST_PUBLISH_SOURCES}
            "${CMAKE_SOURCE_DIR}/CMakeLists.txt" "${CMAKE_SOURCE_DIR}/src/client/CMakeLists.txt"
    COMMENT "Building the publisher for the build host"
    VERBATIM)
  set(PUBLISH_DEPENDS "${HOST_PUBLISH}")
else()
  set(HOST_PUBLISH "$<TARGET_FILE:brackmoss-publish>")
  set(PUBLISH_DEPENDS brackmoss-publish)
endif()
add_custom_command(
  OUTPUT "${E2E_FIXTURES}/published-2.0.zip" "${E2E_FIXTURES}/published-2.0.manifest"
         "${E2E_FIXTURES}/published-1.0.zip" "${E2E_FIXTURES}/published-patch-2.0.zip"
  COMMAND "${CMAKE_SOURCE_DIR}/tests/e2e/make_published_fixture.sh" "${HOST_PUBLISH}"
          "${BRACKMOSS_E2E_SIGNING_KEY}" "${BRACKMOSS_PUBLIC_KEY}" game.exe "${E2E_FIXTURES}"
          "$<TARGET_FILE:brackmoss-updater>"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/e2e/make_published_fixture.sh"
          "${E2E_FIXTURES}/update-2.0.zip" ${PUBLISH_DEPENDS} brackmoss-updater
  COMMENT "Packing, signing and verifying the test package with brackmoss-publish"
  VERBATIM)
# The publisher reads the key out of the updater this build made (the .exe in
# a cross build) and finds the one the configuration printed.
add_test(NAME publish_key_info_of_updater
         COMMAND "${HOST_PUBLISH}" key-info "${BRACKMOSS_PUBLIC_KEY}"
                 "$<TARGET_FILE:brackmoss-updater>")
set_tests_properties(publish_key_info_of_updater PROPERTIES
  PASS_REGULAR_EXPRESSION "^${BRACKMOSS_PUBLIC_KEY_FINGERPRINT}  [^\n]*\n${BRACKMOSS_PUBLIC_KEY_FINGERPRINT}  [^\n]*brackmoss-updater[^\n]*\n$")

add_custom_target(e2e_fixtures DEPENDS "${E2E_FIXTURES}/update-2.0.zip"
                                       "${E2E_FIXTURES}/published-2.0.zip")
add_dependencies(e2e_tests e2e_fixtures)
target_compile_definitions(e2e_tests PRIVATE BM_E2E_FIXTURES="${E2E_FIXTURES}")
