# valdry_soname(<variable> <library>): the soname of the shared library `library` (the
# development link a find module found, e.g. /usr/lib/<triple>/libcurl.so), read from its
# dynamic section, for a library the program opens with dlopen instead of linking it. The
# configure step fails unless a file of that name sits beside the link: the run-time library
# the program will ask the loader for. Works for a cross build's multiarch libraries too: readelf
# reads the dynamic section of any architecture's ELF file.
function(valdry_soname variable library)
  if(CMAKE_READELF)
    set(readelf "${CMAKE_READELF}")
  else()
    find_program(VALDRY_READELF NAMES readelf REQUIRED)
    set(readelf "${VALDRY_READELF}")
  endif()
  execute_process(COMMAND "${readelf}" -d "${library}" OUTPUT_VARIABLE dynamic
                  ERROR_VARIABLE problem RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "valdry_soname: ${readelf} -d ${library} failed: ${problem}")
  endif()
  if(NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
    message(FATAL_ERROR "valdry_soname: ${library} names no soname")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  get_filename_component(folder "${library}" DIRECTORY)
  if(NOT EXISTS "${folder}/${soname}")
    message(FATAL_ERROR "valdry_soname: ${library} has the soname ${soname}, which is not in "
                        "${folder}: the run-time library is missing")
  endif()
  message(STATUS "Soname of ${library}: ${soname}")
  set(${variable} "${soname}" PARENT_SCOPE)
endfunction()
