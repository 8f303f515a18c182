# The shared Agent, the sign-in and the server-message forwarder. Their tests
# also run under ThreadSanitizer.
set(KAVRO_AGENT_LINK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sign_in.cpp
    ${CMAKE_CURRENT_LIST_DIR}/forwarder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/white_space.cpp)
set(KAVRO_AGENT_LINK_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/white_space_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sign_in_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/forwarder_test.cpp)
# GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete.
set_source_files_properties(${KAVRO_AGENT_LINK_SOURCES} ${KAVRO_AGENT_LINK_TESTS}
                            PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
list(APPEND KAVRO_AGENT_SOURCES ${KAVRO_AGENT_LINK_SOURCES})
list(APPEND KAVRO_AGENT_TSAN_TEST_SOURCES ${KAVRO_AGENT_LINK_TESTS})
