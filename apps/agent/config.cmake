# The configuration files (agent.json, ca.crt, agent.crt, agent.key) and the
# technician's sentence for a failed connection.
list(APPEND KAVRO_AGENT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp
     ${CMAKE_CURRENT_LIST_DIR}/friendly_error.cpp)
list(APPEND KAVRO_AGENT_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/tests/friendly_error_test.cpp)
