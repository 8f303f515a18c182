# The test signaling server (a WebSocket-over-TLS server on 127.0.0.1).
set(KAVRO_TEST_SIGNALING_SOURCES ${CMAKE_CURRENT_LIST_DIR}/signaling_server.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/host_side.cpp)
# GCC 12 takes Asio's coroutine frame allocator for a mismatched new/delete.
set_source_files_properties(${KAVRO_TEST_SIGNALING_SOURCES}
                            PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
list(APPEND KAVRO_TEST_SUPPORT_SOURCES ${KAVRO_TEST_SIGNALING_SOURCES})
list(APPEND KAVRO_TEST_SUPPORT_LIBS OpenSSL::SSL nlohmann_json::nlohmann_json Boost::url)
