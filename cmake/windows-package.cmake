# The Windows installer (`make windows-package`): package/valdry-<version>.msi in the build
# folder, and beside it package/valdry-<version>.exe, the program as it went into the installer;
# made by scripts/make-msi with Debian's wixl from packaging/windows/valdry.wxs. Not part of the
# default build: the release build asks for the target, and the installer's black-box test
# builds it first (tests/CMakeLists.txt).
#
# Both files are signed when the build's environment names a certificate (VALDRY_SIGN_PKCS12,
# VALDRY_SIGN_PASSWORD_FILE, VALDRY_SIGN_TIMESTAMP_URL; scripts/sign-windows). make-msi reads
# them each time the target runs, and the target runs every time it is asked for: whether
# the last package was signed, or with which certificate, is nothing Ninja can see.
set(VALDRY_MSI "${PROJECT_BINARY_DIR}/package/valdry-${VALDRY_VERSION}.msi")
set(VALDRY_PACKAGED_EXE "${PROJECT_BINARY_DIR}/package/valdry-${VALDRY_VERSION}.exe")
add_custom_target(windows_package
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-msi" "$<TARGET_FILE:valdry>" "${VALDRY_VERSION}"
          "${VALDRY_MSI}" "${VALDRY_PACKAGED_EXE}"
  BYPRODUCTS "${VALDRY_MSI}" "${VALDRY_PACKAGED_EXE}"
  COMMENT "Building the installer package/valdry-${VALDRY_VERSION}.msi"
  VERBATIM)
add_dependencies(windows_package valdry)
