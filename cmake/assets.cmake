# The embedded front end. The web project (web/) is built with npm into this
# build folder's web/dist, so that build folders never share an output; every
# file of it becomes one Brotli-compressed entry of the asset table that is
# compiled into kovra_assets with the lookup of src/platform/assets.hpp.

set(KOVRA_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(KOVRA_WEB_DIST ${CMAKE_BINARY_DIR}/web/dist)
set(KOVRA_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table.cpp)

find_program(KOVRA_NPM npm)
if(NOT KOVRA_NPM)
  set(KOVRA_NPM "")
endif()

file(GLOB_RECURSE kovra_web_sources CONFIGURE_DEPENDS
  ${KOVRA_WEB_DIR}/src/*
  ${KOVRA_WEB_DIR}/public/*)
list(APPEND kovra_web_sources
  ${KOVRA_WEB_DIR}/index.html
  ${KOVRA_WEB_DIR}/preview.html
  ${KOVRA_WEB_DIR}/package.json
  ${KOVRA_WEB_DIR}/package-lock.json
  ${KOVRA_WEB_DIR}/tsconfig.json
  ${KOVRA_WEB_DIR}/vite.config.ts)

# The phone page (mobile/): one self-contained mobile.html, built into its own
# folder and added to the same table under /mobile.html.
set(KOVRA_MOBILE_DIR ${PROJECT_SOURCE_DIR}/mobile)
set(KOVRA_MOBILE_DIST ${CMAKE_BINARY_DIR}/mobile/dist)
file(GLOB_RECURSE kovra_mobile_sources CONFIGURE_DEPENDS ${KOVRA_MOBILE_DIR}/src/*)
list(APPEND kovra_mobile_sources
  ${KOVRA_MOBILE_DIR}/mobile.html
  ${KOVRA_MOBILE_DIR}/package.json
  ${KOVRA_MOBILE_DIR}/package-lock.json
  ${KOVRA_MOBILE_DIR}/tsconfig.json
  ${KOVRA_MOBILE_DIR}/vite.config.ts)

# Host tool: web/dist -> C++ table.
add_executable(kovra-embed-assets tools/embed_assets.cpp)
target_link_libraries(kovra-embed-assets PRIVATE PkgConfig::BROTLI)

add_custom_command(
  OUTPUT ${KOVRA_ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} "-DNPM=${KOVRA_NPM}" -DWEB_DIR=${KOVRA_WEB_DIR} -DOUT_DIR=${KOVRA_WEB_DIST}
          -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  COMMAND ${CMAKE_COMMAND} "-DNPM=${KOVRA_NPM}" -DWEB_DIR=${KOVRA_MOBILE_DIR} -DOUT_DIR=${KOVRA_MOBILE_DIST}
          -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${KOVRA_MOBILE_DIST}/mobile.html ${KOVRA_WEB_DIST}/mobile.html
  COMMAND kovra-embed-assets ${KOVRA_WEB_DIST} ${KOVRA_ASSET_TABLE}
  DEPENDS ${kovra_web_sources} ${kovra_mobile_sources} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake kovra-embed-assets
  COMMENT "Building the front end and the phone page (npm run build) and their asset table"
  VERBATIM)

add_library(kovra_assets STATIC ${PROJECT_SOURCE_DIR}/src/platform/assets/assets.cpp ${KOVRA_ASSET_TABLE})
target_include_directories(kovra_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kovra_assets PUBLIC PkgConfig::BROTLI)
