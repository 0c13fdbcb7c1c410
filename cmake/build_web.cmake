# cmake -DNPM=<npm or empty> -DWEB_DIR=<web> -DOUT_DIR=<dist> -P build_web.cmake
# Builds the front end into OUT_DIR, failing with a clear message when npm or
# the installed packages are missing.

if(NOT NPM)
  message(FATAL_ERROR
    "npm was not found: the front end (web/) cannot be built. "
    "Install Node.js and npm (scripts/setup does), then build again.")
endif()
if(NOT EXISTS ${WEB_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR
    "The front end's packages are not installed (${WEB_DIR}/node_modules). "
    "Run scripts/setup (npm ci in web/), then build again.")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KOVRA_WEB_OUT_DIR=${OUT_DIR} ${NPM} run --silent build
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The front-end build failed (npm run build in ${WEB_DIR}).")
endif()
