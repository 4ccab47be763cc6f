# Test code carries line tables only: enough for a backtrace or a sanitizer
# report to name the file and line, and about a third cheaper to compile than
# full debug information for the assertion macros' expansions. In the release
# build it is optimised at -O1: the code under test keeps -O2 in its
# libraries, and the tests' own code, mostly assertion macros, compiles a fifth
# faster. Each test binary is compiled a few files at a time as one unit: the
# test files of a package share nearly all their headers (the test framework,
# the JSON library, the package's own), which are then read and instantiated
# once per unit instead of once per file, and a test binary's build takes
# about half the time. The files of a unit share one scope, so a test file's
# private helpers need names of their own within its package.
function(nv_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>
                                           $<$<CONFIG:RelWithDebInfo>:-O1>)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# nv_package(NAME <name> SOURCES <files...> [DEPS <targets...>]
#            [TEST_DEPS <targets...>] [TEST_LABELS <labels...>] [TESTS <files...>])
#
# Declares the static library nv_<name> (alias nv::<name>) rooted at src/ and,
# when the directory holds *_test.cpp files (or TESTS lists some), the test
# binary <name>_test registered with CTest under the label "unit" unless
# TEST_LABELS says otherwise.
function(nv_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;TEST_DEPS;TEST_LABELS;TESTS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "nv_package: NAME is required")
  endif()
  set(lib nv_${P_NAME})
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  add_library(nv::${P_NAME} ALIAS ${lib})

  if(NOT NV_TESTS OR NV_FUZZ_ONLY)
    return()
  endif()
  if(P_TESTS)
    set(tests ${P_TESTS})
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT tests)
    return()
  endif()
  set(labels unit)
  if(P_TEST_LABELS)
    set(labels ${P_TEST_LABELS})
  endif()
  add_executable(${P_NAME}_test ${tests})
  nv_test_compile_options(${P_NAME}_test)
  target_link_libraries(${P_NAME}_test PRIVATE ${lib} ${P_TEST_DEPS} nv_gtest_main)
  add_test(NAME ${P_NAME}_test COMMAND ${P_NAME}_test)
  set_tests_properties(${P_NAME}_test PROPERTIES LABELS "${labels}" TIMEOUT 600)
endfunction()

# nv_integration_test(NAME <name> SOURCES <files...> [DEPS <targets...>] [LABELS ...])
# An integration test binary (real nginx, real nft, the agent against the fake
# control plane) with the CTest label "integration".
function(nv_integration_test)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT NV_TESTS OR NV_FUZZ_ONLY)
    return()
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} nv_gtest_main)
  nv_test_compile_options(${P_NAME})
  add_test(NAME ${P_NAME} COMMAND ${P_NAME})
  set(labels integration)
  if(P_LABELS)
    set(labels ${P_LABELS})
  endif()
  set_tests_properties(${P_NAME} PROPERTIES LABELS "${labels}" TIMEOUT 900)
endfunction()

# nv_fuzzer(NAME <name> SOURCES <files...> DEPS <targets...>)
function(nv_fuzzer)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT NV_FUZZ)
    return()
  endif()
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  target_link_options(${P_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
