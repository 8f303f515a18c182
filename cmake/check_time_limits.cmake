# cmake -DCTEST=<ctest> -DMAX=<seconds> -P check_time_limits.cmake, in a build
# folder: fails naming every registered test that has no TIMEOUT of its own
# or one longer than MAX seconds. The stand-ins of test programs not built
# yet are left out.
execute_process(COMMAND ${CTEST} --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed (${status})")
endif()
string(JSON count LENGTH "${json}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "no tests registered")
endif()
# Test names may hold list separators and brackets: counted and joined by
# hand, never as a CMake list.
set(bad 0)
set(text "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON test GET "${json}" tests ${i})
  string(JSON name GET "${test}" name)
  if(name MATCHES "_NOT_BUILT$")
    continue()  # a test program not built yet stands in with a test that fails
  endif()
  set(timeout "")
  string(JSON nprops ERROR_VARIABLE no_props LENGTH "${test}" properties)
  if(NOT no_props AND nprops GREATER 0)
    math(EXPR plast "${nprops} - 1")
    foreach(j RANGE ${plast})
      string(JSON pname GET "${test}" properties ${j} name)
      if(pname STREQUAL "TIMEOUT")
        string(JSON timeout GET "${test}" properties ${j} value)
      endif()
    endforeach()
  endif()
  if(timeout STREQUAL "" OR timeout GREATER MAX)
    math(EXPR bad "${bad} + 1")
    string(APPEND text "\n  ${name} (${timeout})")
  endif()
endforeach()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} of ${count} tests have no time limit up to ${MAX} s:${text}")
endif()
message(STATUS "all ${count} tests have a time limit up to ${MAX} s")
