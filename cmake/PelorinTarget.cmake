# Shared settings for the project's own targets: warnings are errors in our
# code only, never in third-party headers (those come in as SYSTEM includes).
function(pelorin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    # GCC 12's flow analysis at -O2/-O3 reports std::variant and std::string
    # internals as uninitialised or overlapping (false positives); the debug
    # build with Address/UB sanitizers keeps these checks as errors.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<OR:$<CONFIG:Release,RelWithDebInfo>,$<BOOL:${PELORIN_TSAN}>>>:-Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overflow>)
endfunction()

# A library built from every source in its folder, so adding a type never
# means editing a list.
function(pelorin_library name)
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  pelorin_warnings(${name})
endfunction()

# One test executable per target folder; each test is registered with CTest.
function(pelorin_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} PelorinTestSupport PelorinTestMain GTest::gtest GTest::gmock)
  pelorin_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    PELORIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "PELORIN_TEST_DATA_DIR=${PROJECT_SOURCE_DIR}/tests/data")
  # The whole suite once more under a comma-decimal locale: number formatting
  # in stored files must not follow the process locale.
  add_test(NAME ${name}.commaDecimalLocale COMMAND ${name})
  set_tests_properties(${name}.commaDecimalLocale PROPERTIES
    ENVIRONMENT "PELORIN_TEST_LOCALE=de_DE.UTF-8;PELORIN_TEST_DATA_DIR=${PROJECT_SOURCE_DIR}/tests/data")
endfunction()
