# Install rules and the Debian package.
#
# `cmake --install <build> --prefix <prefix>` puts the driver (and the setup
# library, where it is built) in <libdir>/odbc beside the other ODBC drivers,
# the unixODBC registration template in <datadir>/tarnell/odbcinst.ini, the
# dialog program tarnell_dsn_dialog in <bindir> with its manual page when it was
# built (examples/CMakeLists.txt), and the
# README, the docs and a sample data source in <datadir>/doc/tarnell, the docs
# in docs/ beside the README as in the source tree, where its links lead. The
# template names the installed files by their full paths, so it is written at
# install time, when the prefix is final. Every file is installed by a rule the
# install manifest (install_manifest.txt) records, so the manifest removes all
# of it. `cpack -G DEB` in a build configured
# with CMAKE_INSTALL_PREFIX=/usr makes the package whose maintainer scripts
# register and unregister the driver with odbcinst.
include(GNUInstallDirs)

set(TARNELL_DRIVER_DIR ${CMAKE_INSTALL_LIBDIR}/odbc)
set(TARNELL_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/tarnell)
set(TARNELL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tarnell)
set(TARNELL_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# A shared library per product, versioned like the project; unixODBC loads them
# by the SONAME file, so no development link is installed.
set(tarnell_installed_libraries Tarnell)
if(TARGET TarnellSetup)
  list(APPEND tarnell_installed_libraries TarnellSetup)
endif()
# The libraries must be built before anything is copied (the main job builds
# both): an install that stopped at a missing one would leave half a product.
list(JOIN tarnell_installed_libraries " " tarnell_library_targets)
foreach(lib ${tarnell_installed_libraries})
  install(CODE "
    if(NOT EXISTS \"$<TARGET_FILE:${lib}>\")
      message(FATAL_ERROR \"Nothing installed: $<TARGET_FILE_NAME:${lib}> is not built; build the libraries first: \"
                          \"cmake --build ${CMAKE_BINARY_DIR} --target ${tarnell_library_targets}\")
    endif()
  ")
endforeach()
foreach(lib ${tarnell_installed_libraries})
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${lib} LIBRARY DESTINATION ${TARNELL_DRIVER_DIR} NAMELINK_SKIP)
endforeach()

# The registration template, from packaging/odbcinst.ini.in, with the
# install-time prefix (DESTDIR is where a package is staged, not where it lands):
# written into the build tree when installing, then installed as a file, so the
# install manifest lists it.
set(tarnell_setup_file "")
if(TARGET TarnellSetup)
  set(tarnell_setup_file "libTarnellSetup.so.${PROJECT_VERSION_MAJOR}")
endif()
set(tarnell_registration ${CMAKE_BINARY_DIR}/packaging/odbcinst.ini)
install(CODE "
  set(TARNELL_DRIVER_FILE \"\${CMAKE_INSTALL_PREFIX}/${TARNELL_DRIVER_DIR}/libTarnell.so.${PROJECT_VERSION_MAJOR}\")
  set(TARNELL_SETUP_LINE \"\")
  if(NOT \"${tarnell_setup_file}\" STREQUAL \"\")
    set(TARNELL_SETUP_LINE \"Setup = \${CMAKE_INSTALL_PREFIX}/${TARNELL_DRIVER_DIR}/${tarnell_setup_file}\n\")
  endif()
  configure_file(\"${TARNELL_PACKAGING_DIR}/odbcinst.ini.in\" \"${tarnell_registration}\" @ONLY)
")
install(FILES ${tarnell_registration} DESTINATION ${TARNELL_SHARE_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${TARNELL_DOC_DIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${TARNELL_DOC_DIR}/docs)
install(FILES ${TARNELL_PACKAGING_DIR}/odbc.ini.sample DESTINATION ${TARNELL_DOC_DIR}/examples
        RENAME odbc.ini)

# Debian wants its copyright file and a compressed change log beside the docs
# (a native package: the log is changelog.gz).
set(tarnell_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
file(WRITE ${tarnell_changelog}
"tarnell (${PROJECT_VERSION}) unstable; urgency=medium

  * Built from the Tarnell source tree.

 -- The Tarnell developers <developers@tarnell.example>  Mon, 14 Dec 2026 00:00:00 +0000
")
execute_process(COMMAND gzip -9nc ${tarnell_changelog} OUTPUT_FILE ${tarnell_changelog}.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${TARNELL_PACKAGING_DIR}/copyright ${tarnell_changelog}.gz DESTINATION ${TARNELL_DOC_DIR})

set(CPACK_PACKAGE_NAME tarnell)
set(CPACK_PACKAGE_VENDOR "The Tarnell developers")
set(CPACK_PACKAGE_CONTACT "The Tarnell developers <developers@tarnell.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ODBC driver for Microsoft SQL Server")
set(CPACK_PACKAGE_DESCRIPTION
"Tarnell is an ODBC 3.x driver for Microsoft SQL Server, loaded through the
unixODBC Driver Manager. It speaks TDS 7.x itself and carries its own record
cache and type converters. The package registers the driver with unixODBC
under the name Tarnell.")
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' own needs come from dpkg-shlibdeps; odbcinst runs the
# registration, and unixodbc is the Driver Manager that loads the driver.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "unixodbc, odbcinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${TARNELL_PACKAGING_DIR}/postinst;${TARNELL_PACKAGING_DIR}/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
