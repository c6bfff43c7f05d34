# Installation: the driver in its own directory, the host module, the
# headers, a pkg-config file and a CMake package, and each tool with its man
# page and bash completion. The Debian packages (debian/, scripts/package)
# split this tree; the layout is the same for `cmake --install --prefix DIR`.
include(CMakePackageConfigHelpers)
include(${CMAKE_CURRENT_LIST_DIR}/tool-docs.cmake)

install(TARGETS kivhnom EXPORT kivhnomTargets LIBRARY DESTINATION ${KIV_DRIVER_DIR})
install(TARGETS morvek EXPORT kivhnomTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/kivhnom DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Each tool: the one line its man page gives as its name, and which of its
# options take a file and which a serial port (for the completion).
kiv_install_tool(hostlink-poll
  NAME "read and write Omron SYSMAC PLC memory over Host Link"
  PATHS --sim-load PORTS --port)
kiv_install_tool(hostlink-sim
  NAME "Omron SYSMAC PLC simulator speaking Host Link on a pseudo-terminal"
  PATHS --load --save --link PORTS --device)
# The gateway is a daemon: its page is in section 8, with its
# configuration's in section 5.
kiv_install_tool(hostlink-gateway
  NAME "serve Omron SYSMAC PLCs on Host Link lines as a Modbus TCP server"
  SECTION 8 FILE_ARGS)
if(TARGET hostlink-gateway)
  # The configuration a service runs with; the example serves simulated PLCs
  # whose memory its state file holds, next to it.
  install(FILES tools/gateway/hostlink-gateway.toml tools/gateway/hostlink-gateway-sim.txt
    DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/hostlink-gateway)
  install(FILES tools/gateway/hostlink-gateway.toml.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endif()

install(FILES README.md docs/manual.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/minimal_host.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT kivhnomTargets NAMESPACE kivhnom:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivhnom)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/kivhnomTargets.cmake\")\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivhnom)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kivhnomConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivhnom)

# The pkg-config file finds its prefix from where it lies, so that it stays
# true for `cmake --install --prefix DIR` whatever prefix was configured.
# Distribution packages, whose prefix is fixed, name it plainly (so the
# driver's path reads /usr/lib/...).
option(KIV_RELOCATABLE_PC "pkg-config file relative to where it is installed" ON)
if(KIV_RELOCATABLE_PC AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH KIV_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" KIV_PC_UP "${KIV_PC_UP}")
  set(KIV_PC_PREFIX "\${pcfiledir}/${KIV_PC_UP}")
else()
  set(KIV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR DRIVERDIR)
  if(dir STREQUAL "DRIVERDIR")
    set(path "${KIV_DRIVER_DIR}")
  else()
    set(path "${CMAKE_INSTALL_${dir}}")
  endif()
  if(IS_ABSOLUTE "${path}")
    set(KIV_PC_${dir} "${path}")
  else()
    set(KIV_PC_${dir} "\${prefix}/${path}")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kivhnom.pc.in [=[
prefix=@KIV_PC_PREFIX@
libdir=@KIV_PC_LIBDIR@
includedir=@KIV_PC_INCLUDEDIR@
# The driver is loaded with dlopen, not linked: hosts find it here.
driverdir=@KIV_PC_DRIVERDIR@
driver=${driverdir}/libkivhnom.so

Name: kivhnom
Description: Omron Host Link driver (KivMain) and its host module (err)
Version: @PROJECT_VERSION@
Libs: -L${libdir} -lmorvek -ldl
Cflags: -I${includedir}
]=])
configure_file(${CMAKE_CURRENT_BINARY_DIR}/kivhnom.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kivhnom.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivhnom.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
