# Fails unless the dynamic symbols a plug-in library defines are exactly the
# class-factory export. Run as: cmake -DNM=<nm> -DLIBRARY=<file> -P CheckExports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
  list(APPEND symbols "${symbol}")
endforeach()
if(NOT symbols STREQUAL "PluginCoreGetClassFactory")
  message(FATAL_ERROR "${LIBRARY} exports [${symbols}], expected only PluginCoreGetClassFactory")
endif()
message(STATUS "${LIBRARY}: only PluginCoreGetClassFactory")
