# Shell completions and manual pages, generated at build time from the option table in
# src/grammar by a small program, so that they always describe the parsers that were built.
#
# KX_MAN_PAGES and KX_COMPLETIONS list the generated files (full paths) for the install rules;
# the target kx_docs builds them.
add_executable(generate_docs ${PROJECT_SOURCE_DIR}/docs/generate_docs.cc)
target_link_libraries(generate_docs PRIVATE kx_grammar)

set(kx_docs_out ${CMAKE_BINARY_DIR}/share)
set(KX_MAN_PAGES ${kx_docs_out}/man/keplux.1 ${kx_docs_out}/man/keplux-dev-gateway.1)
set(KX_COMPLETIONS ${kx_docs_out}/completions/keplux.bash ${kx_docs_out}/completions/_keplux
                   ${kx_docs_out}/completions/keplux.fish)
add_custom_command(
  OUTPUT ${KX_MAN_PAGES} ${KX_COMPLETIONS}
  COMMAND generate_docs ${PROJECT_SOURCE_DIR}/docs ${kx_docs_out} ${PROJECT_VERSION}
  DEPENDS generate_docs ${PROJECT_SOURCE_DIR}/docs/keplux.1.in
          ${PROJECT_SOURCE_DIR}/docs/keplux-dev-gateway.1.in
  COMMENT "Generating completions and manual pages from the option table"
  VERBATIM)
add_custom_target(kx_docs ALL DEPENDS ${KX_MAN_PAGES} ${KX_COMPLETIONS})
