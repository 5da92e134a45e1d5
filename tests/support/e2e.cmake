# The support of the end-to-end tests, shared by the native suite and the
# suite of the Windows build under Wine.
set(DIRTOT_E2E_SUPPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mounts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tree_model.cpp)
