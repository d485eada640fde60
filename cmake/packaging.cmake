# Installation (`cmake --install`, `make install-user`) and the Debian package (`make package`).
#
# Two components, two Debian packages:
# - headless (package valdry): the program in bin/ (it links no Qt) and a systemd user unit that
#   runs it headless on machines without a display. The unit names the installed program by
#   its full path, so it follows the installation prefix (/usr for the package, ~/.local per
#   user).
# - desktop (package valdry-desktop, depends on valdry): the desktop shell's module in the
#   program's private library folder, a desktop launcher, an XDG autostart entry (the tray agent
#   starts at login) and the icon in the hicolor theme.
# `cmake --install` (make install-user) installs both.
include(GNUInstallDirs)

# Where the autostart entry goes: /etc/xdg/autostart for a system-wide installation; a per-user
# installation sets ~/.config/autostart (the XDG autostart directory of that user).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(default_autostart "/etc/xdg/autostart")
else()
  set(default_autostart "$ENV{HOME}/.config/autostart")
endif()
set(VALDRY_AUTOSTART_DIR "${default_autostart}" CACHE PATH "Directory of the XDG autostart entry")

set(VALDRY_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/valdry")
set(VALDRY_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(packaging/valdry.service.in "${PROJECT_BINARY_DIR}/packaging/valdry.service" @ONLY)
configure_file(packaging/changelog.in "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY)

install(TARGETS valdry RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT headless)
install(FILES "${PROJECT_BINARY_DIR}/packaging/valdry.service"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" COMPONENT headless)
install(FILES README.md packaging/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT headless)

# A build without the desktop shell (VALDRY_DESKTOP_SHELL=OFF) installs and packs the headless
# part alone.
if(VALDRY_DESKTOP_SHELL)
  if(VALDRY_SHELL_MODULE)
    install(TARGETS valdry_shell_qt_module LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/valdry"
            COMPONENT desktop)
  endif()
  install(FILES packaging/valdry.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
          COMPONENT desktop)
  install(FILES packaging/valdry-autostart.desktop DESTINATION "${VALDRY_AUTOSTART_DIR}"
          RENAME valdry.desktop COMPONENT desktop)
  if(EXISTS "${VALDRY_ICON}")
    install(FILES "${VALDRY_ICON}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps"
            RENAME valdry.png COMPONENT desktop)
  endif()
  # Every Debian package carries its own copyright and changelog.
  set(desktop_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/valdry-desktop")
  install(FILES packaging/copyright DESTINATION "${desktop_doc_dir}" COMPONENT desktop)
endif()

# Debian's policy wants the changelog compressed, reproducibly (no name, no time stamp).
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/packaging/changelog" >
          "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog")
add_custom_target(valdry_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/packaging/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
        COMPONENT headless)
if(VALDRY_DESKTOP_SHELL)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/changelog.gz" DESTINATION "${desktop_doc_dir}"
          COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(VALDRY_DESKTOP_SHELL)
  set(CPACK_COMPONENTS_ALL headless desktop)
else()
  set(CPACK_COMPONENTS_ALL headless)
endif()
set(CPACK_PACKAGE_NAME valdry)
set(CPACK_PACKAGE_VERSION "${VALDRY_VERSION}")
set(CPACK_PACKAGE_VENDOR "ORVI")
set(CPACK_PACKAGE_CONTACT "ORVI <devices@orvi.cloud>")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME valdry)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME valdry-desktop)
# Synopsis on the first line, the extended description under it (lines under 80).
string(CONCAT CPACK_DEBIAN_HEADLESS_DESCRIPTION
    "ORVI device agent: remote printing and files for the ORVI cloud\n"
    "Valdry makes this computer a device of the ORVI cloud: it registers\n"
    "itself, keeps one MQTT connection and runs what the backend sends (print\n"
    "a PDF on a local printer, place a file, acknowledge a notification). It\n"
    "runs headless as a systemd user service; valdry-desktop adds the tray\n"
    "icon and windows for machines with a display.")
string(CONCAT CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "ORVI device agent: tray icon and windows\n"
    "The desktop shell of Valdry, the ORVI device agent: it shows the agent's\n"
    "state and claim code in the system tray and in a window, and its log in\n"
    "a second one, and starts the agent at login. The agent loads it when a\n"
    "display is available.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "valdry (= ${VALDRY_VERSION})")
# The desktop files were valdry's until the split: an upgrade moves them to this package.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_REPLACES "valdry (<< ${VALDRY_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_BREAKS "valdry (<< ${VALDRY_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack asks dpkg for the architecture, which is the build machine's: a cross build's toolchain
# names the target's (cmake/toolchain-debian-cross.cmake).
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VALDRY_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dependencies computed by dpkg-shlibdeps
# The program opens libcurl and libcups with dlopen at their first use (printing and HTTPS are
# still core), so dpkg-shlibdeps does not see them: their packages are named here. Each is the
# package that owns the soname's file found at configure time (cmake/sonames.cmake), at the
# oldest version with every function the program looks up: curl_url_strerror came in libcurl
# 7.80.0, cupsGetNamedDest in CUPS 1.4 (what dpkg-shlibdeps computed when they were linked).
function(valdry_library_package variable library soname minimum)
  get_filename_component(folder "${library}" DIRECTORY)
  execute_process(COMMAND dpkg-query -S "${folder}/${soname}" OUTPUT_VARIABLE owner
                  RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT owner MATCHES "^([^:,]+)[:,]")
    message(FATAL_ERROR "no installed package owns ${folder}/${soname}")
  endif()
  set(${variable} "${CMAKE_MATCH_1} (>= ${minimum})" PARENT_SCOPE)
endfunction()
valdry_library_package(curl_package "${CURL_LIBRARY}" "${VALDRY_CURL_SONAME}" 7.80.0)
valdry_library_package(cups_package "${CUPS_LIBRARIES}" "${VALDRY_CUPS_SONAME}" 1.4.0)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_DEPENDS "${curl_package}, ${cups_package}")
set(CPACK_STRIP_FILES ON)
# The autostart entry lives in /etc: a conffile, so that a local change survives upgrades.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles" "/etc/xdg/autostart/valdry.desktop\n")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
