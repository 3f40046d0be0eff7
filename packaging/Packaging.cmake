# Installation (GNUInstallDirs) and the Debian package (CPack DEB).
#
#   bin/         qoro-server, qoro-identity, qoro-hpk, qoro (the client)
#   lib[/<arch>]/qoro/Qoro.so
#   libexec/qoro/qoro-setup        prepares the runtime folder
#   share/qoro/schema/*.sql        the event store's schema per dialect
#   share/doc/qoro/                README.md, docs/ (what README links to),
#                                  examples/ (configuration,
#                                  demo identity users, a Prometheus job)
#   /etc/qoro/                     LocalKeepra.ini, Qoro.ini (configuration)
#   lib/systemd/system/qoro.service
# The paths written into the unit and the setup script are those of the
# configured prefix: configure with -DCMAKE_INSTALL_PREFIX=/usr for a
# system install or the Debian package.
include(GNUInstallDirs)
set(QORO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qoro)

set(QORO_LIBRARY_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/qoro)
set(QORO_LIBEXECDIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/qoro)
file(RELATIVE_PATH QORO_SETUP_TO_BINDIR ${QORO_LIBEXECDIR} ${CMAKE_INSTALL_FULL_BINDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/qoro.service.in ${PROJECT_BINARY_DIR}/packaging/qoro.service
  @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/qoro-setup ${PROJECT_BINARY_DIR}/packaging/qoro-setup
  @ONLY)

install(TARGETS qoro-server qoro-identity qoro-hpk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS Qoro LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/qoro)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/cli/qoro DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/qoro-setup
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qoro)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/schema/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qoro/schema
  FILES_MATCHING PATTERN "*.sql")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QORO_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${QORO_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md")
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/examples/LocalKeepra.ini
    ${CMAKE_CURRENT_LIST_DIR}/examples/Qoro.ini
    ${CMAKE_CURRENT_LIST_DIR}/examples/prometheus.yml
    ${PROJECT_SOURCE_DIR}/tools/identity/demo-users.ini
  DESTINATION ${QORO_DOCDIR}/examples)
install(FILES
    ${CMAKE_CURRENT_LIST_DIR}/examples/LocalKeepra.ini
    ${CMAKE_CURRENT_LIST_DIR}/examples/Qoro.ini
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qoro)
install(FILES ${PROJECT_BINARY_DIR}/packaging/qoro.service
  DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_NAME qoro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Qoro event-distribution service")
set(CPACK_PACKAGE_CONTACT "Qoro maintainers <qoro@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
