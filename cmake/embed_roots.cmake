# Embeds a PEM bundle of root certificates into the binary.
#
# Included from the top-level CMakeLists.txt, it defines ad_embed_roots(),
# which builds the tool cmake/embed_roots.cc and has it write a C++ source
# defining ad::embedded_roots().

set(AD_ROOT_CERTS_PEM "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of public root certificates embedded into the binary")

add_executable(embed_roots "${CMAKE_CURRENT_LIST_DIR}/embed_roots.cc")
target_link_libraries(embed_roots PRIVATE OpenSSL::Crypto)

# Adds the generated source with the embedded roots to `target`.
function(ad_embed_roots target)
  set(out "${CMAKE_BINARY_DIR}/generated/root_certs_data.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND embed_roots ${AD_ROOT_CERTS_PEM} ${out}
    DEPENDS "${AD_ROOT_CERTS_PEM}" embed_roots
    COMMENT "Embedding root certificates from ${AD_ROOT_CERTS_PEM}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
