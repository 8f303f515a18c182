# The application manifest and the page permissions. kavro-shellgen embeds, at
# build time, the page files of ui/ (each one Brotli stream), the shell's
# global scripts with their policy digests, the capability resolved into the
# permission table, and the application icon.
set(_ui ${CMAKE_CURRENT_LIST_DIR}/ui)
file(GLOB_RECURSE _ui_files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${_ui}/*)
list(FILTER _ui_files EXCLUDE REGEX "/\\.[^/]*$|~$|\\.swp$")
list(SORT _ui_files)
set(_scripts ${KAVRO_ROOT}/platform/shell/js/bridge.js ${KAVRO_ROOT}/platform/shell/js/updater.js)
file(GLOB _groups CONFIGURE_DEPENDS ${KAVRO_ROOT}/platform/shell/permissions/*.json)
list(SORT _groups)
set(_capability ${CMAKE_CURRENT_LIST_DIR}/capabilities/main.json)
set(_icon ${CMAKE_CURRENT_LIST_DIR}/icons/icon.ico)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_common --header apps/agent/manifest_data.hpp --namespace kavro::agent)
set(_script_args "")
foreach(s ${_scripts})
  list(APPEND _script_args --script ${s})
endforeach()

add_custom_command(OUTPUT ${_gen}/assets.cpp
  COMMAND kavro-shellgen assets --out ${_gen}/assets.cpp ${_common} --root ${_ui} ${_script_args}
          ${_ui_files}
  DEPENDS kavro-shellgen ${_ui_files} ${_scripts}
  COMMENT "Embedding the page files and the shell's global scripts" VERBATIM)
add_custom_command(OUTPUT ${_gen}/permissions.cpp
  COMMAND kavro-shellgen permissions --out ${_gen}/permissions.cpp ${_common}
          --capability ${_capability} ${_groups}
  DEPENDS kavro-shellgen ${_capability} ${_groups}
  COMMENT "Resolving the page permissions" VERBATIM)
add_custom_command(OUTPUT ${_gen}/icon.cpp
  COMMAND kavro-shellgen icon --out ${_gen}/icon.cpp ${_common} ${_icon}
  DEPENDS kavro-shellgen ${_icon}
  COMMENT "Embedding the application icon" VERBATIM)

list(APPEND KAVRO_AGENT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context_thread.cpp
  ${_gen}/assets.cpp ${_gen}/permissions.cpp ${_gen}/icon.cpp)
list(APPEND KAVRO_AGENT_LIBS kavro_shell_core kavro_platform_updater)
list(APPEND KAVRO_AGENT_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/context_thread_test.cpp)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/tests/manifest_test.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS KAVRO_SOURCE_DIR="${KAVRO_ROOT}")
