# Helpers that keep every module's CMakeLists.txt to a few lines.

function(cv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string concatenation (GCC bug
  # 105329), which stops optimised builds of correct code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# cv_library(NAME base SRCS a.cpp b.cpp DEPS fmt::fmt) -> static library cv_base.
function(cv_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(cv_${ARG_NAME} STATIC ${ARG_SRCS})
  target_include_directories(cv_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cv_${ARG_NAME} PUBLIC ${ARG_DEPS})
  cv_warnings(cv_${ARG_NAME})
endfunction()

# cv_test(NAME base_test SRCS x_test.cpp DEPS cv_base [LABELS concurrent ssh]) -> one GoogleTest
# binary whose cases CTest lists individually. LABELS "concurrent" (every test that starts
# threads, itself or through the code it drives) puts it in the ThreadSanitizer run too; the target
# concurrent_tests builds exactly those binaries. A case that hangs fails after TIMEOUT seconds
# (120 unless given).
function(cv_test)
  if(NOT CV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  # The ThreadSanitizer build exists for the concurrent code only; everything else is covered by
  # the AddressSanitizer build, so building it twice would only cost time.
  if(CV_TSAN AND NOT "concurrent" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    CV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  cv_warnings(${ARG_NAME})
  if("concurrent" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY CV_CONCURRENT_TESTS ${ARG_NAME})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# cv_fuzz(NAME vault_yaml SRCS fuzz.cpp DEPS cv_model) -> libFuzzer binary fuzz_vault_yaml, built
# only in the fuzzing build.
function(cv_fuzz)
  if(NOT CV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(fuzz_${ARG_NAME} ${ARG_SRCS})
  target_link_libraries(fuzz_${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  cv_warnings(fuzz_${ARG_NAME})
  set_property(GLOBAL APPEND PROPERTY CV_FUZZ_TARGETS fuzz_${ARG_NAME})
endfunction()

# concurrent_tests: the test binaries labelled "concurrent", made once every directory has been
# added (the ThreadSanitizer tree builds only these).
function(cv_concurrent_target)
  get_property(tests GLOBAL PROPERTY CV_CONCURRENT_TESTS)
  add_custom_target(concurrent_tests DEPENDS ${tests})
endfunction()
cmake_language(DEFER CALL cv_concurrent_target)
