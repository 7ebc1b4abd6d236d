# The SDK folder `cmake --install` writes (the sdk-linux and sdk-windows build
# presets): bin/ what runs, include/ and lib/ what a game links, debug/ the
# release artefacts' debug files, SDK.txt what goes where in the game's folder
# (cmake/sdk/). Only the targets below are installed: a build that makes just
# them (the cross build's host tools) installs as well as a full one.
set(_sdk_programs brackmoss-updater brackmoss-client)
if(TARGET brackmoss-publish)
  list(APPEND _sdk_programs brackmoss-publish)
endif()
install(TARGETS ${_sdk_programs} RUNTIME DESTINATION bin)
# The game ships the shared library beside its executable, as the DLL.
install(TARGETS brackmoss_client RUNTIME DESTINATION bin LIBRARY DESTINATION bin
        ARCHIVE DESTINATION lib)
install(FILES "${CMAKE_SOURCE_DIR}/src/client/brackmoss_client.h" DESTINATION include)
get_target_property(_sdk_static brackmoss::client_static IMPORTED_LOCATION)
install(FILES "${_sdk_static}" DESTINATION lib)
if(WIN32)
  install(FILES "${BM_CLIENT_LIB}" "${BM_CLIENT_DEF}" DESTINATION lib)
endif()
# Out of bin/ so that copying bin/ into a game ships no debug file; the debug
# link names the file and its CRC, so it still matches wherever it lies.
foreach(_target IN LISTS _sdk_programs ITEMS brackmoss_client)
  get_target_property(_debug ${_target} BM_DEBUG_FILE)
  if(_debug)
    install(FILES "${_debug}" DESTINATION debug)
  endif()
endforeach()
if(WIN32)
  set(_sdk_text windows)
else()
  set(_sdk_text linux)
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/sdk/${_sdk_text}.txt" "${CMAKE_BINARY_DIR}/generated/SDK.txt"
               @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/generated/SDK.txt" DESTINATION .)
