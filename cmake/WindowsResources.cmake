# Windows resources: a version resource (what Explorer's Properties, crash
# reports and support desks read) filled from the project's version, and for
# programs the application manifest (cmake/windows/app.manifest).
#
#   bm_windows_resources(TARGET DESCRIPTION [MANIFEST])
function(bm_windows_resources target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "MANIFEST" "" "")
  set(BM_RC_DESCRIPTION "${description}")
  set(BM_RC_NAME "${target}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(BM_RC_FILETYPE VFT_DLL)
    set(BM_RC_FILE "${target}.dll")
  else()
    set(BM_RC_FILETYPE VFT_APP)
    set(BM_RC_FILE "${target}.exe")
  endif()
  set(BM_RC_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(BM_RC_MANIFEST_LINE "")
  if(arg_MANIFEST)
    # 1 and 24: CREATEPROCESS_MANIFEST_RESOURCE_ID of type RT_MANIFEST.
    set(BM_RC_MANIFEST_LINE "1 24 \"${CMAKE_SOURCE_DIR}/cmake/windows/app.manifest\"")
  endif()
  set(rc "${CMAKE_BINARY_DIR}/generated/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  if(arg_MANIFEST)
    set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS
                 "${CMAKE_SOURCE_DIR}/cmake/windows/app.manifest")
  endif()
endfunction()
