# The FUSE file system that the end-to-end tests mount as root, built where
# libfuse3 is installed, its path given to the test program `tests` as
# DIRTOT_TESTFS; without it those tests skip themselves. A macro, as the C
# language can be enabled only in a directory's own scope.
macro(dirtot_add_testfs tests source)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
  endif()
  if(FUSE3_FOUND)
    enable_language(C)
    add_executable(dirtot_testfs ${source})
    target_compile_options(dirtot_testfs PRIVATE -Wall -Wextra)
    target_link_libraries(dirtot_testfs PRIVATE PkgConfig::FUSE3)
    target_compile_definitions(${tests} PRIVATE DIRTOT_TESTFS="$<TARGET_FILE:dirtot_testfs>")
    add_dependencies(${tests} dirtot_testfs)
  endif()
endmacro()
