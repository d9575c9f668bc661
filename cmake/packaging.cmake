# Installed layout and the Debian package. Binaries come from their own
# install() lines; this adds the systemd unit, the examples and CPack.
include(GNUInstallDirs)

# Relative to the prefix: /usr/lib/systemd/system for a /usr install.
# Not CMAKE_INSTALL_LIBDIR, which carries the multiarch triplet on Debian.
set(QOR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd unit, relative to the install prefix")
set(QOR_PACKAGE_MAINTAINER "QOR maintainers <qor@morvane.example>" CACHE STRING
    "Maintainer field of the Debian package")

# The Debian revision: the package is not native, so its changelog is
# changelog.Debian.gz.
set(QOR_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package version")
set(QOR_PACKAGE_LICENSE "proprietary" CACHE STRING
    "License short name in /usr/share/doc/qor/copyright")
set(QOR_PACKAGE_LICENSE_TEXT "All rights reserved by the copyright holder." CACHE STRING
    "License text (or where to find it) in /usr/share/doc/qor/copyright")

set(QOR_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/packaging/qor.service.in)
configure_file(${CMAKE_SOURCE_DIR}/packaging/install_unit.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/install_unit.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/packaging/install_unit.cmake)

# Examples only: the live /etc/qor/config.json holds the device's secrets and
# is written by the operator, never by the package.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.example.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME config.json)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/qor.default
              ${CMAKE_SOURCE_DIR}/packaging/hardening.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian policy: every package carries its copyright and a compressed
# changelog. SOURCE_DATE_EPOCH, when set, fixes the dates.
string(TIMESTAMP QOR_COPYRIGHT_YEAR "%Y" UTC)
string(TIMESTAMP QOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(QOR_GZIP gzip REQUIRED)
execute_process(COMMAND ${QOR_GZIP} -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VENDOR Morvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_PACKAGE_RELEASE})
set(CPACK_PACKAGE_CONTACT ${QOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "over-the-air update agent for devices")
# CPack takes the synopsis from the summary above; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "QOR keeps the software of a device up to date. At every polling interval it
asks the device API for the newest signed release manifest, verifies its
signature against the configured public keys, downloads every changed file
with a SHA-256 check and installs it in place, keeping a backup of each
replaced file and reverting them all when a step fails. Every status change
is reported to the device API.

This package holds the agent, its systemd service, and qor-manifest, the
release author's tool for signing and checking manifests.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QOR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A Homepage must be a web address; the default documentation is the README.
if(QOR_DOCS_URL MATCHES "^https?://")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QOR_DOCS_URL})
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build names the target's architecture (see cmake/toolchains/);
# without it CPack asks dpkg for the build machine's.
if(QOR_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QOR_DEB_ARCHITECTURE})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Install with DESTDIR and the real prefix, so the unit names /usr/bin/qor.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(QOR_EXTRA_CA_FILE STREQUAL "${CMAKE_BINARY_DIR}/test-ca/ca.pem")
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/warn_test_ca.cmake)
endif()
# package_source: the source tree without build trees and git data.
set(CPACK_SOURCE_GENERATOR TGZ)
# No backslashes: CPack writes these into its own CMake file, where "\\." would
# be read again as an invalid escape.
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/build-[^/]*/" "[.]swp$")
include(CPack)
