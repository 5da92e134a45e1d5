# Runs the tests' Windows programs under Wine, in a prefix of their own whose
# ANSI code page is 932. Each build runs under the loader of its own width:
# 64-bit Wine ends a 32-bit program with status 0 without running it. The
# prefix is a 64-bit one whichever loader makes it, so the 32-bit build meets
# WoW64 as on a 64-bit Windows, and the 64-bit build runs there beside it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(DIRTOT_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  set(DIRTOT_WINE_MISSING "wine64 in /usr/lib/wine")
else()
  find_program(DIRTOT_WINE wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  set(DIRTOT_WINE_MISSING "32-bit Wine (wine in /usr/lib/wine, Debian's wine32:i386)")
endif()
find_program(DIRTOT_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(DIRTOT_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT DIRTOT_WINE OR NOT DIRTOT_WINE64 OR NOT DIRTOT_WINESERVER)
  message(WARNING "Wine (${DIRTOT_WINE_MISSING}, wine64 and wineserver) is missing: "
                  "the Windows tests are built but cannot run")
  set(DIRTOT_WINE "")
  return()
endif()

# One throwaway prefix per build tree, removed when a test run ends.
string(MD5 DIRTOT_BUILD_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${DIRTOT_BUILD_HASH}" 0 12 DIRTOT_BUILD_HASH)
set(DIRTOT_WINEPREFIX "/tmp/dirtot-wine-${DIRTOT_BUILD_HASH}")
set(DIRTOT_WINE_ENVIRONMENT
    WINEPREFIX=${DIRTOT_WINEPREFIX} WINEARCH=win64 WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${DIRTOT_WINE_ENVIRONMENT} ${DIRTOT_WINE})
