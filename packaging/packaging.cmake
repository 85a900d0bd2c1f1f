# Running the server as a system service: the readiness notices to systemd,
# the install layout ("make install"), the Debian package ("make deb") and
# the tests of both.
#
# Layout, for an installation prefix P (/usr/local for "make install", /usr
# for the package):
#   P/sbin/voxtrel-server                            the service, headless
#   P/share/voxtrel-server/{sqlite_sql,mysql_sql,httpdocs,tcpquerydocs}
#   /etc/voxtrel-server/{server.ini,bad_names.txt}   configuration
#   /var/lib/voxtrel-server/                         database, whitelist.txt
#   /var/log/voxtrel-server/                         server.log
#   the systemd unit, the logrotate snippet, the manual page
# and, in a build with the desktop shell, the desktop front end:
#   P/lib/voxtrel-server/voxtrel-server              the server with the shell
#   P/bin/voxtrel-server-desktop                     its launcher (per-user state)
#   P/share/applications, P/share/icons             its desktop entry and icon
# Each half is an install component ("server", "desktop") and a package of
# its own: a headless machine gets no desktop library.
# The unit's command line names every file, so the server needs no path
# logic of its own for this layout.

# ---- readiness notices ------------------------------------------------------
# libsystemd is optional: without it the server builds and runs the same, and
# the unit it installs does not wait for a notice it cannot get.
pkg_check_modules(LIBSYSTEMD QUIET IMPORTED_TARGET libsystemd)
if(LIBSYSTEMD_FOUND)
  target_link_libraries(vx_process PRIVATE PkgConfig::LIBSYSTEMD)
  target_compile_definitions(vx_process PRIVATE VX_HAVE_SYSTEMD=1)
  set(vx_service_type notify)
else()
  message(STATUS "libsystemd not found: the server is built without systemd readiness notices")
  set(vx_service_type exec)
endif()

# ---- version ----------------------------------------------------------------
file(STRINGS ${PROJECT_SOURCE_DIR}/src/process/version.h vx_version_lines REGEX "kVersion[A-Za-z]+ = [0-9]+")
set(VX_VERSION "")
foreach(part Major Minor Release Build)
  string(REGEX MATCH "kVersion${part} = ([0-9]+)" _ "${vx_version_lines}")
  list(APPEND VX_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN VX_VERSION "." VX_VERSION)
