# The windowed application `quarnel`: the back-end inside a GTK 3 + WebKitGTK 4.1 shell, with
# the page built by Vite from ui/, the window icon and the configuration compiled in.
pkg_check_modules(QUARNEL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(QUARNEL_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
find_package(ZLIB REQUIRED)
find_program(QUARNEL_NODE node REQUIRED)

set(QUARNEL_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(QUARNEL_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QUARNEL_GENERATED})
if(NOT EXISTS ${QUARNEL_UI_DIR}/node_modules/vite/bin/vite.js)
  message(FATAL_ERROR "The page's packages are not installed: run scripts/setup (it runs `npm ci` in ui/).")
endif()

# ---- build-time generator ------------------------------------------------------------------
add_executable(quarnel-embed src/shell/embed/embed_assets.cpp)
target_compile_options(quarnel-embed PRIVATE ${QUARNEL_WARNINGS})
target_link_libraries(quarnel-embed PRIVATE PkgConfig::QUARNEL_PIXBUF ZLIB::ZLIB)

# ---- the page: built by Vite into the build folder -----------------------------------------
set(QUARNEL_UI_OUT ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(QUARNEL_UI_STAMP ${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp)
file(GLOB_RECURSE QUARNEL_UI_SOURCES CONFIGURE_DEPENDS ${QUARNEL_UI_DIR}/src/*)
add_custom_command(
  OUTPUT ${QUARNEL_UI_STAMP}
  COMMAND ${QUARNEL_NODE} ${QUARNEL_UI_DIR}/node_modules/vite/bin/vite.js build
          --outDir ${QUARNEL_UI_OUT} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QUARNEL_UI_STAMP}
  WORKING_DIRECTORY ${QUARNEL_UI_DIR}
  DEPENDS ${QUARNEL_UI_SOURCES} ${QUARNEL_UI_DIR}/index.html ${QUARNEL_UI_DIR}/vite.config.js
          ${QUARNEL_UI_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/config/quarnel.json
  COMMENT "Building the page with Vite"
  VERBATIM)

file(GLOB QUARNEL_CAPABILITIES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/config/capabilities/*.json)
add_custom_command(
  OUTPUT ${QUARNEL_GENERATED}/page_files.cpp
  COMMAND quarnel-embed page ${QUARNEL_GENERATED}/page_files.cpp ${QUARNEL_UI_OUT}
  DEPENDS quarnel-embed ${QUARNEL_UI_STAMP}
  COMMENT "Embedding the page" VERBATIM)
add_custom_command(
  OUTPUT ${QUARNEL_GENERATED}/window_icon.cpp
  COMMAND quarnel-embed icon ${QUARNEL_GENERATED}/window_icon.cpp ${PROJECT_SOURCE_DIR}/icons/icon.png
  DEPENDS quarnel-embed ${PROJECT_SOURCE_DIR}/icons/icon.png
  COMMENT "Embedding the window icon" VERBATIM)
add_custom_command(
  OUTPUT ${QUARNEL_GENERATED}/config_texts.cpp
  COMMAND quarnel-embed config ${QUARNEL_GENERATED}/config_texts.cpp
          ${PROJECT_SOURCE_DIR}/config/quarnel.json ${QUARNEL_CAPABILITIES}
  DEPENDS quarnel-embed ${PROJECT_SOURCE_DIR}/config/quarnel.json ${QUARNEL_CAPABILITIES}
  COMMENT "Embedding the configuration" VERBATIM)
# The scripts the shell runs in the page before the page's own (the bridge and its helpers):
# plain files beside the page, formatted and tested with the page's tools, not built by Vite.
file(GLOB QUARNEL_SHELL_SCRIPTS CONFIGURE_DEPENDS ${QUARNEL_UI_DIR}/shell/*.js)
list(FILTER QUARNEL_SHELL_SCRIPTS EXCLUDE REGEX "\\.test\\.js$")
add_custom_command(
  OUTPUT ${QUARNEL_GENERATED}/shell_scripts.cpp
  COMMAND quarnel-embed scripts ${QUARNEL_GENERATED}/shell_scripts.cpp ${QUARNEL_SHELL_SCRIPTS}
  DEPENDS quarnel-embed ${QUARNEL_SHELL_SCRIPTS}
  COMMENT "Embedding the shell's page scripts" VERBATIM)

add_library(quarnel_embedded STATIC ${QUARNEL_GENERATED}/page_files.cpp
            ${QUARNEL_GENERATED}/window_icon.cpp ${QUARNEL_GENERATED}/config_texts.cpp
            ${QUARNEL_GENERATED}/shell_scripts.cpp)
target_include_directories(quarnel_embedded PUBLIC ${PROJECT_SOURCE_DIR}/src)

# ---- the platform layer (also linked by tests/shell) ---------------------------------------
file(GLOB QUARNEL_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
add_library(quarnel_shell STATIC ${QUARNEL_SHELL_SOURCES})
target_compile_options(quarnel_shell PRIVATE ${QUARNEL_WARNINGS})
target_link_libraries(quarnel_shell PUBLIC quarnel_core quarnel_desktop quarnel_embedded PkgConfig::QUARNEL_GTK
                      ZLIB::ZLIB)

# ---- the application -----------------------------------------------------------------------
file(GLOB QUARNEL_APP_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/*.cpp)
add_executable(quarnel ${QUARNEL_APP_SOURCES})
target_compile_options(quarnel PRIVATE ${QUARNEL_WARNINGS})
target_link_libraries(quarnel PRIVATE quarnel_shell)
if(TARGET quarnel_updater)
  target_link_libraries(quarnel PRIVATE quarnel_updater)
  target_compile_definitions(quarnel PRIVATE QUARNEL_HAS_UPDATER=1)
endif()
