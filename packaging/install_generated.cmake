# Runs at install time (cmake --install, make install, cpack): makes the files
# that name installed paths from their templates, for the prefix of this
# installation, and installs them. The variables VX_* come from the install
# code in packaging.cmake.

set(VX_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(VX_SBINDIR "${VX_PREFIX}/sbin")
set(VX_DATADIR "${VX_PREFIX}/share/voxtrel-server")
# Debian 12 keeps the units of its packages in /lib/systemd/system; other
# prefixes use their own lib/systemd/system, which systemd also searches for
# /usr/local.
if(VX_PREFIX STREQUAL "/usr")
  set(vx_unitdir /lib/systemd/system)
else()
  set(vx_unitdir "${VX_PREFIX}/lib/systemd/system")
endif()

set(gen "${VX_GENERATED_DIR}")
set(src "${VX_SOURCE_DIR}/packaging")

# The desktop part: only the launcher's manual page names no path of its own,
# but it is made here like the others.
if(VX_PART STREQUAL "desktop")
  configure_file("${src}/voxtrel-server-desktop.1.in" "${gen}/voxtrel-server-desktop.1" @ONLY)
  execute_process(COMMAND gzip -9nf "${gen}/voxtrel-server-desktop.1" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "${VX_PREFIX}/share/man/man1" TYPE FILE FILES "${gen}/voxtrel-server-desktop.1.gz")
  return()
endif()

configure_file("${src}/voxtrel-server.service.in" "${gen}/voxtrel-server.service" @ONLY)
configure_file("${src}/server.ini.in" "${gen}/server.ini" @ONLY)
configure_file("${src}/voxtrel-server.logrotate.in" "${gen}/logrotate/voxtrel-server" @ONLY)
configure_file("${src}/voxtrel-server.8.in" "${gen}/voxtrel-server.8" @ONLY)
execute_process(COMMAND gzip -9nf "${gen}/voxtrel-server.8" COMMAND_ERROR_IS_FATAL ANY)

file(INSTALL DESTINATION "${vx_unitdir}" TYPE FILE FILES "${gen}/voxtrel-server.service")

# Configuration an administrator may have edited is never replaced by a
# repeated "make install" (a package build always starts from an empty root).
function(vx_install_config dir file)
  get_filename_component(name "${file}" NAME)
  if(EXISTS "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${dir}/${name}")
  else()
    file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${file}")
  endif()
endfunction()
vx_install_config("${VX_SYSCONFDIR}" "${gen}/server.ini")
vx_install_config("${VX_SYSCONFDIR}" "${src}/bad_names.txt")
vx_install_config(/etc/logrotate.d "${gen}/logrotate/voxtrel-server")

file(INSTALL DESTINATION "${VX_PREFIX}/share/man/man8" TYPE FILE FILES "${gen}/voxtrel-server.8.gz")
