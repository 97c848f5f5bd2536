# Installation and the Debian package.
#
# Included from the top-level CMakeLists.txt after the archive-downloader
# target. `cmake --install` puts the binary in bin/ and its manual page in
# share/man/man1/ under the prefix; `cpack` (run in the build directory)
# makes archive-downloader_<version>_<arch>.deb from the same rules.

include(GNUInstallDirs)

install(TARGETS archive-downloader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page with the project's version filled in, gzipped as Debian
# ships manual pages (-n keeps the name and time out: the same page gives
# the same bytes).
find_program(AD_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/man/archive-downloader.1.in
               ${PROJECT_BINARY_DIR}/man/archive-downloader.1 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/man/archive-downloader.1.gz
  COMMAND ${AD_GZIP} -9 -n -k -f archive-downloader.1
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
  DEPENDS ${PROJECT_BINARY_DIR}/man/archive-downloader.1
  VERBATIM)
add_custom_target(manpage ALL
  DEPENDS ${PROJECT_BINARY_DIR}/man/archive-downloader.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/archive-downloader.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME archive-downloader)
set(AD_PACKAGE_MAINTAINER "archive-downloader maintainers <root@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${AD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "fetch filings from an HTTPS filing archive into a directory or tar batches")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads a manifest of filings (JSON lines), fetches each filing's objects \
over HTTPS, stores their documents as plain files or size-capped tar batches \
and prints one JSON event per filing. Keeps no state between runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: from the shared libraries the binary links (dpkg-shlibdeps). The
# root certificates are built in, so there is no run-time dependency on a
# certificate store.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
