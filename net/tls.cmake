# The PEM reader and the TLS client set-up.
list(APPEND KAVRO_NET_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pem_reader.cpp
     ${CMAKE_CURRENT_LIST_DIR}/tls_config.cpp)
list(APPEND KAVRO_NET_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pem_reader_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/tests/tls_config_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/tests/tls_handshake_test.cpp)
