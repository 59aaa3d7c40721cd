# Shared settings for the project's own targets: warnings are errors in our
# code only, never in third-party headers (those come in as SYSTEM includes).
function(pelorin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers
    # GCC 12 reports std::variant, std::string and std::stop_source internals
    # as maybe uninitialised whenever it optimises, -Og included (false
    # positives, more of them once the precompiled JSON header is in). The
    # sanitizer build optimises the program's own code at -Og (below), so no
    # build of that code would keep the check; -Wuninitialized, which needs
    # no guess, stays.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
    # At -O2/-O3 its flow analysis also reports them as overlapping or out of
    # bounds; the sanitizer build keeps these checks as errors.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<OR:$<CONFIG:Release,RelWithDebInfo>,$<BOOL:${PELORIN_TSAN}>>>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds>)
endfunction()

# The sanitizer build compiles the program's libraries with
# PELORIN_PROGRAM_DEBUG_FLAGS (-Og there) and the test code without them.
# Most test time is spent in the program's code, which -Og makes a tenth to a
# third quicker under the sanitizers; the test sources, GoogleTest's code
# mostly, take a fifth longer to compile at -Og and run little. The engine
# libraries share one precompiled header, so they must all take the flags.
function(pelorin_program_code target)
  if(PELORIN_PROGRAM_DEBUG_FLAGS)
    separate_arguments(_flags UNIX_COMMAND "${PELORIN_PROGRAM_DEBUG_FLAGS}")
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:${_flags}>")
  endif()
endfunction()

# Sources are compiled in batches of eight, each batch one source file that
# includes the next (a unity build). Compiled alone, each source pays again
# for the code GoogleTest, GoogleMock and the JSON library generate for it,
# which the precompiled headers do not save; in batches a cold build takes
# about half the time, the tests' part a third. The price: names at file
# scope, anonymous namespaces included, must differ between the sources of
# one target, and two that clash fail the build. Configure with
# -DPELORIN_UNITY_BUILD=OFF to compile each source alone.
function(pelorin_batches target)
  if(PELORIN_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# A library built from every source below its folder, so adding a type never
# means editing a list.
function(pelorin_library name)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(${name} STATIC ${_sources})
  pelorin_batches(${name})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  pelorin_warnings(${name})
  pelorin_program_code(${name})
endfunction()

# Precompiled headers. Parsing the JSON library costs each source that codes
# JSON several seconds, and GoogleTest costs every test source as much again.
# The engine libraries share one precompiled JSON header (made by
# PelorinCore), the test code one with GoogleTest, GoogleMock and JSON (made by
# PelorinTestSupport). A shared header only fits targets built with the same
# flags and definitions; GCC's -Winvalid-pch with -Werror fails the build if
# they ever differ.
function(pelorin_json_precompiled_headers target)
  if(target STREQUAL "PelorinCore")
    target_precompile_headers(${target} PRIVATE <nlohmann/json.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM PelorinCore)
  endif()
  # Loading the header costs a second or two, more than a source that does
  # not code JSON saves; compiled alone, those sources go without it (a
  # batch always takes it).
  get_target_property(_sources ${target} SOURCES)
  foreach(_source IN LISTS _sources)
    file(STRINGS "${_source}" _coding
      REGEX "#include (<nlohmann/json\\.hpp>|\"Pelorin[A-Za-z]+/[A-Za-z]+/(JSONCoding|PageCoding|StoredRecord)\\.h\")")
    if(NOT _coding)
      set_source_files_properties("${_source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Test code is checked by AddressSanitizer and by UndefinedBehaviorSanitizer
# without its alignment and vptr checks: unoptimised, those two made each test
# source take about 40% longer to compile, and they check the tests' own code,
# not the engine's, which keeps every check.
function(pelorin_test_sanitizer_options target)
  if(PELORIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,vptr)
  endif()
endfunction()

# Every test target shares one precompiled header, so they share its flags too.
function(pelorin_test_precompiled_headers target)
  pelorin_test_sanitizer_options(${target})
  if(target STREQUAL "PelorinTestSupport")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  else()
    target_precompile_headers(${target} REUSE_FROM PelorinTestSupport)
  endif()
endfunction()

# One test executable per target folder, registered with CTest one test per
# folder of test sources (see PelorinTestSuites.cmake). SPLIT_SUITES run one process per test;
# LONG_SUITES too, with a longer time limit and the label "long";
# LOCALE_SUITES run once more under a comma-decimal locale. MAIN names the
# object library holding main() (PelorinTestMain unless given). OWN_PRECOMPILED_HEADERS
# gives the executable a precompiled header of its own with these headers
# added: Qt's targets compile position-independent code, which the shared
# header (built without -fPIE) does not fit. EXCLUDE names subfolders whose
# sources belong to a test executable of their own.
function(pelorin_tests name)
  cmake_parse_arguments(ARG "" "MAIN" "LIBS;SPLIT_SUITES;LONG_SUITES;LOCALE_SUITES;OWN_PRECOMPILED_HEADERS;EXCLUDE" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN PelorinTestMain)
  endif()
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${_excluded}/")
  endforeach()
  add_executable(${name} ${_sources})
  pelorin_batches(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} PelorinTestSupport ${ARG_MAIN} GTest::gtest GTest::gmock)
  # Tests in subfolders include their executable's shared helpers by bare name.
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  pelorin_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    PELORIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  if(ARG_OWN_PRECOMPILED_HEADERS)
    pelorin_test_sanitizer_options(${name})
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
      ${ARG_OWN_PRECOMPILED_HEADERS})
  else()
    pelorin_test_precompiled_headers(${name})
  endif()

  set(_env "PELORIN_TEST_DATA_DIR=${PROJECT_SOURCE_DIR}/tests/data")
  # Number formatting in stored files must not follow the process locale.
  set(_localeEnv "PELORIN_TEST_LOCALE=de_DE.UTF-8;${_env}")
  set(_exe "$<TARGET_FILE:${name}>")
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"if(NOT EXISTS [==[${_exe}]==])
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
else()
  if(NOT EXISTS [==[${_list}]==] OR [==[${_exe}]==] IS_NEWER_THAN [==[${_list}]==]
     OR [==[${_include}]==] IS_NEWER_THAN [==[${_list}]==]
     OR [==[${PROJECT_SOURCE_DIR}/cmake/PelorinTestSuites.cmake]==] IS_NEWER_THAN [==[${_list}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/PelorinTestSuites.cmake]==])
    pelorin_write_suite_tests(EXECUTABLE [==[${_exe}]==] NAME [==[${name}]==] OUTPUT [==[${_list}]==]
      SOURCE_DIR [==[${CMAKE_CURRENT_SOURCE_DIR}]==]
      COMPILE_DIR [==[${CMAKE_BINARY_DIR}]==]
      SPLIT ${ARG_SPLIT_SUITES}
      LONG ${ARG_LONG_SUITES}
      LOCALE ${ARG_LOCALE_SUITES}
      ENVIRONMENT [==[${_env}]==]
      LOCALE_ENVIRONMENT [==[${_localeEnv}]==])
  endif()
  include([==[${_list}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# Engine sources whose loops run over every byte, pixel or pair they are
# handed are optimised in the debug (sanitizer) build too: unoptimised, a
# few of them took most of the time of the tests that feed them real sizes.
# The sanitizers still check them. Each compiles alone, outside the batches,
# so its neighbours keep the debug build's flags, and without the precompiled
# header, which was built for those flags. A cold CI run pays for compiling
# optimised too: only a source whose tests save far more than that belongs
# here (the JSON coding, the chunk manifest and the tests' room renderer did
# not).
function(pelorin_optimised_in_debug)
  set_source_files_properties(${ARGN} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON COMPILE_OPTIONS "$<$<CONFIG:Debug>:-O2>")
endfunction()
