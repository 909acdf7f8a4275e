# cmake -P: fails when an object compiled for an instruction set beyond the
# x86-64 baseline defines code another object may take in its place: a weak
# (inline or template) or unique function. The linker keeps one copy of such a
# function for the whole library, so the copy of an AVX2 file could serve the
# baseline callers on a processor without AVX2.
#
#   cmake -DKIV_READELF=<readelf> -DKIV_ISA_OPTIONS=<options> -DKIV_ISA_SOURCES=<names>
#         -P KivIsaObjects.cmake -- <object> ...
#
# KIV_ISA_SOURCES: the file names of the sources compiled with KIV_ISA_OPTIONS
# ('|'-separated; empty: every object given is one), each of which must have
# an object among those given.

set(objects "")
set(after_marker OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_marker)
    list(APPEND objects "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_marker ON)
  endif()
endforeach()

string(REPLACE "|" ";" sources "${KIV_ISA_SOURCES}")
set(problems "")
foreach(source IN LISTS sources)
  set(found OFF)
  foreach(object IN LISTS objects)
    get_filename_component(name "${object}" NAME)
    if(name STREQUAL "${source}.o")
      set(found ON)
    endif()
  endforeach()
  if(NOT found)
    string(APPEND problems "  ${source}: compiled with ${KIV_ISA_OPTIONS}, but no object of its own to check\n")
  endif()
endforeach()

foreach(object IN LISTS objects)
  execute_process(COMMAND "${KIV_READELF}" --syms --wide --demangle "${object}"
    OUTPUT_VARIABLE table RESULT_VARIABLE read ERROR_VARIABLE error)
  if(NOT read EQUAL 0)
    message(FATAL_ERROR "${object}: ${KIV_READELF} failed: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  foreach(line IN LISTS lines)
    # Num: Value Size Type Bind Vis Ndx Name; a defined symbol has a section number.
    if(line MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9a-fx]+ (FUNC|IFUNC) +(WEAK|UNIQUE) +[A-Z]+ +[0-9]+ (.*)$")
      string(APPEND problems "  ${object}: ${CMAKE_MATCH_2} ${CMAKE_MATCH_1} ${CMAKE_MATCH_3}\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Objects compiled with ${KIV_ISA_OPTIONS} define code that the linker may share with "
    "baseline callers; give it internal linkage (an anonymous namespace or static) or call a baseline "
    "definition:\n${problems}")
endif()
