# The Debian package: the build's runtime folder under /opt/quelvar-connect, the two systemd units
# in the folder the "-service" verbs use, and the default drive root with the install folder on
# drive C holding links to the executables under their Windows names.
set(QUELVAR_PACKAGE_DIR /opt/quelvar-connect)
set(QUELVAR_PACKAGE_UNIT_DIR /etc/systemd/system)
set(QUELVAR_PACKAGE_DRIVE_ROOT /var/lib/quelvar-connect/drives)  # the services' default
# What the services find in their environment once installed (see the README's settings).
set(QUELVAR_PACKAGE_ENVIRONMENT "ProgramData=C:\\ProgramData")

# The units, written by the same code as "-service install".
set(units_dir ${CMAKE_BINARY_DIR}/packaging/units)
add_custom_command(
  OUTPUT ${units_dir}/quelvar-connect-service.service ${units_dir}/quelvar-helper-service.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${units_dir}
  COMMAND systemd_units ${QUELVAR_PACKAGE_DIR} ${units_dir} ${QUELVAR_PACKAGE_ENVIRONMENT}
  DEPENDS systemd_units
  COMMENT "systemd units of the Debian package"
  VERBATIM)
add_custom_target(debian_units ALL DEPENDS ${units_dir}/quelvar-connect-service.service)

string(REGEX REPLACE "^/" "" package_dir ${QUELVAR_PACKAGE_DIR})
string(REGEX REPLACE "^/" "" drive_root ${QUELVAR_PACKAGE_DRIVE_ROOT})
install(TARGETS quelvar-connect-service quelvar-helper-service RUNTIME DESTINATION ${package_dir})
install(TARGETS powershell_standin RUNTIME DESTINATION ${package_dir}/linux)
install(FILES ${units_dir}/quelvar-connect-service.service ${units_dir}/quelvar-helper-service.service
        DESTINATION etc/systemd/system)
install(DIRECTORY DESTINATION ${package_dir}/lib/win/openvpn/tuntap_win)
install(DIRECTORY DESTINATION "${drive_root}/C/ProgramData")
install(DIRECTORY DESTINATION "${drive_root}/C/Users")
# Links, made in the staging folder: OpenVPN is the machine's, and the install folder on drive C
# names the executables as the services' verbs on each other do.
set(resources "${drive_root}/C/Program Files/Quelvar Connect/resources")
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${resources}/service\" \"\${root}/${resources}/services\")
  file(CREATE_LINK /usr/sbin/openvpn \"\${root}/${package_dir}/lib/win/openvpn/openvpn.exe\" SYMBOLIC)
  file(CREATE_LINK ${QUELVAR_PACKAGE_DIR}/quelvar-connect-service
       \"\${root}/${resources}/service/quelvar-connect-service.exe\" SYMBOLIC)
  file(CREATE_LINK ${QUELVAR_PACKAGE_DIR}/quelvar-helper-service
       \"\${root}/${resources}/services/quelvar-helper-service.exe\" SYMBOLIC)
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded at the first request rather than linked; the rest is what the stand-ins run.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, openvpn, procps, iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
