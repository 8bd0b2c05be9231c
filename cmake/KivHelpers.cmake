# Small helpers so that each module, test, fuzz target and benchmark is declared in one line.

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt,
# in name order, so a new module folder needs no edit of its parent.
macro(kiv_add_subdirs)
  file(GLOB _kiv_children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT _kiv_children)
  foreach(_kiv_child IN LISTS _kiv_children)
    get_filename_component(_kiv_dir "${_kiv_child}" DIRECTORY)
    add_subdirectory("${_kiv_dir}")
  endforeach()
endmacro()

# kiv_module(<target> SOURCES ... [DEPS ...])
# A static library whose headers are included as "<folder under src>/<header>.h".
function(kiv_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kiv_test(<target> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest program; each test case becomes a ctest test. Label "threads" also runs it
# under ThreadSanitizer in CI.
function(kiv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_labels ${A_LABELS})
  if(NOT _labels)
    set(_labels unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${_labels}" TIMEOUT 300)
  if("threads" IN_LIST _labels)
    set_property(GLOBAL APPEND PROPERTY KIV_THREAD_TESTS ${name})
  endif()
  if("unit" IN_LIST _labels OR "threads" IN_LIST _labels)
    set_property(GLOBAL APPEND PROPERTY KIV_SHUFFLED_TESTS ${name})
  endif()
endfunction()

# kiv_fuzz(<name> SOURCES ... [DEPS ...])
# Lives in tests/fuzz/<name>/. Every build replays its corpus/ folder through the target as a
# ctest test;
# with KIV_FUZZ (clang) it is also a libFuzzer program fuzz_<name>.
function(kiv_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_replay_${name} ${A_SOURCES} "${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cc")
  target_include_directories(fuzz_replay_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(fuzz_replay_${name} PRIVATE ${A_DEPS})
  add_test(NAME fuzz_replay_${name}
           COMMAND fuzz_replay_${name} "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  if(KIV_FUZZ)
    add_executable(fuzz_${name} ${A_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
    set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_TARGETS fuzz_${name})
  endif()
endfunction()

# kiv_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark program (built, not run by CI).
function(kiv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Called once at the end of the top-level file.
function(kiv_finish)
  get_property(_thread_tests GLOBAL PROPERTY KIV_THREAD_TESTS)
  add_custom_target(kiv_thread_tests)
  if(_thread_tests)
    add_dependencies(kiv_thread_tests ${_thread_tests})
  endif()
  # Every libFuzzer program (KIV_FUZZ), without the rest of the tree.
  get_property(_fuzz_targets GLOBAL PROPERTY KIV_FUZZ_TARGETS)
  add_custom_target(kiv_fuzz_targets)
  if(_fuzz_targets)
    add_dependencies(kiv_fuzz_targets ${_fuzz_targets})
  endif()
  # <build>/gtest_binaries.txt: every test program of label unit or threads, one path a line,
  # for CI to run directly and shuffled (scripts/run_shuffled.sh): no state may leak between
  # the tests of a program, whatever their order.
  get_property(_shuffled GLOBAL PROPERTY KIV_SHUFFLED_TESTS)
  set(_lines "")
  foreach(_t IN LISTS _shuffled)
    string(APPEND _lines "$<TARGET_FILE:${_t}>\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/gtest_binaries.txt" CONTENT "${_lines}")
endfunction()
