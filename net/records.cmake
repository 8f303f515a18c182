# The signaling records and their JSON form.
list(APPEND KAVRO_NET_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/json_text_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_text_records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/json_write.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/read_messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msg_shape.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msg_read.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msg_write.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/msg_value.cpp)
list(APPEND KAVRO_NET_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_read_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_write_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/msg_value_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_text_reader_test.cpp)
