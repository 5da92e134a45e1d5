# Where an install puts the tool and its manual.
include(GNUInstallDirs)

install(TARGETS dirtot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES doc/dirtot.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
