# Helpers shared by every folder.

option(KIV_BUILD_TESTS "Build the tests, test-only plug-ins and fuzzers as part of the default target" ON)
option(KIV_UNITY_TESTS "Compile each test executable's sources as a few unity units" ON)
set(KIV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity unit of a test executable")
set(KIV_TEST_OPTIONS "" CACHE STRING
    "Compile options of the test executables' own sources, after the build type's (the asan preset: -O0;-g0 and no UBSan vptr, alignment and null checks)")

set(KIV_TEST_SIGNAL_OPTIONS "" CACHE STRING
    "Compile options of the tests' shared signal loops (testing/src/Tones.cpp), after KIV_TEST_OPTIONS (the asan preset: -O2, as those loops run over whole streams)")

set(KIV_CONTROL_OPTIONS "" CACHE STRING
    "Compile options of the code off the audio path (the hub service, user settings, adaptive switching, platform stand-ins and tools), after the build type's (the asan preset: -O0)")
set(KIV_LINKER "" CACHE STRING "The linker every link uses, as -fuse-ld= takes it (empty: the compiler's own; the asan preset: lld)")
set(KIV_LINKER_FLAGS "")  # also those of the fuzzers' clang++ links
if(KIV_LINKER)
  set(KIV_LINKER_FLAGS -fuse-ld=${KIV_LINKER})
  include(CheckLinkerFlag)
  check_linker_flag(CXX ${KIV_LINKER_FLAGS} KIV_LINKER_WORKS)
  if(NOT KIV_LINKER_WORKS)
    message(FATAL_ERROR "KIV_LINKER ${KIV_LINKER}: ${KIV_LINKER_FLAGS} does not link (Debian: apt-get install ${KIV_LINKER})")
  endif()
  add_link_options(${KIV_LINKER_FLAGS})
endif()

# kiv_control_code(): the calling folder and those below it hold code off the
# audio path, whose tests are not bound by compute: KIV_CONTROL_OPTIONS apply.
define_property(DIRECTORY PROPERTY KIV_CONTROL_CODE INHERITED
  BRIEF_DOCS "Set by kiv_control_code(): the folder and those below it are off the audio path")
macro(kiv_control_code)
  add_compile_options(${KIV_CONTROL_OPTIONS})
  set_property(DIRECTORY PROPERTY KIV_CONTROL_CODE ON)
endmacro()

set(KIV_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KivTestSuites.cmake)

# Writes `content` to `path` only when it differs, so that a configure run
# leaves generated files (and everything built from them) untouched.
function(kiv_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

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
  kiv_write_if_changed(${map_file} "${map}")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${map_file} -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map_file})
  set_property(GLOBAL APPEND PROPERTY KIV_PLUGIN_TARGETS ${name})
endfunction()

# kiv_add_effect_module(<target> SOURCES ... [LIBS ...])
#
# An effect's module: a static library of SOURCES whose include/ folder is
# public, linked to LIBS and to the module conventions every module builds on
# (dsp-blocks, plugin-core, platform base).
function(kiv_add_effect_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC include)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} kiv-dsp-blocks kiv-plugin-core kiv-platform-base)
endfunction()

