# kavro_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest. Every such test carries the
# label "unit" (run under asan in CI); add "tsan" for the ThreadSanitizer run.
function(kavro_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Labels are set after discovery: a list does not survive the discovery
  # script's PROPERTIES.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script}
       "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kavro_add_program_test(<name> <script.mjs> <timeout>)
# A node test of the real program under a virtual X server (label "e2e"). It
# finds the program and the test tools through the environment.
function(kavro_add_program_test name script timeout)
  find_program(XVFB_RUN xvfb-run REQUIRED)
  find_program(NODE node REQUIRED)
  add_test(NAME ${name}
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x800x24" ${NODE} --test ${script}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(env
    "KAVRO_AGENT_EXE=$<TARGET_FILE:kavro-agent>"
    "KAVRO_XWINDOW=$<TARGET_FILE:kavro-xwindow>"
    "KAVRO_TEST_PKI=$<TARGET_FILE:kavro-test-pki>"
    "KAVRO_SIGNALING_SERVER=$<TARGET_FILE:kavro-test-signaling-server>"
    "KAVRO_TEST_OUTPUT=${PROJECT_SOURCE_DIR}/test-output")
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${timeout} ENVIRONMENT "${env}")
endfunction()
