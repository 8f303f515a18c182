# The windowed program: main, the start-up sequence and the set-up step over
# the webview shell.
add_executable(kavro-agent ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(kavro-agent PRIVATE kavro_agent_lib kavro_shell kavro_updater)