# kiv_add_effect_plugins(<stem> <Name> [CLASSES source ...] LIBS ... [EXPORTS ...]
#                        [DEFINITION_LIBS|COMPILER_LIBS|PROCESSOR_LIBS ...]
#                        [DEFINITION_EXPORTS|COMPILER_EXPORTS|PROCESSOR_EXPORTS ...])
#
# An effect's three plug-in libraries kiv-<stem>-{definition,compiler,processor}-shared
# (kiv_add_plugin), each built from <kind>/<Name><Kind>Library.cpp of the
# calling folder into the same folder of the build tree. With CLASSES, the
# effect's plug-in classes (its trees) first become the static library
# kiv-<stem> on LIBS and plugin-core, which the three link; otherwise they
# link LIBS. EXPORTS are exported by all three; the <KIND>_ arguments add
# libraries or exports to one of them.
function(kiv_add_effect_plugins stem name)
  set(kinds Definition Compiler Processor)
  set(lists CLASSES LIBS EXPORTS)
  foreach(kind IN LISTS kinds)
    string(TOUPPER ${kind} KIND)
    list(APPEND lists ${KIND}_LIBS ${KIND}_EXPORTS)
  endforeach()
  cmake_parse_arguments(ARG "" "" "${lists}" ${ARGN})
  set(libs ${ARG_LIBS})
  if(ARG_CLASSES)
    add_library(kiv-${stem} STATIC ${ARG_CLASSES})
    target_link_libraries(kiv-${stem} PUBLIC ${ARG_LIBS} kiv-plugin-core)
    set(libs kiv-${stem})
  endif()
  foreach(kind IN LISTS kinds)
    string(TOUPPER ${kind} KIND)
    string(TOLOWER ${kind} folder)
    kiv_add_plugin(kiv-${stem}-${folder}-shared
      SOURCES ${folder}/${name}${kind}Library.cpp
      OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${folder}
      LIBS ${libs} ${ARG_${KIND}_LIBS}
      EXPORTS ${ARG_EXPORTS} ${ARG_${KIND}_EXPORTS})
  endforeach()
endfunction()

# KIV_MEMORY_TMPDIR: the ENVIRONMENT of a test whose many fsynced writes
# belong on a memory file system, where there is one (seconds, not minutes).
set(KIV_MEMORY_TMPDIR "")
if(IS_DIRECTORY /dev/shm)
  set(KIV_MEMORY_TMPDIR TMPDIR=/dev/shm)
endif()

# kiv_add_test(<name> SOURCES ... [LIBS ...] [ENVIRONMENT VAR=value ...] [LABELS ...] [TIMEOUT seconds]
#              [EACH_TEST suite ...] [BASELINE [BASELINE_SKIP suite ...]])
#
# A GoogleTest executable; each of its suites is registered with ctest. The GoogleTest
# and GoogleMock headers come precompiled, shared by every test executable,
# and the sources compile in unity batches (KIV_UNITY_TESTS): the gtest and
# library code a test file instantiates is then compiled once per batch, not
# once per file. A test file's helpers therefore need names of their own
# (or the folder's shared test header), not a private copy under a common name.
# With KIV_BUILD_TESTS off the target exists but is built only on request.
# TIMEOUT bounds each suite of the executable as a whole (KIV_TEST_TIMEOUT by
# default); a suite that needs longer says why where its executable is added.
# The suites EACH_TEST names (long tests that share no state) run one test a
# process instead, each a ctest test of its own under the same TIMEOUT, so
# that ctest spreads them over the CPUs.
# With BASELINE every ctest test of the executable runs once more as
# <test>.baseline, labelled baseline, with KIV_DISPATCH=baseline: the same
# tests on the lane engine's baseline form (kiv/dsp/LaneEngine.h), which a
# processor with AVX2 would otherwise never run. BASELINE_SKIP names the
# suites that run no lane form (readers, transforms), which need no second run.
# Every bound is multiplied by KIV_TEST_TIMEOUT_SCALE (the tsan preset's
# ThreadSanitizer runs the tests several times slower than the others).
set(KIV_TEST_TIMEOUT 300 CACHE STRING "Seconds each GoogleTest suite may run before ctest stops it as hung")
set(KIV_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every GoogleTest suite's time-out (the tsan preset: 4)")
function(kiv_add_test name)
  cmake_parse_arguments(ARG "BASELINE" "WORKING_DIRECTORY;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LABELS;DEPENDS;EACH_TEST;BASELINE_SKIP" ${ARGN})
  if(KIV_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kiv-testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KIV_PYTHON="${KIV_PYTHON}"
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KIV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${name} PRIVATE ${KIV_TEST_OPTIONS})
  if(TARGET kiv-test-headers)
    target_precompile_headers(${name} REUSE_FROM kiv-test-headers)
  endif()
  if(KIV_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIV_UNITY_BATCH_SIZE})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${KIV_TEST_TIMEOUT})
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KIV_TEST_TIMEOUT_SCALE}")
  # Each GoogleTest suite is a ctest test of its own (cmake/KivTestSuites.cmake),
  # registered when ctest runs from the executable's listing, which the build
  # writes once the executable is linked.
  set(properties "WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]")
  set(baseline_properties "${properties}")
  foreach(property IN ITEMS ENVIRONMENT LABELS)
    if(NOT "${ARG_${property}}" STREQUAL "")
      string(APPEND properties " ${property} [==[${ARG_${property}}]==]")
    endif()
  endforeach()
  if(ARG_BASELINE)
    set(baseline_environment ${ARG_ENVIRONMENT} KIV_DISPATCH=baseline)
    set(baseline_labels ${ARG_LABELS} baseline)
    string(APPEND baseline_properties
           " ENVIRONMENT [==[${baseline_environment}]==] LABELS [==[${baseline_labels}]==]")
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-suites-include.cmake)
  set(suite_list ${CMAKE_CURRENT_BINARY_DIR}/${name}-suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(KIV_SUITE_TARGET [===[${name}]===])
set(KIV_SUITE_EXECUTABLE [===[$<TARGET_FILE:${name}>]===])
set(KIV_SUITE_LIST [===[${suite_list}]===])
set(KIV_SUITE_TIMEOUT ${ARG_TIMEOUT})
set(KIV_SUITE_PROPERTIES [===[${properties}]===])
set(KIV_SUITE_EACH_TEST [===[${ARG_EACH_TEST}]===])
set(KIV_SUITE_BASELINE ${ARG_BASELINE})
set(KIV_SUITE_BASELINE_SKIP [===[${ARG_BASELINE_SKIP}]===])
set(KIV_SUITE_BASELINE_PROPERTIES [===[${baseline_properties}]===])
include([===[${KIV_TEST_SUITES_SCRIPT}]===])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DKIV_SUITE_LIST_ONLY=ON -DKIV_SUITE_EXECUTABLE=$<TARGET_FILE:${name}>
            -DKIV_SUITE_LIST=${suite_list} -P ${KIV_TEST_SUITES_SCRIPT}
    VERBATIM)
