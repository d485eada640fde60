# The Windows installer (`make windows-package`): package/valdry-<version>.msi in the build
# folder, made by scripts/make-msi with Debian's wixl from packaging/windows/valdry.wxs. Not part
# of the default build: the release build asks for the target, and the installer's black-box
# test builds it first (tests/CMakeLists.txt).
set(VALDRY_MSI "${PROJECT_BINARY_DIR}/package/valdry-${VALDRY_VERSION}.msi")
add_custom_command(
  OUTPUT "${VALDRY_MSI}"
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/make-msi" "$<TARGET_FILE:valdry>" "${VALDRY_VERSION}"
          "${VALDRY_MSI}"
  DEPENDS valdry "${PROJECT_SOURCE_DIR}/scripts/make-msi"
          "${PROJECT_SOURCE_DIR}/packaging/windows/valdry.wxs"
          "${PROJECT_SOURCE_DIR}/packaging/copyright"
          "${PROJECT_SOURCE_DIR}/third_party/print-tool/NOTICE.txt"
          "${PROJECT_SOURCE_DIR}/third_party/print-tool/SumatraPDF-COPYING.txt"
  COMMENT "Building the installer package/valdry-${VALDRY_VERSION}.msi"
  VERBATIM)
add_custom_target(windows_package DEPENDS "${VALDRY_MSI}")
