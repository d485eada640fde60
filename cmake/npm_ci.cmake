# Runs `npm ci` in FRONTEND_DIR only when its package-lock.json differs from the one that the
# last install recorded in node_modules, so that build trees share one install and a fresh
# build tree does not reinstall an unchanged lock. Then touches STAMP.
#   cmake -DNPM=... -DFRONTEND_DIR=... -DSTAMP=... -P npm_ci.cmake
set(lock "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.valdry-installed-lock.json")

file(READ "${lock}" wanted)
set(have "")
if(EXISTS "${installed}")
  file(READ "${installed}" have)
endif()

if(NOT wanted STREQUAL have)
  message(STATUS "npm ci in ${FRONTEND_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
  file(COPY_FILE "${lock}" "${installed}")
endif()
file(TOUCH "${STAMP}")