endfunction()

# kiv_add_test_headers(): the target whose precompiled GoogleTest and
# GoogleMock headers every kiv_add_test executable reuses (one header build
# instead of one per executable). Called once, from testing/.
function(kiv_add_test_headers)
  set(main ${CMAKE_CURRENT_BINARY_DIR}/kiv-test-headers.cpp)
  kiv_write_if_changed(${main} "int main() { return 0; }\n")
  add_executable(kiv-test-headers EXCLUDE_FROM_ALL ${main})
  target_link_libraries(kiv-test-headers PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(kiv-test-headers PRIVATE ${KIV_TEST_OPTIONS})
  target_precompile_headers(kiv-test-headers PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <memory> <functional> <cstring> <cmath>)
endfunction()

# kiv_add_benchmark(<name> SOURCES ... [LIBS ...]): built only when Google
# Benchmark is found, and only on request: `kiv-benchmarks` builds them all
# (bench/run does, in the Release tree).
function(kiv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: ${name} not built")
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench/include)
  if(NOT TARGET kiv-benchmarks)
    add_custom_target(kiv-benchmarks)
  endif()
  add_dependencies(kiv-benchmarks ${name})
endfunction()

# With KIV_BUILD_TESTS off, test-only targets leave the default target: every
# target defined in a tests/ or fuzz/ folder, and every target built only
# from sources in such folders (test plug-ins, test servers). Called once,
# after every folder was added.
function(kiv_exclude_test_folders)
  if(KIV_BUILD_TESTS)
    return()
  endif()
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
    set(test_folder OFF)
    if("/${relative}/" MATCHES "/(tests|fuzz)/")
      set(test_folder ON)
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      set(test_only ${test_folder})
      if(NOT test_only)
        get_target_property(sources ${target} SOURCES)
        if(sources)
          set(test_only ON)
          foreach(source IN LISTS sources)
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
            file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
            if(NOT "/${source}" MATCHES "/(tests|fuzz)/")
              set(test_only OFF)
              break()
            endif()
          endforeach()
        endif()
      endif()
      if(test_only)
        set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()

# Options that compile for an instruction set beyond the x86-64 baseline.
set(KIV_ISA_OPTION_REGEX "^-m(arch=|avx|sse3|ssse3|sse4|fma|f16c|bmi|lzcnt|popcnt|aes|pclmul|sha|gfni|vaes|vpclmul|movbe|adx|xop|amx)")
set(KIV_ISA_OBJECTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KivIsaObjects.cmake)

# The options of `options` (a list, or a string of COMPILE_FLAGS) that
# KIV_ISA_OPTION_REGEX matches, into `out`.
function(kiv_isa_options out options)
  string(REPLACE ";" " " options "${options}")
  separate_arguments(options UNIX_COMMAND "${options}")
  set(found "")
  foreach(option IN LISTS options)
    if(option MATCHES "${KIV_ISA_OPTION_REGEX}")
      list(APPEND found ${option})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The command that checks objects compiled with the instruction-set options
# `options` (cmake/KivIsaObjects.cmake), into `out`; `sources` are their
# sources' file names ('|'-separated; empty: every object is one).
function(kiv_isa_check_command out options sources)
  string(JOIN " " options ${options})
  set(${out} ${CMAKE_COMMAND} -DKIV_READELF=${CMAKE_READELF} "-DKIV_ISA_OPTIONS=${options}"
      "-DKIV_ISA_SOURCES=${sources}" -P ${KIV_ISA_OBJECTS_SCRIPT} -- PARENT_SCOPE)
endfunction()

# The instruction-set options of `target` into <prefix>_OPTIONS, and the file
# names of the sources they apply to into <prefix>_SOURCES (empty with
# OPTIONS: the target's own options, every source). Options a target takes
# from its libraries are not looked at.
function(kiv_isa_sources_of prefix target)
  set(options "")
  set(names "")
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    get_target_property(target_options ${target} COMPILE_OPTIONS)
    kiv_isa_options(options "${target_options}")
    if(NOT options)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
        get_source_file_property(source_options ${source} DIRECTORY ${source_dir} COMPILE_OPTIONS)
        get_source_file_property(source_flags ${source} DIRECTORY ${source_dir} COMPILE_FLAGS)
        set(both "")
        foreach(value IN ITEMS "${source_options}" "${source_flags}")
          if(NOT value STREQUAL "" AND NOT value STREQUAL "NOTFOUND")
            list(APPEND both ${value})
          endif()
        endforeach()
        kiv_isa_options(source_isa "${both}")
        if(source_isa)
          list(APPEND options ${source_isa})
          get_filename_component(name ${source} NAME)
          list(APPEND names ${name})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES options)
    endif()
  endif()
  set(${prefix}_OPTIONS ${options} PARENT_SCOPE)
  set(${prefix}_SOURCES ${names} PARENT_SCOPE)
