# The installable packages, made by cpack in a build folder:
#   Linux (production build): cpack -G DEB   -> quelvar-connect_<version>_amd64.deb
#   Windows (cross build):    cpack -G NSIS  -> quelvar-connect-<version>-setup.exe
set(CPACK_PACKAGE_NAME quelvar-connect)
set(CPACK_PACKAGE_VENDOR "Quelvar")
set(CPACK_PACKAGE_VERSION ${VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quelvar Connect back end: the connection service and the helper service")
set(CPACK_PACKAGE_CONTACT "Quelvar Connect developers <connect@quelvar.invalid>")
set(CPACK_STRIP_FILES TRUE)
# Folders the packages make: root's alone to write.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/windows_package.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian/debian_package.cmake)
endif()
include(CPack)
