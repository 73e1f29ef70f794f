# GCC 12 reports out-of-bounds and overlapping copies inside libstdc++'s own
# string and vector code once it is inlined and optimised (GCC bugs 105329,
# 105651, 107852): test code that builds strings with operator+ or inserts into
# small vectors trips them in Release builds, and -Werror turns them into
# errors. Test programs built with GCC 12 leave those warnings out; the
# sanitizers of the Debug build check the same code for real.
function(zuv_quiet_gcc12_false_positives target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
  endif()
endfunction()

# zuv_lsan_suppressions(TARGET)
#
# The system's GTK/WebKit libraries leak process-long caches: a test program
# that runs a web view carries the committed suppressions for exactly those
# (zuv/shell/lsan.supp), compiled into it as the sanitizer's default.
function(zuv_lsan_suppressions target)
  set(shell ${PROJECT_SOURCE_DIR}/zuv/shell)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/lsan_suppressions.cpp)
  file(READ ${shell}/lsan.supp ZUV_SHELL_LSAN_SUPPRESSIONS)
  configure_file(${shell}/lsan_suppressions.cpp.in ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${shell}/lsan.supp ${shell}/lsan_suppressions.cpp.in)
  target_sources(${target} PRIVATE ${out})
endfunction()

# zuv_test_program(TARGET NAME SOURCES LABEL DEPS...)
#
# A GoogleTest program of component NAME, its tests registered with ctest as
# NAME.<suite>.<test> under LABEL.
function(zuv_test_program target name sources label)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE zuv_${name} ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE ZUV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  zuv_quiet_gcc12_false_positives(${target})
  gtest_discover_tests(${target}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label})
endfunction()

# zuv_component(NAME [DEPS target...] [TEST_DEPS target...])
#
# Builds zuv/NAME as the library zuv::NAME from every .cpp in the folder except
# *_test.cpp (its GoogleTest program, registered with ctest), *_bench.cpp
# (collected into zuv-bench), *_fuzz.cpp (one libFuzzer program each) and
# *_main.cpp (programs, which the component builds itself).
#
# The tests that secrets leave no copy in freed memory (freed_*_test.cpp) are
# a program of their own, zuv_NAME_freed_tests, labelled NAME.freed: the
# watch they use replaces the program's allocation functions, and they are
# also built and run in a Release build (scripts/test).
function(zuv_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(freed_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "/freed_[^/]*_test\\.cpp$")
      list(APPEND freed_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(NOT src MATCHES "_main\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(zuv_${name} STATIC ${lib_sources})
  add_library(zuv::${name} ALIAS zuv_${name})
  target_include_directories(zuv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(zuv_${name} PUBLIC ${ARG_DEPS})

  if(ZUV_TESTS AND test_sources)
    zuv_test_program(zuv_${name}_tests ${name} "${test_sources}" ${name} ${ARG_TEST_DEPS})
  endif()
  if(ZUV_TESTS AND freed_sources)
    zuv_test_program(zuv_${name}_freed_tests ${name} "${freed_sources}" ${name}.freed ${ARG_TEST_DEPS})
  endif()

  if(ZUV_BENCH AND bench_sources)
    set_property(GLOBAL APPEND PROPERTY ZUV_BENCH_SOURCES ${bench_sources})
    set_property(GLOBAL APPEND PROPERTY ZUV_BENCH_LIBS zuv_${name})
  endif()

  if(ZUV_FUZZ)
    foreach(src ${fuzz_sources})
      get_filename_component(stem ${src} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem ${stem})
      string(REPLACE "_" "-" target_name "zuv-fuzz-${stem}")
      add_executable(${target_name} ${src})
      target_link_libraries(${target_name} PRIVATE zuv_${name})
      target_link_options(${target_name} PRIVATE -fsanitize=fuzzer)
    endforeach()
  endif()
endfunction()

# Called once at the end of the top level: one zuv-bench from every component's
# benchmarks.
function(zuv_finish_bench)
  if(NOT ZUV_BENCH)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY ZUV_BENCH_SOURCES)
  get_property(libs GLOBAL PROPERTY ZUV_BENCH_LIBS)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty_bench.cpp)
  endif()
  add_executable(zuv-bench ${sources} ${PROJECT_SOURCE_DIR}/cmake/bench_main.cpp)
  target_link_libraries(zuv-bench PRIVATE ${libs} benchmark::benchmark)
endfunction()