endfunction()

# kiv_check_instruction_set_objects(): each library or executable of the
# calling folder that is compiled in part or whole for an instruction set
# beyond the baseline (its sources' or its own options) checks those objects
# before it is linked, in every build type: they may define no weak or unique
# code, which the linker could hand to baseline callers. Called in every
# folder that sets such options, after its targets have them;
# kiv_require_instruction_set_checks() fails the configuration where one is
# missing.
function(kiv_check_instruction_set_objects)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    kiv_isa_sources_of(isa ${target})
    if(NOT isa_OPTIONS)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      message(FATAL_ERROR "${target}: an object library compiled for ${isa_OPTIONS} has no link step to check "
                          "its objects before; build them into a static library")
    endif()
    set(objects "$<TARGET_OBJECTS:${target}>")
    if(isa_SOURCES)
      string(REGEX REPLACE "([.+])" "\\\\\\1" escaped "${isa_SOURCES}")
      string(JOIN "|" alternatives ${escaped})
      set(objects "$<FILTER:${objects},INCLUDE,/(${alternatives})\\.o$>")
    endif()
    string(JOIN "|" names ${isa_SOURCES})
    kiv_isa_check_command(command "${isa_OPTIONS}" "${names}")
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND ${command} "${objects}"
      COMMENT "Checking the instruction-set objects of ${target} for shared code"
      VERBATIM COMMAND_EXPAND_LISTS)
    set_property(TARGET ${target} PROPERTY KIV_ISA_OBJECTS_CHECKED ON)
  endforeach()
