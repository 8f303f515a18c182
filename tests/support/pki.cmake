# The test PKI (generated with OpenSSL at run time), temporary folders, and the
# kavro-test-pki command that end-to-end tests use to write the PKI as files.
list(APPEND KAVRO_TEST_SUPPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pki.cpp
     ${CMAKE_CURRENT_LIST_DIR}/temp_dir.cpp)
list(APPEND KAVRO_TEST_SUPPORT_LIBS OpenSSL::Crypto)

add_executable(kavro-test-pki ${CMAKE_CURRENT_LIST_DIR}/pki_main.cpp)
target_link_libraries(kavro-test-pki PRIVATE kavro_test_support)
