# kavro_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT <seconds>])
# A GoogleTest executable registered with CTest. Every such test carries the
# label "unit" (run under asan in CI); add "tsan" for the ThreadSanitizer run.
# Each test case has its own time limit, KAVRO_GTEST_TIMEOUT seconds unless
# TIMEOUT says otherwise, so a case that hangs fails within a minute instead
# of after CTest's default of 1500 s. The slowest case takes under 10 s in a
# normal build; the limit leaves room for the sanitizer builds.
set(KAVRO_GTEST_TIMEOUT 60)
function(kavro_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${KAVRO_GTEST_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Single values pass through discovery onto every case, even one whose
  # name holds a bracket and so is left out of the TEST_LIST.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                       PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT})
  if(NOT ARG_LABELS)
    return()
  endif()
  # Further labels are set after discovery: a list does not survive the
  # discovery script's PROPERTIES.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${script}
       "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kavro_add_program_test(<name> <script.mjs> <timeout>)
# A node test of the real program under a virtual X server (label "e2e"). It
# finds the program, the test tools and the build folder through the
# environment.
function(kavro_add_program_test name script timeout)
  find_program(XVFB Xvfb REQUIRED)
  find_program(NODE node REQUIRED)
  add_test(NAME ${name}
    COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/tests/e2e/with_display.mjs ${NODE} --test ${script}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(env
    "KAVRO_AGENT_EXE=$<TARGET_FILE:kavro-agent>"
    "KAVRO_XWINDOW=$<TARGET_FILE:kavro-xwindow>"
    "KAVRO_TEST_PKI=$<TARGET_FILE:kavro-test-pki>"
    "KAVRO_SIGNALING_SERVER=$<TARGET_FILE:kavro-test-signaling-server>"
    "KAVRO_TEST_OUTPUT=${PROJECT_SOURCE_DIR}/test-output"
    "KAVRO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${timeout} ENVIRONMENT "${env}")
endfunction()

# Every registered test has a time limit of its own, no longer than an hour:
# a test without one would hang for CTest's default of 1500 s.
add_test(NAME ctest.time_limits
  COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DMAX=3600
          -P ${CMAKE_CURRENT_LIST_DIR}/check_time_limits.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
# A few seconds of CPU alone, but a minute and more beside the end-to-end
# suites of a parallel run.
set_tests_properties(ctest.time_limits PROPERTIES LABELS unit TIMEOUT 300)