endfunction()

# Fails the configuration at a target compiled for an instruction set beyond
# the baseline whose folder did not call kiv_check_instruction_set_objects().
# Called once, after every folder was added.
function(kiv_require_instruction_set_checks)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(checked ${target} KIV_ISA_OBJECTS_CHECKED)
      if(checked)
        continue()
      endif()
      kiv_isa_sources_of(isa ${target})
      if(isa_OPTIONS)
        string(JOIN " " options ${isa_OPTIONS})
        string(JOIN ", " names ${isa_SOURCES})
        message(FATAL_ERROR "${target}: compiled for ${options} (${names}); call "
                            "kiv_check_instruction_set_objects() in ${dir}/CMakeLists.txt once its options are set")
      endif()
    endforeach()
  endwhile()
endfunction()

# The largest stack frame a function on the audio path may take, in bytes.
set(KIV_STACK_FRAME_LIMIT 16384 CACHE STRING
    "Bytes of stack frame a function on the audio path may take (the asan preset: 65536, as ASan's redzones make frames up to eleven times their optimised size)")

# kiv_audio_path_objects(<file>): the audio path is every library a processor
# plug-in or the processing object links (processors, modules, dsp-blocks and
# what they run on), but for the folders of kiv_control_code() and test
# folders. Its targets compile with -fstack-usage, and <file> lists their
# objects, one a line, for cmake/tests/check_stack_frames.py; KIV_AUDIO_PATH_TARGETS
# names them. Called once, after every folder was added.
function(kiv_audio_path_objects file)
  get_property(plugins GLOBAL PROPERTY KIV_PLUGIN_TARGETS)
  set(pending "")
  foreach(plugin IN LISTS plugins)
    if(plugin MATCHES "[Pp]rocessor-shared$" OR plugin STREQUAL "kiv-velmo-apo")
      list(APPEND pending ${plugin})
    endif()
  endforeach()
  set(seen "")
  set(objects "")
  set(checked "")
  while(pending)
    list(POP_FRONT pending target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_property(control DIRECTORY ${dir} PROPERTY KIV_CONTROL_CODE)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
    if(control OR "/${relative}/" MATCHES "/(tests|fuzz|testing)/")
      continue()
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
      target_compile_options(${target} PRIVATE -fstack-usage)
      list(APPEND objects "$<JOIN:$<TARGET_OBJECTS:${target}>,\n>")
      list(APPEND checked ${target})
    endif()
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(link ${CMAKE_MATCH_1})
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  list(JOIN objects "\n" content)
  file(GENERATE OUTPUT ${file} CONTENT "${content}\n")
  set(KIV_AUDIO_PATH_TARGETS ${checked} PARENT_SCOPE)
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

# Whether libFuzzer targets can be built: clang++ (KIV_CLANGXX) and its fuzzer
# runtime (libclang-rt-14-dev, which clang only recommends). The tree builds
# with g++, so the fuzzers and their archives are compiled with clang++.
function(kiv_fuzzer_toolchain result)
  set(${result} OFF PARENT_SCOPE)
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  find_program(KIV_CLANGXX NAMES clang++ clang++-14)
  if(NOT KIV_CLANGXX)
    message(STATUS "clang++ not found: ${ARGN} is not built")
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
    message(STATUS "${KIV_CLANGXX} cannot link libFuzzer (install libclang-rt-14-dev): ${ARGN} is not built")
    return()
  endif()
  set(${result} ON PARENT_SCOPE)
endfunction()

set(KIV_FUZZER_OPTIONS "-O1" CACHE STRING
    "Optimisation of the fuzzers' clang++ objects (the asan preset: -O0, for CI's short runs)")
set(KIV_FUZZER_FLAGS -gline-tables-only ${KIV_FUZZER_OPTIONS} -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# One clang++ object per source, each a step of its own (built in parallel,
# rebuilt alone, headers tracked through a depfile), in <NAME>.objects of the
# current binary folder; their paths in `out`. OPTIONS_FROM names the folder whose per-source
# COMPILE_OPTIONS (instruction sets) apply. OPTIMISED <bool> compiles at -O1 whatever
# KIV_FUZZER_OPTIONS say: for signal code, which unoptimised would slow the
# fuzzing, and for image readers, whose module's verb table unoptimised keeps
# references to verbs the fuzzer does not link.
function(kiv_fuzzer_objects out)
  cmake_parse_arguments(ARG "" "OPTIMISED;OPTIONS_FROM;NAME" "SOURCES;FLAGS;DEPENDS" ${ARGN})
  set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.objects)
  if(ARG_OPTIMISED)
    list(PREPEND ARG_FLAGS -O1)
  endif()
  file(MAKE_DIRECTORY ${object_dir})
  set(objects "")
  set(index 0)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${object_dir}/${index}-${stem}.o)
    set(source_options "")
    if(ARG_OPTIONS_FROM)
      get_source_file_property(source_options ${source} DIRECTORY ${ARG_OPTIONS_FROM} COMPILE_OPTIONS)
      if(NOT source_options)
        set(source_options "")
      endif()
    endif()
    # An object for a wider instruction set is checked as the libraries' are.
    set(check "")
    kiv_isa_options(isa "${source_options}")
    if(isa)
      kiv_isa_check_command(check_command "${isa}" "")
      set(check COMMAND ${check_command} ${object})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${KIV_CLANGXX} -std=c++20 ${KIV_FUZZER_FLAGS} ${ARG_FLAGS} ${source_options} -MD -MF ${object}.d -c ${source} -o ${object}
      ${check}
      DEPENDS ${source} ${ARG_DEPENDS}
      DEPFILE ${object}.d
      COMMENT "Building ${stem} of ${ARG_NAME} with clang++"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${object})
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# kiv_add_fuzzer_archive(<target> SOURCES ... [FLAGS ...] [OPTIONS_FROM folder] [OPTIMISED])
#
# Sources that several fuzzers share, compiled once with clang++ into the
# static archive lib<target>.a; a fuzzer links it with ARCHIVES <target>.
function(kiv_add_fuzzer_archive target)
  kiv_fuzzer_toolchain(works ${target})
  if(NOT works)
    return()
  endif()
  cmake_parse_arguments(ARG "OPTIMISED" "OPTIONS_FROM" "SOURCES;FLAGS" ${ARGN})
  kiv_fuzzer_objects(objects NAME ${target} OPTIMISED ${ARG_OPTIMISED} SOURCES ${ARG_SOURCES} FLAGS ${ARG_FLAGS}
    OPTIONS_FROM ${ARG_OPTIONS_FROM})
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a)
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} qcs ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${archive})
  set_property(GLOBAL PROPERTY KIV_FUZZER_ARCHIVE_${target} ${archive})
