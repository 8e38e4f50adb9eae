# The Windows setup program: both services under "<disk>:\Program Files\Quelvar Connect" (the
# connection service in resources\service, the helper in resources\services, where each looks
# for the other), registered and started through their own "-service" verbs. NSIS.template.in
# beside this file is the whole script.
install(TARGETS quelvar-connect-service RUNTIME DESTINATION resources/service)
install(TARGETS quelvar-helper-service RUNTIME DESTINATION resources/services)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_FILE_NAME "quelvar-connect-${VERSION}-setup")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quelvar Connect")
set(CPACK_NSIS_DISPLAY_NAME "Quelvar Connect")
set(CPACK_NSIS_PACKAGE_NAME "Quelvar Connect")
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})  # where cpack finds NSIS.template.in
