# kavro_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest. Every such test carries the
# label "unit" (run under asan in CI); add "tsan" for the ThreadSanitizer run.
function(kavro_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "unit;${ARG_LABELS}")
endfunction()
