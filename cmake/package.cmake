# Install rules and the Debian package.
#
# `cmake --install` puts the two programs, their manual pages, the shell completions and the
# package documents under CMAKE_INSTALL_PREFIX; `cpack` (DEB) turns the same rules into
# keplux_VERSION_ARCH.deb with prefix /usr. Tests, test helpers and benchmarks have no install
# rule, so they never reach an install tree or the package.
include(GNUInstallDirs)

set(KEPLUX_PACKAGE_MAINTAINER "Keplux developers <dev@keplux.dev>"
    CACHE STRING "Maintainer field of the Debian package")

# Directories the install creates are 0755 whatever the umask of the person installing.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The installed programs read input from the network; resolve every symbol at start so that the
# whole relocation table can be made read-only (full RELRO) before any of it is parsed.
foreach(program keplux keplux-dev-gateway)
  target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
endforeach()
install(TARGETS keplux keplux-dev-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian wants manual pages and changelogs compressed with gzip -9n: no name or time stamp in
# the header, so the same page always gives the same bytes. man reads them as they are.
find_program(KEPLUX_GZIP gzip REQUIRED)
function(kx_gzip_file src dst)
  add_custom_command(OUTPUT ${dst}
    COMMAND sh -c "\"$1\" -9nc -- \"$2\" > \"$3.tmp\" && mv -f -- \"$3.tmp\" \"$3\""
            sh ${KEPLUX_GZIP} ${src} ${dst}
    DEPENDS ${src}
    VERBATIM)
endfunction()

set(kx_gzipped)
set(kx_doc_out ${CMAKE_BINARY_DIR}/package-docs)

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${kx_doc_out}/changelog @ONLY)
kx_gzip_file(${kx_doc_out}/changelog ${kx_doc_out}/changelog.gz)
list(APPEND kx_gzipped ${kx_doc_out}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${kx_doc_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(DEFINED KX_MAN_PAGES)
  foreach(page IN LISTS KX_MAN_PAGES)
    get_filename_component(name ${page} NAME)
    kx_gzip_file(${page} ${kx_doc_out}/man1/${name}.gz)
    list(APPEND kx_gzipped ${kx_doc_out}/man1/${name}.gz)
    install(FILES ${kx_doc_out}/man1/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

if(DEFINED KX_COMPLETIONS)
  foreach(script IN LISTS KX_COMPLETIONS)
    get_filename_component(name ${script} NAME)
    if(name STREQUAL "keplux.bash")
      install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
              RENAME keplux)
    elseif(name STREQUAL "_keplux")
      install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    elseif(name STREQUAL "keplux.fish")
      install(FILES ${script} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
    else()
      message(FATAL_ERROR "No install place for the completion script ${script}")
    endif()
  endforeach()
endif()

add_custom_target(kx_package_docs ALL DEPENDS ${kx_gzipped})
if(TARGET kx_docs)
  add_dependencies(kx_package_docs kx_docs)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keplux)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KEPLUX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEPLUX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://keplux.dev)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bubblewrap)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"client for the Keplux web-app hosting platform
keplux creates apps on the Keplux platform and keeps each app's management
key private on this machine. It publishes folders and ZIP archives through a
resumable, verified upload, serves local folders and loopback services through
the platform, calls an app's private API with secrets redacted, browses apps in
a terminal interface, and runs every command inside a Bubblewrap sandbox.
.
keplux-dev-gateway is a local development gateway that speaks the platform's
gateway contract on loopback, for trying and testing everything offline.")
include(CPack)

# The package as a user gets it, checked from the optimised build only: a sanitizer build is no
# package anyone ships. Labelled so that `ctest -L package` runs it alone.
if(KEPLUX_TESTS AND NOT KEPLUX_SANITIZE)
  set(kx_package_check_args)
  if(DEFINED KX_MAN_PAGES AND DEFINED KX_COMPLETIONS)
    list(APPEND kx_package_check_args --with-docs)
  endif()
  add_test(NAME package_deb
           COMMAND ${PROJECT_SOURCE_DIR}/tests/check-package ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
                   ${kx_package_check_args})
  set_tests_properties(package_deb PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
