# Runs the tests' Windows programs under Wine, in a prefix of their own whose
# ANSI code page is 932. 64-bit Wine ends a 32-bit program with status 0
# without running it, so only the x86-64 build gets an emulator.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  return()
endif()
find_program(DIRTOT_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(DIRTOT_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT DIRTOT_WINE OR NOT DIRTOT_WINESERVER)
  message(WARNING "Wine (wine64 and wineserver in /usr/lib/wine) is missing: "
                  "the Windows tests are built but cannot run")
  set(DIRTOT_WINE "")
  return()
endif()

# One throwaway prefix per build tree, removed when a test run ends.
string(MD5 DIRTOT_BUILD_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${DIRTOT_BUILD_HASH}" 0 12 DIRTOT_BUILD_HASH)
set(DIRTOT_WINEPREFIX "/tmp/dirtot-wine-${DIRTOT_BUILD_HASH}")
set(DIRTOT_WINE_ENVIRONMENT
    WINEPREFIX=${DIRTOT_WINEPREFIX} WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${DIRTOT_WINE_ENVIRONMENT} ${DIRTOT_WINE})
