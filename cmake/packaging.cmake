# Where an install puts the tool and its manuals, and the packages CPack makes
# of it: a Debian package on Linux, a zip for Windows.
include(GNUInstallDirs)

if(WIN32)
  # A Windows user unpacks the tool into a folder of its own and runs it
  # there, so the program and its READMEs, English and Japanese, stand at the
  # top.
  install(TARGETS dirtot RUNTIME DESTINATION . COMPONENT program)
  install(FILES doc/README-windows.txt doc/README-windows.ja.txt DESTINATION . COMPONENT program)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS dirtot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES doc/dirtot.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
  install(FILES doc/dirtot.ja.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1 RENAME dirtot.1
          COMPONENT manual)

  # A Debian package holds its manual pages and changelog compressed,
  # reproducibly (no name or time in the header), and its copyright notice; a
  # plain install holds the pages as they are written. Only the package asks
  # for this component.
  find_program(DIRTOT_GZIP gzip REQUIRED)
  set(compressed)
  foreach(source doc/dirtot.1 doc/dirtot.ja.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(
      OUTPUT ${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${name}
      COMMAND ${DIRTOT_GZIP} -9nf ${name}
      DEPENDS ${source}
      COMMENT "Compressing ${name} for the Debian package"
      VERBATIM)
    list(APPEND compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(dirtot_debian_files ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dirtot.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dirtot.ja.1.gz RENAME dirtot.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/ja/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

  # The package takes the program and the Debian files, not the plain page.
  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};program;/"
      "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};debian;/")
endif()

set(CPACK_PACKAGE_NAME dirtot)
set(CPACK_PACKAGE_VENDOR "dirtot maintainers")
set(CPACK_PACKAGE_CONTACT "dirtot maintainers <maintainers@users.noreply.c-seed-09a64ea7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report how much space a directory tree takes")
set(CPACK_PACKAGE_DESCRIPTION [[
dirtot walks a directory tree depth first and reports, for every file and
directory, the bytes of its files and the space they occupy on the drive in
whole clusters, in kilobytes of 1000 bytes, and closes with a grand total.
The same report is written to the list file DIRTOT.LST in the current
directory, stamped with Japan time. A display level chooses how deep the
listing goes, or asks for a two-line summary only.

The tool comes from Windows: its paths begin with a drive letter, which is
mapped to /mnt/<letter> or, for C:, to the root directory. Its texts are
Japanese, written in UTF-8 or Shift_JIS as the locale asks.]])
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
