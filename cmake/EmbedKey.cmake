# Embeds the public key PEM text, without its final line feed, as a constant.
#
# The updater accepts exactly one key form: a 4096-bit RSA key with exponent
# 65537 as `openssl pkey -pubout` writes it, which is 799 characters without
# the final line feed. Anything else stops the configuration here rather than
# producing an updater that refuses every update.

set(_BM_BASE64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

function(_bm_key_error pem_file reason)
  message(FATAL_ERROR
    "BRACKMOSS_PUBLIC_KEY=${pem_file} is not usable: ${reason}.\n"
    "It must be the PEM of a 4096-bit RSA public key with exponent 65537, exactly as\n"
    "  openssl pkey -in private.pem -pubout -out public.pem\n"
    "writes it (799 characters plus the final line feed).")
endfunction()

# Checks the text against the one accepted form; stops configuration if not.
function(_bm_check_key_form pem_file pem)
  string(LENGTH "${pem}" length)
  if(NOT length EQUAL 799)
    _bm_key_error("${pem_file}" "it is ${length} characters long without its final line feed, not 799")
  endif()
  string(REPLACE "\n" ";" lines "${pem}")
  list(LENGTH lines line_count)
  if(NOT line_count EQUAL 14)
    _bm_key_error("${pem_file}" "it has ${line_count} lines, not 14")
  endif()
  list(GET lines 0 first)
  list(GET lines 13 last)
  if(NOT first STREQUAL "-----BEGIN PUBLIC KEY-----" OR NOT last STREQUAL "-----END PUBLIC KEY-----")
    _bm_key_error("${pem_file}" "it is not a PEM block labelled PUBLIC KEY")
  endif()
  list(SUBLIST lines 1 12 body_lines)
  set(index 0)
  foreach(line IN LISTS body_lines)
    string(LENGTH "${line}" line_length)
    math(EXPR index "${index} + 1")
    set(want 64)
    if(index EQUAL 12)
      set(want 32)
    endif()
    if(NOT line_length EQUAL want OR NOT line MATCHES "^[A-Za-z0-9+/]+=*$")
      _bm_key_error("${pem_file}" "base64 line ${index} is malformed")
    endif()
  endforeach()
  string(JOIN "" body ${body_lines})
  # SubjectPublicKeyInfo, rsaEncryption with NULL parameters, and a modulus of
  # 513 DER bytes (a zero sign byte and 512 bytes): a 4096-bit RSA key.
  string(SUBSTRING "${body}" 0 44 prefix)
  if(NOT prefix STREQUAL "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEA")
    _bm_key_error("${pem_file}" "it is not a 4096-bit RSA public key")
  endif()
  # The modulus's top bit: the first six bits of its first byte.
  string(SUBSTRING "${body}" 44 1 top)
  string(FIND "${_BM_BASE64}" "${top}" top_value)
  # Its last byte's low bit (odd modulus) lies in character 726, and the
  # exponent INTEGER 02 03 01 00 01 (65537) fills the rest.
  string(SUBSTRING "${body}" 726 1 low)
  string(FIND "${_BM_BASE64}" "${low}" low_value)
  math(EXPR low_bits "${low_value} % 8")
  string(SUBSTRING "${body}" 727 9 tail)
  if(top_value LESS 32 OR NOT low_bits EQUAL 4 OR NOT tail STREQUAL "CAwEAAQ==")
    _bm_key_error("${pem_file}" "it is not a 4096-bit RSA public key with an odd modulus and exponent 65537")
  endif()
endfunction()

# The SHA-256 of the key's DER form, as `brackmoss-publish key-info` prints it,
# so the configure log says which key this build takes. Empty without openssl.
function(_bm_key_fingerprint pem_file out_var)
  set(${out_var} "" PARENT_SCOPE)
  find_program(BM_OPENSSL_EXECUTABLE openssl)
  if(NOT BM_OPENSSL_EXECUTABLE)
    return()
  endif()
  set(der "${CMAKE_BINARY_DIR}/generated/public_key.der")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
  execute_process(
    COMMAND "${BM_OPENSSL_EXECUTABLE}" pkey -pubin -in "${pem_file}" -outform DER -out "${der}"
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0 AND EXISTS "${der}")
    file(SHA256 "${der}" fingerprint)
    set(${out_var} "${fingerprint}" PARENT_SCOPE)
  endif()
  file(REMOVE "${der}")
endfunction()

function(embed_public_key pem_file out_file)
  if(NOT EXISTS "${pem_file}" OR IS_DIRECTORY "${pem_file}")
    message(FATAL_ERROR "BRACKMOSS_PUBLIC_KEY: no such file: ${pem_file}")
  endif()
  file(READ "${pem_file}" pem)
  string(REGEX REPLACE "\n$" "" pem "${pem}")
  _bm_check_key_form("${pem_file}" "${pem}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  _bm_key_fingerprint("${pem_file}" fingerprint)
  if(fingerprint)
    message(STATUS "Updater public key: ${pem_file}\n"
      "   SHA-256 fingerprint ${fingerprint}\n"
      "   (brackmoss-publish key-info on the key or on the built updater prints the same)")
  else()
    message(STATUS "Updater public key: ${pem_file} (no openssl to print its fingerprint)")
  endif()
  set(BRACKMOSS_PUBLIC_KEY_FINGERPRINT "${fingerprint}" CACHE INTERNAL
    "SHA-256 of the embedded public key's DER form")

  file(READ "${CMAKE_SOURCE_DIR}/keys/dev-public.pem" dev_pem)
  string(REGEX REPLACE "\n$" "" dev_pem "${dev_pem}")
  if(pem STREQUAL dev_pem)
    message(WARNING
      "THE DEVELOPMENT KEY IS BUILT IN.\n"
      "  ********************************************************************\n"
      "  *  This updater accepts updates signed with keys/dev-private.pem,  *\n"
      "  *  which is in the repository: anyone can sign updates for it.     *\n"
      "  *  Such a build must NEVER ship. Set BRACKMOSS_PUBLIC_KEY to your  *\n"
      "  *  studio's own 4096-bit RSA public key.                           *\n"
      "  ********************************************************************")
  endif()

  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"// Generated from ${pem_file}; do not edit.
namespace bm {
extern const char kEmbeddedPublicKeyPem[];
const char kEmbeddedPublicKeyPem[] = R\"PEM(${pem})PEM\";
}  // namespace bm
")
endfunction()
