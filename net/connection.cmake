# The signaling connection: record queues, the WebSocket connect step, the
# reader and writer tasks. Its tests also run under ThreadSanitizer.
set(KAVRO_NET_CONNECTION_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ws_target.cpp
    ${CMAKE_CURRENT_LIST_DIR}/name_lookup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link_tasks.cpp)
set(KAVRO_NET_CONNECTION_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/connection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/name_lookup_test.cpp)
# GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete.
set_source_files_properties(${KAVRO_NET_CONNECTION_SOURCES} ${KAVRO_NET_CONNECTION_TESTS}
                            PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
list(APPEND KAVRO_NET_SOURCES ${KAVRO_NET_CONNECTION_SOURCES})
list(APPEND KAVRO_NET_TSAN_TEST_SOURCES ${KAVRO_NET_CONNECTION_TESTS})
