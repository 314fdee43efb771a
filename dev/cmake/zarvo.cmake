# Helpers shared by every directory's CMakeLists.txt.
#
#   zarvo_library(NAME SOURCES a.cpp ... DEPS other_lib ...)
#   zarvo_test(NAME SOURCES a_test.cpp ... DEPS lib ... [LABELS concurrency ...])
#
# Tests are GoogleTest binaries registered with CTest, each under a watchdog
# time-out so a hang fails instead of blocking CI. With ZARVO_CONCURRENCY_ONLY
# (the ThreadSanitizer build) only tests labelled "concurrency" are built, and
# libraries are built only when such a test needs them.

function(zarvo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(ZARVO_CONCURRENCY_ONLY)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(zarvo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ZARVO_TESTS OR (CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR))
    return()
  endif()
  if(ZARVO_CONCURRENCY_ONLY AND NOT "concurrency" IN_LIST A_LABELS)
    return()
  endif()
  # Files named *_posix_test.cpp or *_windows_test.cpp test one platform only;
  # a test left with no file, or needing the stand-in server (Linux only) where
  # it is not built, is not built.
  if(WIN32)
    list(FILTER A_SOURCES EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER A_SOURCES EXCLUDE REGEX "_windows_test\\.cpp$")
  endif()
  set(needs_testserver FALSE)
  if("testserver" IN_LIST A_DEPS OR "testserver_harness" IN_LIST A_DEPS)
    set(needs_testserver TRUE)
  endif()
  if(NOT A_SOURCES OR (needs_testserver AND (WIN32 OR CMAKE_CROSSCOMPILING)))
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# An executable that is a deliverable or a tool of the project (built everywhere,
# including the Windows cross-build).
function(zarvo_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  # A 32-bit Windows program gets 2 GiB of address space unless it says it
  # handles addresses above that: then 4 GiB on a 64-bit system. Every
  # thread's stack and every buffer comes out of it (dev/check-x86-programs
  # checks the flag).
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${name} PRIVATE -Wl,--large-address-aware)
  endif()
  if(ZARVO_CONCURRENCY_ONLY)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# zarvo_thread_stack(NAME BYTES): every thread of the program NAME reserves
# BYTES for its stack. On Windows the linker writes it into the program, for
# every thread the main one included (the default is 2 MiB); elsewhere the
# program passes ZARVO_THREAD_STACK_BYTES to
# platform::threads::SetStackReservation before it starts a thread. A
# sanitizer's frames are about four times as large (a restore routine reading
# the deepest metadata needs 0.5 MiB, 2 MiB under the address sanitizer): its
# builds reserve four times BYTES.
function(zarvo_thread_stack name bytes)
  if(ZARVO_SANITIZE)
    math(EXPR bytes "${bytes} * 4")
  endif()
  target_compile_definitions(${name} PRIVATE ZARVO_THREAD_STACK_BYTES=${bytes})
  target_link_libraries(${name} PRIVATE platform_threads)
  if(WIN32)
    target_link_options(${name} PRIVATE -Wl,--stack,${bytes})
  endif()
endfunction()

# A Google Benchmark binary (only with -DZARVO_BENCH=ON; benchmarks are run by
# hand, never by CI). Put benchmarks in bench/<area>/ with their own CMakeLists.txt.
function(zarvo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZARVO_BENCH OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# A libFuzzer target: zarvo_fuzzer(NAME SOURCES a_fuzz.cpp ... DEPS lib ...), the
# sources defining LLVMFuzzerTestOneInput. Built as a fuzzer only by clang with
# -DZARVO_FUZZ=ON (dev/fuzz; the top-level CMakeLists.txt then instruments every
# library too). Its seed corpus lives in corpus/NAME/ beside the CMakeLists.txt.
function(zarvo_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  zarvo_fuzz_replay(${name} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  if(NOT ZARVO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")  # clang 19: see dev/fuzz
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# The test NAME_replay: every file of the fuzzer's seed corpus fed once to its
# entry point by a plain main (dev/fuzz_replay.cpp), so that an input a fuzzer
# found stays tested in every test build (the sanitizer build of CI included).
# A target may define ZarvoFuzzReplayCheck to fail the replay when the seeds
# did not reach what they are there for (see dev/fuzz_replay.cpp).
function(zarvo_fuzz_replay name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ZARVO_TESTS OR CMAKE_CROSSCOMPILING OR WIN32 OR ZARVO_CONCURRENCY_ONLY)
    return()
  endif()
  add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/dev/fuzz_replay.cpp)
  target_link_libraries(${name}_replay PRIVATE ${A_DEPS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120 LABELS fuzz-replay)
endfunction()

# ---- Per-system sources ----
# zarvo_os_sources(VAR stem ...): sets VAR to stem_windows.cpp for each stem
# when building for Windows and to stem_posix.cpp elsewhere, the naming that
# keeps system-specific code apart.
function(zarvo_os_sources var)
  if(WIN32)
    set(suffix _windows.cpp)
  else()
    set(suffix _posix.cpp)
  endif()
  set(out)
  foreach(stem IN LISTS ARGN)
    list(APPEND out ${stem}${suffix})
  endforeach()
  set(${var} ${out} PARENT_SCOPE)
endfunction()
