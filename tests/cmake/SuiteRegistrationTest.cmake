# Every test of an executable must land in some CTest entry: a suite of the
# executable's top folder beside only split suites once fell through, so its
# tests were built but never run.
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/PelorinTestSuites.cmake")

file(MAKE_DIRECTORY "${WORK_DIR}")
set(output "${WORK_DIR}/suites.cmake")
pelorin_write_suite_tests(
  EXECUTABLE "${CMAKE_CURRENT_LIST_DIR}/FakeTestLister.sh"
  NAME Fake
  OUTPUT "${output}"
  SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/Listed"
  SPLIT SlowSuite)
file(READ "${output}" script)

foreach(expected IN ITEMS
    "add_test([==[Fake]==]"
    "--gtest_filter=TopSuite.*]==]"
    "add_test([==[SlowSuite.One]==]"
    "add_test([==[SlowSuite.Two]==]")
  string(FIND "${script}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the registered tests: ${expected}\n${script}")
  endif()
endforeach()
