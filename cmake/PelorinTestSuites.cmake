# Registers a GoogleTest executable with CTest, one CTest test per folder of
# test sources (`<executable>.<Folder>`, running every suite whose tests are
# defined in that folder). Each process of the sanitizer build pays more than
# half a second before its first test runs (loading the media libraries,
# then the leak check at exit), which is more than most suites take; one
# process per folder keeps that cost to a few seconds in all.
#
# Suites named in SPLIT run one process per test (`<Suite>.<Test>`): they are
# the slow ones, and splitting them keeps `ctest -j` busy on every core, so
# they are started first.
#
# Suites named in LONG run one process per test as well, each with a time
# limit of 20 minutes instead of the preset's and the label "long" (so that
# `ctest -LE long` leaves them out); they are started before everything else.
#
# Suites named in LOCALE run once more, together, in one process under the
# comma-decimal locale (`<executable>.commaDecimalLocale`): they are the
# suites whose code formats or parses numbers or dates.
#
# CTest runs this script each time it reads the build tree (see
# pelorin_tests); the list comes from the executable itself and is kept next
# to it until the executable changes, so a new test needs no reconfigure.
#
# Arguments: EXECUTABLE, NAME (the executable's test name prefix), OUTPUT (the
# file of add_test calls to write), SOURCE_DIR (the executable's test source
# folder), COMPILE_DIR (the folder the compiler ran in), SPLIT, LONG, LOCALE,
# LOCALE_ENVIRONMENT and ENVIRONMENT (lists).

# CTest reads its files under the oldest policies; this script needs IN_LIST.
cmake_policy(VERSION 3.25)

function(pelorin_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;NAME;OUTPUT;SOURCE_DIR;COMPILE_DIR"
    "SPLIT;LONG;LOCALE;LOCALE_ENVIRONMENT;ENVIRONMENT" ${ARGN})

  # The JSON listing names the source file of every test.
  set(listingFile "${ARG_OUTPUT}.listing.json")
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${listingFile}"
    OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARG_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
  endif()
  file(READ "${listingFile}" listing)
  file(REMOVE "${listingFile}")

  set(suites "")
  set(folders "")
  string(JSON suiteCount LENGTH "${listing}" testsuites)
  math(EXPR lastSuite "${suiteCount} - 1")
  foreach(i RANGE ${lastSuite})
    string(JSON entry GET "${listing}" testsuites ${i})
    string(JSON suite GET "${entry}" name)
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    list(APPEND suites "${suite}")
    string(JSON testCount LENGTH "${entry}" testsuite)
    math(EXPR lastTest "${testCount} - 1")
    set(tests_${suite} "")
    foreach(j RANGE ${lastTest})
      string(JSON test GET "${entry}" testsuite ${j} name)
      if(NOT test MATCHES "^DISABLED_")
        list(APPEND tests_${suite} "${test}")
      endif()
    endforeach()
    # The folder of the suite's first test, relative to the executable's.
    # A source compiled outside the batches may name itself relative to the
    # build folder (ccache's base folder rewrites the path).
    string(JSON file GET "${entry}" testsuite 0 file)
    if(NOT IS_ABSOLUTE "${file}" AND ARG_COMPILE_DIR)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${ARG_COMPILE_DIR}" NORMALIZE)
    endif()
    cmake_path(GET file PARENT_PATH folder)
    cmake_path(RELATIVE_PATH folder BASE_DIRECTORY "${ARG_SOURCE_DIR}")
    # The top folder keeps the name "." here: an empty string would vanish
    # from the list of folders, and its tests with it.
    string(REPLACE "/" "." folder "${folder}")
    set(folder_${suite} "${folder}")
    if(NOT suite IN_LIST ARG_SPLIT AND NOT suite IN_LIST ARG_LONG AND NOT "${folder}" IN_LIST folders)
      list(APPEND folders "${folder}")
    endif()
  endforeach()

  # A renamed suite must not silently drop out of the locale run or lose
  # its split.
  foreach(named IN LISTS ARG_SPLIT ARG_LONG ARG_LOCALE)
    if(NOT named IN_LIST suites)
      message(FATAL_ERROR "${ARG_EXECUTABLE} has no test suite ${named}")
    endif()
  endforeach()

  # Without timings from an earlier run CTest starts the costliest tests
  # first. The number of tests in a process stands in for its cost, and a
  # test of a split suite counts as many, so the long runs do not end up
  # alone at the end.
  set(script "")
  macro(_pelorin_add name filter environment cost)
    string(APPEND script
      "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost} ENVIRONMENT [==[${environment}]==])\n")
  endmacro()

  foreach(folder IN LISTS folders)
    set(filter "")
    set(count 0)
    foreach(suite IN LISTS suites)
      if(NOT suite IN_LIST ARG_SPLIT AND NOT suite IN_LIST ARG_LONG AND "${folder_${suite}}" STREQUAL "${folder}")
        list(APPEND filter "${suite}.*")
        list(LENGTH tests_${suite} n)
        math(EXPR count "${count} + ${n}")
      endif()
    endforeach()
    if(count EQUAL 0)
      continue()
    endif()
    list(JOIN filter ":" filter)
    if(folder STREQUAL ".")
      set(name "${ARG_NAME}")
    else()
      set(name "${ARG_NAME}.${folder}")
    endif()
    _pelorin_add("${name}" "${filter}" "${ARG_ENVIRONMENT}" ${count})
  endforeach()

  foreach(suite IN LISTS ARG_SPLIT)
    foreach(test IN LISTS tests_${suite})
      _pelorin_add("${suite}.${test}" "${suite}.${test}" "${ARG_ENVIRONMENT}" 1000)
    endforeach()
  endforeach()

  foreach(suite IN LISTS ARG_LONG)
    foreach(test IN LISTS tests_${suite})
      _pelorin_add("${suite}.${test}" "${suite}.${test}" "${ARG_ENVIRONMENT}" 100000)
      string(APPEND script "set_tests_properties([==[${suite}.${test}]==] PROPERTIES TIMEOUT 1200 LABELS long)\n")
    endforeach()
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
