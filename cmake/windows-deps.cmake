# The dependencies of the Windows cross build. Asio, nlohmann/json and {fmt} are header-only;
# their headers come from the build machine's Debian packages, seen through a folder holding
# only them, so that the rest of /usr/include (Linux headers) never shadows mingw's own.
set(VALDRY_HOST_HEADERS "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${VALDRY_HOST_HEADERS}")
foreach(entry nlohmann fmt asio asio.hpp)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${VALDRY_HOST_HEADERS}/${entry}" SYMBOLIC)
endforeach()

add_library(valdry_host_headers INTERFACE)
target_include_directories(valdry_host_headers SYSTEM INTERFACE "${VALDRY_HOST_HEADERS}")

add_library(nlohmann_json::nlohmann_json ALIAS valdry_host_headers)
add_library(valdry_fmt_header_only INTERFACE)
target_link_libraries(valdry_fmt_header_only INTERFACE valdry_host_headers)
target_compile_definitions(valdry_fmt_header_only INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS valdry_fmt_header_only)

# Wide-character Windows API throughout (the *W functions), Windows 10 and later.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00)
