# Embeds a PEM bundle of root certificates into the binary.
#
# Included from the top-level CMakeLists.txt, it defines ad_embed_roots().
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -P embed_roots.cmake), it
# writes a C++ source defining ad::builtin_root_certs_pem().

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" pem)
  string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
  if(first EQUAL -1)
    message(FATAL_ERROR "${INPUT} holds no PEM certificate")
  endif()
  # The raw string delimiter cannot occur in PEM text (base64 and headers).
  set(out "// Generated from ${INPUT} by cmake/embed_roots.cmake.\n")
  string(APPEND out "#include \"http/root_certs.h\"\n\n")
  string(APPEND out "namespace ad {\n\nnamespace {\n\n")
  string(APPEND out "constexpr char kRootsPem[] = R\"pem(${pem})pem\";\n\n")
  string(APPEND out "}  // namespace\n\n")
  string(APPEND out "std::string_view builtin_root_certs_pem() {\n")
  string(APPEND out "  return {kRootsPem, sizeof kRootsPem - 1};\n}\n\n")
  string(APPEND out "}  // namespace ad\n")
  file(WRITE "${OUTPUT}.tmp" "${out}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(AD_ROOT_CERTS_PEM "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of public root certificates embedded into the binary")
set(_ad_embed_roots_script "${CMAKE_CURRENT_LIST_FILE}")

# Adds the generated source with the embedded roots to `target`.
function(ad_embed_roots target)
  set(out "${CMAKE_BINARY_DIR}/generated/root_certs_data.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${AD_ROOT_CERTS_PEM} -DOUTPUT=${out}
            -P "${_ad_embed_roots_script}"
    DEPENDS "${AD_ROOT_CERTS_PEM}" "${_ad_embed_roots_script}"
    COMMENT "Embedding root certificates from ${AD_ROOT_CERTS_PEM}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
