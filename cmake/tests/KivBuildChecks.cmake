# Checks of the build itself, registered once every folder has defined its
# targets (included at the end of the top-level CMakeLists.txt).

# Every kiv* function a module library defines is declared in a header.
set(kiv_module_libraries)
foreach(module bass-enhancement clear-dialogue content-eq dialog-enhancement downmix dynamic-ctc geq hard-limiter
               loudness-control mbc peq stereo-widener treble-enhance virtualiser)
  if(NOT TARGET kiv-${module}-module)
    continue()
  endif()
  get_target_property(type kiv-${module}-module TYPE)
  if(type STREQUAL "OBJECT_LIBRARY")
    list(APPEND kiv_module_libraries $<TARGET_OBJECTS:kiv-${module}-module>)
  else()
    list(APPEND kiv_module_libraries $<TARGET_FILE:kiv-${module}-module>)
  endif()
endforeach()
if(kiv_module_libraries)
  add_test(NAME kiv-build-helpers.declared-verbs
    COMMAND ${KIV_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/tests/check_declared_verbs.py
            --nm ${CMAKE_NM} --source ${PROJECT_SOURCE_DIR} ${kiv_module_libraries}
    COMMAND_EXPAND_LISTS)
endif()

# Mistakes the shared module forms refuse at compile time (CompileProbes.cpp):
# each probe must fail with its diagnostic; the file without one compiles.
set(kiv_probe_command ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
    -I${PROJECT_SOURCE_DIR}/dsp-blocks/include -I${PROJECT_SOURCE_DIR}/plugin-core/include
    -I${PROJECT_SOURCE_DIR}/platform/base/include ${PROJECT_SOURCE_DIR}/cmake/tests/CompileProbes.cpp)
add_test(NAME kiv-build-helpers.probe-forms-compile COMMAND ${kiv_probe_command} -DKIV_PROBE=0)
set(kiv_probes
  "swapped-reader\;1\;BindsExactly"
  "misspelt-shell-option\;2\;no non-static data member named .*memoryCheckFirst"
  "mistyped-stop\;3\;Stop is KivModuleResult\\(Instance&\\) noexcept"
  "late-repeat\;4\;a Repeat stands in the image's head")
foreach(probe IN LISTS kiv_probes)
  list(GET probe 0 name)
  list(GET probe 1 number)
  list(GET probe 2 diagnostic)
  add_test(NAME kiv-build-helpers.probe-${name} COMMAND ${kiv_probe_command} -DKIV_PROBE=${number})
  # Passes only on the probe's own diagnostic, never on a clean compile.
  set_tests_properties(kiv-build-helpers.probe-${name} PROPERTIES PASS_REGULAR_EXPRESSION "${diagnostic}")
endforeach()

# The instruction-set object check (kiv_check_instruction_set_objects) refuses
# each planted fault of a small project of its own and passes it without one.
add_test(NAME kiv-build-helpers.instruction-set-objects
  COMMAND ${KIV_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/tests/check_isa_objects.py
          --cmake ${CMAKE_COMMAND} --cxx ${CMAKE_CXX_COMPILER} --generator ${CMAKE_GENERATOR})
set_tests_properties(kiv-build-helpers.instruction-set-objects PROPERTIES TIMEOUT 120 COST 120)

# No function on the audio path takes a stack frame above KIV_STACK_FRAME_LIMIT
# under this tree's flags (kiv_audio_path_objects: its objects' -fstack-usage),
# but those stack-frames-outside-processing.txt names with its reason.
if(KIV_AUDIO_PATH_TARGETS)
  add_test(NAME kiv-build-helpers.stack-frames
    COMMAND ${KIV_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/tests/check_stack_frames.py
            --limit ${KIV_STACK_FRAME_LIMIT} --source ${PROJECT_SOURCE_DIR}
            --outside-processing ${PROJECT_SOURCE_DIR}/cmake/tests/stack-frames-outside-processing.txt
            ${KIV_AUDIO_PATH_OBJECTS})
endif()

# The stack-frame check itself, on planted frames of a probe file.
add_test(NAME kiv-build-helpers.stack-frames-probes
  COMMAND ${KIV_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/tests/check_stack_frames_probe.py
          --cxx ${CMAKE_CXX_COMPILER} --python ${KIV_PYTHON})
set_tests_properties(kiv-build-helpers.stack-frames-probes PROPERTIES TIMEOUT 120)
