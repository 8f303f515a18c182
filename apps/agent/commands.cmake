# The page's five commands (get_profile, login, logout, send, set_busy) and
# their JSON answers, over the shell's Qt-free command calls.
list(APPEND KAVRO_AGENT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
     ${CMAKE_CURRENT_LIST_DIR}/command_answers.cpp)
list(APPEND KAVRO_AGENT_LIBS kavro_shell_core)
list(APPEND KAVRO_AGENT_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/command_answers_test.cpp)
# On the worker pool against the test signaling server: run under tsan too.
list(APPEND KAVRO_AGENT_TSAN_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/commands_test.cpp)
# GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/commands.cpp
                            PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
