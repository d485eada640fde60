# Cross build for another Debian architecture (VALDRY_DEB_ARCH: arm64, armhf) with Debian's own
# cross compiler (crossbuild-essential-<arch>) and the :<arch> development packages installed
# beside the build machine's (multiarch): no sysroot, the libraries and headers come from
# /usr/lib/<triple> and /usr/include/<triple>. Used by the arm64, armhf and package-* presets.
if(NOT VALDRY_DEB_ARCH)
  message(FATAL_ERROR "toolchain-debian-cross.cmake: set VALDRY_DEB_ARCH (arm64, armhf)")
endif()
# The compilers of try_compile projects read this file again and need the architecture too.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VALDRY_DEB_ARCH)

# The GNU triple (aarch64-linux-gnu) and processor (aarch64) in dpkg's own tables.
foreach(query GNU_TYPE GNU_CPU)
  execute_process(COMMAND dpkg-architecture -a "${VALDRY_DEB_ARCH}" -qDEB_HOST_${query}
                  OUTPUT_VARIABLE deb_${query} OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${deb_GNU_CPU})
set(CMAKE_LIBRARY_ARCHITECTURE ${deb_GNU_TYPE})
set(CMAKE_C_COMPILER ${deb_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${deb_GNU_TYPE}-g++)

# Programs (npm, python, Qt's moc) from the build machine; libraries, headers and CMake packages
# of the target architecture, where Debian's multiarch puts them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${deb_GNU_TYPE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test executables run through qemu-user here (this machine has no binfmt_misc registration).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-run")
