# Embeds the public key PEM text, without its final line feed, as a constant.
function(embed_public_key pem_file out_file)
  if(NOT EXISTS "${pem_file}")
    message(FATAL_ERROR "BRACKMOSS_PUBLIC_KEY: no such file: ${pem_file}")
  endif()
  file(READ "${pem_file}" pem)
  string(REGEX REPLACE "\n$" "" pem "${pem}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pem_file}")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"// Generated from ${pem_file}; do not edit.
namespace bm {
extern const char kEmbeddedPublicKeyPem[];
const char kEmbeddedPublicKeyPem[] = R\"PEM(${pem})PEM\";
}  // namespace bm
")
endfunction()