endfunction()

# kiv_add_fuzzer(<target> OUTPUT <file> TEST <test> SOURCES ... CORPUS <dir> ...
#                [FLAGS ...] [LIBS ...] [ARCHIVES fuzzer-archive ...] [DEPENDS headers ...]
#                [SECONDS n] [MAX_LEN n] [OPTIONS_FROM folder] [OPTIMISED])
#
# A libFuzzer executable, compiled with clang++ from the listed sources (keep
# them few; sources other fuzzers share go in a kiv_add_fuzzer_archive) when
# kiv_fuzzer_toolchain finds it; otherwise nothing is added. The ctest <test>
# runs the committed corpus, then fuzzes for SECONDS (default 5); new inputs
# go to a scratch folder in the build tree so the source tree stays untouched.
function(kiv_add_fuzzer target)
  kiv_fuzzer_toolchain(works ${target})
  if(NOT works)
    return()
  endif()
  cmake_parse_arguments(ARG "OPTIMISED" "OUTPUT;TEST;SECONDS;MAX_LEN;OPTIONS_FROM" "SOURCES;FLAGS;LIBS;ARCHIVES;DEPENDS;CORPUS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 5)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  kiv_fuzzer_objects(objects NAME ${ARG_OUTPUT} OPTIMISED ${ARG_OPTIMISED} SOURCES ${ARG_SOURCES} FLAGS ${ARG_FLAGS}
    DEPENDS ${ARG_DEPENDS} OPTIONS_FROM ${ARG_OPTIONS_FROM})
  set(archives "")
  foreach(name IN LISTS ARG_ARCHIVES)
    get_property(archive GLOBAL PROPERTY KIV_FUZZER_ARCHIVE_${name})
    if(NOT archive)
      message(FATAL_ERROR "${target}: no fuzzer archive ${name} (kiv_add_fuzzer_archive in an earlier folder)")
    endif()
    list(APPEND archives ${archive})
  endforeach()
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${KIV_CLANGXX} ${KIV_FUZZER_FLAGS} ${KIV_LINKER_FLAGS} ${objects} ${archives} ${ARG_LIBS} -o ${fuzzer}
    DEPENDS ${objects} ${archives}
    COMMENT "Linking ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${fuzzer})
  if(ARG_ARCHIVES)
    add_dependencies(${target} ${ARG_ARCHIVES})
  endif()
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}-corpus)
  add_test(NAME ${ARG_TEST}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${fuzzer} -max_total_time=${ARG_SECONDS} -rss_limit_mb=1024 -max_len=${ARG_MAX_LEN}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/
            ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}-corpus ${ARG_CORPUS})
  math(EXPR timeout "${ARG_SECONDS} + 75")
  set_tests_properties(${ARG_TEST} PROPERTIES TIMEOUT ${timeout})
