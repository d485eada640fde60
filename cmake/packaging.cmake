# Installation (`cmake --install`, `make install-user`) and the Debian package (`make package`).
#
# What is installed: the program in bin/, a desktop launcher, an XDG autostart entry (the tray
# agent starts at login), the icon in the hicolor theme, and a systemd user unit that runs the
# agent headless on machines without a display. The unit names the installed program by its
# full path, so it follows the installation prefix (/usr for the package, ~/.local per user).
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

install(TARGETS valdry RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES packaging/valdry.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES packaging/valdry-autostart.desktop DESTINATION "${VALDRY_AUTOSTART_DIR}"
        RENAME valdry.desktop)
install(FILES "${PROJECT_BINARY_DIR}/packaging/valdry.service"
        DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")
if(EXISTS "${VALDRY_ICON}")
  install(FILES "${VALDRY_ICON}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps"
          RENAME valdry.png)
endif()
install(FILES README.md packaging/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# Debian's policy wants the changelog compressed, reproducibly (no name, no time stamp).
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  COMMAND gzip -9nc "${PROJECT_BINARY_DIR}/packaging/changelog" >
          "${PROJECT_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog")
add_custom_target(valdry_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/packaging/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME valdry)
set(CPACK_PACKAGE_VERSION "${VALDRY_VERSION}")
set(CPACK_PACKAGE_VENDOR "ORVI")
set(CPACK_PACKAGE_CONTACT "ORVI <devices@orvi.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ORVI device agent: remote printing and files for the ORVI cloud")
# The synopsis is the summary above; this is the extended description (lines under 80).
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Valdry makes this computer a device of the ORVI cloud: it registers\n"
    "itself, keeps one MQTT connection and runs what the backend sends (print\n"
    "a PDF on a local printer, place a file, acknowledge a notification). It\n"
    "shows its state in the system tray, or runs headless as a systemd user\n"
    "service on machines without a display.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dependencies computed by dpkg-shlibdeps
set(CPACK_STRIP_FILES ON)
# The autostart entry lives in /etc: a conffile, so that a local change survives upgrades.
file(WRITE "${PROJECT_BINARY_DIR}/packaging/conffiles" "/etc/xdg/autostart/valdry.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/packaging/conffiles")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
