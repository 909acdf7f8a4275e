# Helpers shared by every folder.

# kiv_add_plugin(<name> SOURCES ... [LIBS ...] [EXPORTS symbol-or-glob ...])
#
# A plug-in library: a MODULE .so named exactly <name>.so (no lib prefix),
# hidden visibility, and an export list so that only the named symbols are
# dynamic. PluginCoreGetClassFactory is always exported.
function(kiv_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;LIBS;EXPORTS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(exports PluginCoreGetClassFactory ${ARG_EXPORTS})
  set(map "{\n  global:\n")
  foreach(symbol IN LISTS exports)
    string(APPEND map "    ${symbol};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(map_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  file(WRITE ${map_file} "${map}")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${map_file} -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map_file})
endfunction()

# kiv_add_test(<name> SOURCES ... [LIBS ...] [ENVIRONMENT VAR=value ...] [LABELS ...])
#
# A GoogleTest executable; each TEST is registered with ctest.
function(kiv_add_test name)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kiv-testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KIV_PYTHON="${KIV_PYTHON}"
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}" LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kiv_add_benchmark(<name> SOURCES ... [LIBS ...]): built only when Google
# Benchmark is found; meant for the Release build.
function(kiv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: ${name} not built")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# Adds every <folder>/*/CMakeLists.txt below the current folder (tools/, bench/).
function(kiv_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kiv_add_fuzzer(<target> OUTPUT <file> TEST <test> SOURCES ... CORPUS <dir> ...
#                [FLAGS ...] [LIBS ...] [DEPENDS headers ...] [SECONDS n] [MAX_LEN n])
#
# A libFuzzer executable. The tree builds with g++, so it is compiled in one
# clang++ command from the listed sources (keep them few) when clang++ and its
# fuzzer runtime (libclang-rt-14-dev, which clang only recommends) are
# installed; otherwise nothing is added. The ctest <test> runs the committed
# corpus, then fuzzes for SECONDS (default 15); new inputs go to a scratch
# folder in the build tree so the source tree stays untouched.
function(kiv_add_fuzzer target)
  cmake_parse_arguments(ARG "" "OUTPUT;TEST;SECONDS;MAX_LEN" "SOURCES;FLAGS;LIBS;DEPENDS;CORPUS" ${ARGN})
  find_program(KIV_CLANGXX NAMES clang++ clang++-14)
  if(NOT KIV_CLANGXX)
    message(STATUS "clang++ not found: ${target} is not built")
    return()
  endif()
  if(NOT DEFINED CACHE{KIV_CLANGXX_FUZZER_WORKS})
    set(probe ${PROJECT_BINARY_DIR}/kiv-fuzzer-probe.cpp)
    file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(
      COMMAND ${KIV_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe} -o ${PROJECT_BINARY_DIR}/kiv-fuzzer-probe
      RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(works ON)
    else()
      set(works OFF)
    endif()
    set(KIV_CLANGXX_FUZZER_WORKS ${works} CACHE INTERNAL "clang++ links libFuzzer")
  endif()
  if(NOT KIV_CLANGXX_FUZZER_WORKS)
    message(STATUS "${KIV_CLANGXX} cannot link libFuzzer (install libclang-rt-14-dev): ${target} is not built")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 15)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${KIV_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${ARG_FLAGS} ${ARG_SOURCES} ${ARG_LIBS} -o ${fuzzer}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT "Building ${ARG_OUTPUT} with clang++"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${fuzzer})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}-corpus)
  add_test(NAME ${ARG_TEST}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${fuzzer} -max_total_time=${ARG_SECONDS} -rss_limit_mb=1024 -max_len=${ARG_MAX_LEN}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
            ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}-corpus ${ARG_CORPUS})
  math(EXPR timeout "${ARG_SECONDS} + 75")
  set_tests_properties(${ARG_TEST} PROPERTIES TIMEOUT ${timeout})
endfunction()