endfunction()

# kiv_add_image_fuzzer(<stem> SOURCE <fuzzer.cpp> [MODULES <library> ...]
#                      [INCLUDES_FROM <target> ...] [SOURCES ...] [ARCHIVES ...]
#                      [FLAGS ...] [DEPENDS ...] [LIBS ...] [OPTIONS_FROM <folder>]
#                      [MAX_LEN n])
#
# An effect's image-reader fuzzer (kiv/testing/ImageReaderFuzzing.h): the
# fuzzer source with every source of the MODULES libraries, and the include
# folders of those and of the INCLUDES_FROM targets (the effect's traits).
# An effect whose module reaches far (the virtualiser's renderer) lists the
# sources its readers need as SOURCES, the include folders through
# INCLUDES_FROM and the shared rest as ARCHIVES; LIBS (objects without
# instrumentation, such as embedded data) are linked as given, and
# OPTIONS_FROM is kiv_add_fuzzer's (instruction sets of a folder).
# Seeds: the fuzz folder's corpus/, the plug-ins' own images as the image-reader
# bounds suite writes them into the folder named by KIV_IMAGE_SEED_DIR.
function(kiv_add_image_fuzzer stem)
  cmake_parse_arguments(ARG "" "SOURCE;MAX_LEN;OPTIONS_FROM" "MODULES;INCLUDES_FROM;SOURCES;ARCHIVES;FLAGS;DEPENDS;LIBS" ${ARGN})
  set(sources ${ARG_SOURCE})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 65536)
  endif()
  # The adapters' enumerable list hides a virtual Add of some interfaces on purpose.
  set(flags -ffp-contract=off -Wno-inconsistent-missing-override -I${PROJECT_SOURCE_DIR}/testing/include)
  foreach(module IN LISTS ARG_MODULES)
    get_target_property(module_sources ${module} SOURCES)
    get_target_property(module_dir ${module} SOURCE_DIR)
    foreach(source IN LISTS module_sources)
      if(source MATCHES "\\.(cpp|cc)$")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${module_dir})
        list(APPEND sources ${source})
      endif()
    endforeach()
  endforeach()
  list(APPEND sources ${ARG_SOURCES})
  list(REMOVE_DUPLICATES sources)
  # The module conventions and the image container every reader needs are
  # compiled once for all image fuzzers, in the first one's folder.
  get_target_property(blocks kiv-dsp-blocks SOURCES)
  list(TRANSFORM blocks PREPEND ${PROJECT_SOURCE_DIR}/dsp-blocks/)
  set(shared ${blocks} ${PROJECT_SOURCE_DIR}/plugin-core/src/BinaryImage.cpp)
  get_property(archive GLOBAL PROPERTY KIV_FUZZER_ARCHIVE_kiv-image-fuzzer-archive)
  if(NOT archive)
    kiv_add_fuzzer_archive(kiv-image-fuzzer-archive
      SOURCES ${shared}
      FLAGS -ffp-contract=off "-I$<JOIN:$<TARGET_PROPERTY:kiv-dsp-blocks,INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
            "-I$<JOIN:$<TARGET_PROPERTY:kiv-plugin-core,INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
  endif()
  list(REMOVE_ITEM sources ${shared})
  set(corpus "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  foreach(target IN LISTS ARG_MODULES)
    list(APPEND flags "-I$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
  endforeach()
  foreach(target IN LISTS ARG_INCLUDES_FROM)
    list(APPEND flags "-I$<JOIN:$<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>")
  endforeach()
  kiv_add_fuzzer(kiv-${stem}-image-fuzzer
    OUTPUT ${stem}-image-fuzzer
    TEST kiv-${stem}-image-fuzz
    SOURCES ${sources}
    ARCHIVES ${ARG_ARCHIVES} kiv-image-fuzzer-archive
    FLAGS ${flags} ${ARG_FLAGS}
    DEPENDS ${ARG_DEPENDS}
    SECONDS 3
    OPTIMISED
    MAX_LEN ${ARG_MAX_LEN}
    LIBS ${ARG_LIBS}
    OPTIONS_FROM ${ARG_OPTIONS_FROM}
    CORPUS ${corpus})
endfunction()

# The effects of the sample configurations (samples/), by the stem of their
# plug-in libraries: kiv-<stem>-{definition,compiler,processor}-shared.
set(KIV_SAMPLE_EFFECTS parametric-equalizer-generic-sdk content-eq-generic-sdk treble-enhancement-generic-sdk
  dialog-enhancement-generic-sdk downmix-generic-sdk virtualiser-generic-sdk multi-band-compressor-generic
  content-mbc-generic-sdk hard-limiter-generic-sdk bass-enhancement-generic-sdk graphic-equalizer-generic-sdk
  loudness-control-generic-sdk dynamic-ctc-generic-sdk stereo-widener-wrapper-generic-sdk
  clear-dialogue-generic-sdk)

# The plug-in libraries of the given kinds (definition, compiler, processor)
# of every sample effect: <prefix>_TARGETS, <prefix>_PATH (their files,
# ':'-separated) and <prefix>_COMPLETE (FALSE when one is not in this build).
function(kiv_sample_effect_libraries prefix)
  set(targets "")
  set(files "")
  set(complete TRUE)
  foreach(effect IN LISTS KIV_SAMPLE_EFFECTS)
    foreach(kind IN LISTS ARGN)
      set(target kiv-${effect}-${kind}-shared)
      if(TARGET ${target})
        list(APPEND targets ${target})
        list(APPEND files "$<TARGET_FILE:${target}>")
      else()
        set(complete FALSE)
      endif()
    endforeach()
  endforeach()
  string(JOIN ":" path ${files})
  set(${prefix}_TARGETS ${targets} PARENT_SCOPE)
  set(${prefix}_PATH "${path}" PARENT_SCOPE)
  set(${prefix}_COMPLETE ${complete} PARENT_SCOPE)
endfunction()

# Test-only dependencies: required when the tests are built. Without the tests a missing
# one is replaced by an empty stand-in, so the test targets (built only on request) still
# configure and the main job needs none of the test oracles.
#   kiv_find_test_package(<package> <imported target> [find_package arguments])
#   kiv_find_test_library(<variable> <library name>)
macro(kiv_find_test_package package target)
  if(KIV_BUILD_TESTS)
    find_package(${package} ${ARGN} REQUIRED)
  else()
    find_package(${package} ${ARGN} QUIET)
    if(NOT TARGET ${target})
      add_library(${target} INTERFACE IMPORTED)
    endif()
  endif()
endmacro()

macro(kiv_find_test_library variable library)
  if(KIV_BUILD_TESTS)
    find_library(${variable} ${library} REQUIRED)
  else()
    find_library(${variable} ${library})
    if(NOT ${variable})
      set(${variable} "")
    endif()
  endif()
endmacro()
