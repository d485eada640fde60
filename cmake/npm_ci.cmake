# Runs `npm ci` in PACKAGE_DIR only when its package-lock.json differs from the one that the
# last install recorded in node_modules, so that build trees share one install and a fresh
# build tree does not reinstall an unchanged lock. Then touches STAMP. IGNORE_SCRIPTS=ON keeps
# the packages' install scripts from running (for packages that only bring files).
#   cmake -DNPM=... -DPACKAGE_DIR=... -DSTAMP=... [-DIGNORE_SCRIPTS=ON] -P npm_ci.cmake
set(lock "${PACKAGE_DIR}/package-lock.json")
set(installed "${PACKAGE_DIR}/node_modules/.valdry-installed-lock.json")

file(READ "${lock}" wanted)
set(have "")
if(EXISTS "${installed}")
  file(READ "${installed}" have)
endif()

if(NOT wanted STREQUAL have)
  message(STATUS "npm ci in ${PACKAGE_DIR}")
  set(options --no-audit --no-fund)
  if(IGNORE_SCRIPTS)
    list(APPEND options --ignore-scripts)
  endif()
  execute_process(COMMAND "${NPM}" ci ${options}
                  WORKING_DIRECTORY "${PACKAGE_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
  file(COPY_FILE "${lock}" "${installed}")
endif()
file(TOUCH "${STAMP}")
