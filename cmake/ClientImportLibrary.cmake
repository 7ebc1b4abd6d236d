# The client DLL's import library for MSVC links: a .def of the exported C
# functions, read from the header at build time so it cannot drift from it,
# and a COFF .lib made from it with llvm-dlltool. The mingw link writes its
# own libbrackmoss_client.dll.a beside; MSVC's link.exe wants the .lib.
#
# Run as a script (-P) it writes the .def: -DHEADER=... -DDEF=... -DDLL=...
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${HEADER}" text)
  string(REGEX MATCHALL "BMC_API[^;(]*[ *](bmc_[a-z_]+)\\(" decls "${text}")
  set(names "")
  foreach(decl IN LISTS decls)
    string(REGEX REPLACE ".*[ *](bmc_[a-z_]+)\\($" "\\1" name "${decl}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "no BMC_API function in ${HEADER}")
  endif()
  set(out "LIBRARY ${DLL}\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND out "  ${name}\n")
  endforeach()
  file(WRITE "${DEF}.tmp" "${out}")
  file(COPY_FILE "${DEF}.tmp" "${DEF}" ONLY_IF_DIFFERENT)
  file(REMOVE "${DEF}.tmp")
  return()
endif()

find_program(BM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
set(_bmc_header "${CMAKE_SOURCE_DIR}/src/client/brackmoss_client.h")
# Cached so that the tests, registered at the top, find them.
set(BM_CLIENT_DEF "${CMAKE_CURRENT_BINARY_DIR}/brackmoss_client.def" CACHE INTERNAL "")
set(BM_CLIENT_LIB "${CMAKE_CURRENT_BINARY_DIR}/brackmoss_client.lib" CACHE INTERNAL "")
add_custom_command(
  OUTPUT "${BM_CLIENT_DEF}"
  COMMAND "${CMAKE_COMMAND}" -DHEADER=${_bmc_header} -DDEF=${BM_CLIENT_DEF}
          -DDLL=brackmoss_client.dll -P "${CMAKE_SOURCE_DIR}/cmake/ClientImportLibrary.cmake"
  DEPENDS "${_bmc_header}" "${CMAKE_SOURCE_DIR}/cmake/ClientImportLibrary.cmake"
  COMMENT "Writing brackmoss_client.def"
  VERBATIM)
add_custom_command(
  OUTPUT "${BM_CLIENT_LIB}"
  COMMAND "${BM_LLVM_DLLTOOL}" -m i386:x86-64 -d "${BM_CLIENT_DEF}" -l "${BM_CLIENT_LIB}"
  DEPENDS "${BM_CLIENT_DEF}"
  COMMENT "Writing brackmoss_client.lib"
  VERBATIM)
add_custom_target(brackmoss_client_msvc_lib ALL DEPENDS "${BM_CLIENT_LIB}")
