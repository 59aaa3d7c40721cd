# Registers a GoogleTest executable with CTest, one CTest test per test suite
# (--gtest_filter=Suite.*). Each process of the sanitizer build pays about half
# a second before its first test runs, so one process per test spent more time
# starting than testing. Suites named in SPLIT run one process per test: they
# are the slow ones, and splitting them keeps `ctest -j` busy on every core.
#
# Suites named in LOCALE run once more, together, in one process under the
# comma-decimal locale (`<executable>.commaDecimalLocale`): they are the suites
# whose code formats or parses numbers or dates.
#
# CTest runs this script each time it reads the build tree (see
# pelorin_tests); the list comes from the executable itself and is kept next
# to it until the executable changes, so a new test needs no reconfigure.
#
# Arguments: EXECUTABLE, NAME (the executable's test name prefix), OUTPUT (the
# file of add_test calls to write), SPLIT, LOCALE, LOCALE_ENVIRONMENT and
# ENVIRONMENT (lists).

# CTest reads its files under the oldest policies; this script needs IN_LIST.
cmake_policy(VERSION 3.25)

function(pelorin_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;NAME;OUTPUT" "SPLIT;LOCALE;LOCALE_ENVIRONMENT;ENVIRONMENT" ${ARGN})

  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARG_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
  endif()

  # "Suite." lines, each followed by "  Test" lines; typed and value-
  # parameterised tests add "# ..." comments, which can hold any character.
  string(REGEX REPLACE "[ \t]*#[^\n]*" "" listing "${listing}")
  string(REPLACE ";" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")

  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(tests_${suite} "")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  # A renamed suite must not silently drop out of the locale run or lose
  # its split.
  foreach(named IN LISTS ARG_SPLIT ARG_LOCALE)
    if(NOT named IN_LIST suites)
      message(FATAL_ERROR "${ARG_EXECUTABLE} has no test suite ${named}")
    endif()
  endforeach()

  # Without timings from an earlier run CTest starts the costliest tests
  # first; the number of tests in a process stands in for its cost, so the
  # long runs do not end up alone at the end.
  set(script "")
  macro(_pelorin_add name filter environment cost)
    string(APPEND script
      "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost} ENVIRONMENT [==[${environment}]==])\n")
  endmacro()

  foreach(suite IN LISTS suites)
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    if(suite IN_LIST ARG_SPLIT)
      foreach(test IN LISTS tests_${suite})
        if(NOT test MATCHES "^DISABLED_")
          _pelorin_add("${suite}.${test}" "${suite}.${test}" "${ARG_ENVIRONMENT}" 1)
        endif()
      endforeach()
    else()
      list(LENGTH tests_${suite} count)
      _pelorin_add("${suite}" "${suite}.*" "${ARG_ENVIRONMENT}" ${count})
    endif()
  endforeach()

  if(ARG_LOCALE)
    set(count 0)
    foreach(suite IN LISTS ARG_LOCALE)
      list(LENGTH tests_${suite} n)
      math(EXPR count "${count} + ${n}")
    endforeach()
    list(TRANSFORM ARG_LOCALE APPEND ".*")
    list(JOIN ARG_LOCALE ":" filter)
    _pelorin_add("${ARG_NAME}.commaDecimalLocale" "${filter}" "${ARG_LOCALE_ENVIRONMENT}" ${count})
  endif()

  file(WRITE "${ARG_OUTPUT}" "${script}")
endfunction()
