# Script mode: copies INPUT to OUTPUT if its SHA-256 is SHA256, else fails naming both sums.
#   cmake -DINPUT=... -DSHA256=... -DOUTPUT=... -P copy_checked.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "${INPUT} is missing")
endif()
file(SHA256 "${INPUT}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${INPUT} has SHA-256 ${actual}, the pinned file has ${SHA256}")
endif()
file(COPY_FILE "${INPUT}" "${OUTPUT}" ONLY_IF_DIFFERENT)