if(NOT VX_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no version found in src/process/version.h (got \"${VX_VERSION}\")")
endif()

# ---- install layout ---------------------------------------------------------
# Configuration, state and log stay in /etc and /var whatever the prefix: an
# administrator looks for them there, and the unit's sandbox opens exactly
# these folders for writing.
set(VX_SYSCONFDIR /etc/voxtrel-server)
set(VX_STATEDIR /var/lib/voxtrel-server)
set(VX_LOGDIR /var/log/voxtrel-server)
set(VX_DEB_MAINTAINER "Voxtrel Server developers <packaging@voxtrel.example.org>"
    CACHE STRING "Maintainer field and changelog signature of the Debian package")

# The service: without the shell where this build has one.
if(VX_DESKTOP)
  install(TARGETS voxtrel-server-headless RUNTIME DESTINATION sbin COMPONENT server)
  # The desktop entry runs the launcher, which gives the server a state folder
  # of the user's own (the defaults beside the executable are not writable).
  install(TARGETS voxtrel-server RUNTIME DESTINATION lib/voxtrel-server COMPONENT desktop)
  install(PROGRAMS packaging/voxtrel-server-desktop DESTINATION bin COMPONENT desktop)
  install(FILES packaging/org.voxtrel.Server.desktop DESTINATION share/applications COMPONENT desktop)
  install(FILES packaging/org.voxtrel.Server.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
else()
  install(TARGETS voxtrel-server RUNTIME DESTINATION sbin COMPONENT server)
endif()
install(DIRECTORY sql/sqlite_sql sql/mysql_sql httpdocs tcpquerydocs DESTINATION share/voxtrel-server
        COMPONENT server)
install(DIRECTORY DESTINATION ${VX_STATEDIR} COMPONENT server)
install(DIRECTORY DESTINATION ${VX_LOGDIR} COMPONENT server)

# Debian wants the changelog compressed without a time stamp (gzip -n), so
# the package builds the same twice.
configure_file(packaging/deb/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES packaging/deb/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/voxtrel-server COMPONENT server)
if(VX_DESKTOP)
  install(FILES packaging/deb/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION share/doc/voxtrel-server-desktop COMPONENT desktop)
endif()

# The unit, server.ini, the logrotate snippet and the manual pages name paths
# under the prefix, which "cmake --install --prefix" may change after the
# build: they are made at install time, each by the part it belongs to.
foreach(part server desktop)
  if(part STREQUAL "desktop" AND NOT VX_DESKTOP)
    continue()
  endif()
  install(CODE "
    set(VX_PART \"${part}\")
    set(VX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(VX_GENERATED_DIR \"${CMAKE_BINARY_DIR}/packaging/generated\")
    set(VX_VERSION \"${VX_VERSION}\")
    set(VX_SYSCONFDIR \"${VX_SYSCONFDIR}\")
    set(VX_STATEDIR \"${VX_STATEDIR}\")
    set(VX_LOGDIR \"${VX_LOGDIR}\")
    set(VX_SERVICE_TYPE \"${vx_service_type}\")
  " COMPONENT ${part})
  install(SCRIPT packaging/install_generated.cmake COMPONENT ${part})
endforeach()

# ---- Debian package ("make deb", cpack -G DEB) ------------------------------
# CPack packs what the install rules above lay out, so "make install" and
# the package cannot drift apart; the maintainer scripts add the user and
# the service handling that debhelper would otherwise generate.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME voxtrel-server)
set(CPACK_PACKAGE_VERSION ${VX_VERSION})
set(CPACK_PACKAGE_CONTACT "${VX_DEB_MAINTAINER}")
# One package per install component: voxtrel-server (the service) and
# voxtrel-server-desktop (the desktop front end), as Debian splits a program
# whose desktop part pulls in libraries a server has no use for.
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(VX_DESKTOP)
  set(CPACK_COMPONENTS_ALL server desktop)
else()
  set(CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME voxtrel-server)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME voxtrel-server-desktop)
# /etc and /var are outside the prefix: CPack installs into a staging root
# (DESTDIR) with the package's own prefix, which the generated files name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "voxtrel-server-desktop")
# The desktop front end runs the service package's scripts, pages and help
# files from /usr/share/voxtrel-server; it needs the same version of them.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "voxtrel-server (= ${VX_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "voice-conferencing server
One process hosts many virtual servers, each a voice conference on a UDP
port of its own with a tree of channels, accounts, permissions and bans.
Administrators use a line-based TCP query and a web administration site.
Data lives in SQLite, or in MariaDB or MySQL.

The package runs the server as the systemd service voxtrel-server under a
system user of its own. It needs no desktop libraries; the desktop front
end is in voxtrel-server-desktop.")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "voice-conferencing server - desktop front end
Runs the Voxtrel Server voice-conferencing server from a desktop session,
with a splash window, a tray icon whose menu opens the web administration
and shows this machine's addresses, and a dialog with the first-start
passwords. Settings, database and log live in a folder of the user's own.
The menu entry \"Voxtrel Server\" starts it.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# ---- tests ------------------------------------------------------------------
# One installation into a scratch root (DESTDIR, prefix /usr) serves the
# tests that look at installed files.
if(VX_TESTS)
  set(vx_install_root ${CMAKE_BINARY_DIR}/packaging/test-root)
  add_test(NAME packaging_install
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/install_root.sh ${CMAKE_BINARY_DIR} ${vx_install_root})
  add_test(NAME packaging_install_cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${vx_install_root})
  set_tests_properties(packaging_install PROPERTIES FIXTURES_SETUP PackagingRoot TIMEOUT 300)
  set_tests_properties(packaging_install_cleanup PROPERTIES FIXTURES_CLEANUP PackagingRoot)

  # The first start binds the default ports: a network namespace of its own.
  add_test(NAME packaging_installed_server_runs_with_the_unit_command_line
           COMMAND ${PROJECT_SOURCE_DIR}/tests/netns_run.sh
                   sh ${PROJECT_SOURCE_DIR}/tests/packaging/installed_server_test.sh ${vx_install_root})
  add_test(NAME packaging_unit_passes_systemd_verify
           COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/unit_verify_test.sh ${vx_install_root})
  add_test(NAME packaging_desktop_launcher_runs_the_server_in_a_user_folder
           COMMAND ${PROJECT_SOURCE_DIR}/tests/netns_run.sh
                   sh ${PROJECT_SOURCE_DIR}/tests/packaging/desktop_launcher_test.sh ${vx_install_root})
  set_tests_properties(packaging_installed_server_runs_with_the_unit_command_line
                       packaging_unit_passes_systemd_verify
                       packaging_desktop_launcher_runs_the_server_in_a_user_folder
                       PROPERTIES FIXTURES_REQUIRED PackagingRoot TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
