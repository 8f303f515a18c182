# The console end to end: the real program signed in to the test signaling
# server. Each file starts its own programs, so the two run side by side.
foreach(name console_flow console_sign_in)
  add_test(NAME e2e.${name}
    COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x800x24"
            ${NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/${name}.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES
    LABELS e2e
    TIMEOUT 180
    ENVIRONMENT "KAVRO_AGENT_EXE=$<TARGET_FILE:kavro-agent>;KAVRO_XWINDOW=$<TARGET_FILE:kavro-xwindow>;KAVRO_TEST_PKI=$<TARGET_FILE:kavro-test-pki>;KAVRO_SIGNALING_SERVER=$<TARGET_FILE:kavro-test-signaling-server>;KAVRO_TEST_OUTPUT=${PROJECT_SOURCE_DIR}/test-output")
endforeach()
