# Release artefacts ship without their DWARF sections and symbol table (over
# 40 % of the Windows updater's size, carried by every full package and
# patch); both stay as NAME.debug, for the studio's symbol server, and the
# artefact names it in a .gnu_debuglink section that debuggers follow. The
# SDK install puts the debug files in debug/ (cmake/Sdk.cmake).
function(split_debug_info target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
    return()
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy not found: it splits the debug information off ${target}")
  endif()
  # The link records the debug file's name and CRC, so the debug file is
  # written first and the link added to the stripped artefact last.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>"
            "$<TARGET_FILE:${target}>.debug"
    COMMAND "${CMAKE_OBJCOPY}" --strip-all
            "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug" "$<TARGET_FILE:${target}>"
    COMMENT "Splitting the debug information off ${target}"
    VERBATIM)
  set_target_properties(${target} PROPERTIES BM_DEBUG_FILE "$<TARGET_FILE:${target}>.debug")
endfunction()
