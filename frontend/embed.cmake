# Builds the front end with Vite and embeds its files into the program. Included by
# src/app/CMakeLists.txt; sets TW_FRONTEND_ASSETS_CC to the generated source file.
find_program(TW_NPM npm REQUIRED)
find_program(TW_NODE node REQUIRED)

set(TW_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TW_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(TW_FRONTEND_ASSETS_CC ${CMAKE_BINARY_DIR}/generated/frontend_assets.cc)

file(GLOB_RECURSE TW_FRONTEND_INPUTS CONFIGURE_DEPENDS
     ${TW_FRONTEND_DIR}/src/* ${TW_FRONTEND_DIR}/public/*)
list(APPEND TW_FRONTEND_INPUTS
     ${TW_FRONTEND_DIR}/index.html ${TW_FRONTEND_DIR}/package.json
     ${TW_FRONTEND_DIR}/package-lock.json ${TW_FRONTEND_DIR}/tsconfig.json
     ${TW_FRONTEND_DIR}/vite.config.ts ${TW_FRONTEND_DIR}/scripts/embed.mjs)

add_custom_command(
  OUTPUT ${TW_FRONTEND_ASSETS_CC}
  # A fresh checkout built without scripts/setup.sh still gets its packages.
  COMMAND sh -c "[ -d node_modules ] || ${TW_NPM} ci --no-audit --no-fund"
  COMMAND ${CMAKE_COMMAND} -E env TW_FRONTEND_OUT=${TW_FRONTEND_DIST} ${TW_NPM} run --silent build
  COMMAND ${TW_NODE} scripts/embed.mjs ${TW_FRONTEND_DIST} ${TW_FRONTEND_ASSETS_CC}
  WORKING_DIRECTORY ${TW_FRONTEND_DIR}
  DEPENDS ${TW_FRONTEND_INPUTS}
  COMMENT "Building the front end"
  VERBATIM)

if(NOT TARNWICK_FUZZ)
  add_test(NAME frontend_unit COMMAND ${TW_NPM} run --silent test
           WORKING_DIRECTORY ${TW_FRONTEND_DIR})
endif()
