# The application updater: checks the update endpoint, downloads with progress, verifies the
# minisign signature and replaces the executable. No GUI code; the window shell calls it.
pkg_check_modules(QUARNEL_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QUARNEL_SODIUM REQUIRED IMPORTED_TARGET libsodium)

file(GLOB QUARNEL_UPDATER_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/updater/*.cpp)
# The adapter to the shell's component interface needs the shell's (GUI-free) headers.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/shell/component.h)
  list(FILTER QUARNEL_UPDATER_SOURCES EXCLUDE REGEX "/component\\.cpp$")
endif()
add_library(quarnel_updater STATIC ${QUARNEL_UPDATER_SOURCES})
target_include_directories(quarnel_updater PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(quarnel_updater PRIVATE ${QUARNEL_WARNINGS})
target_link_libraries(quarnel_updater PUBLIC quarnel_core PRIVATE PkgConfig::QUARNEL_CURL
                      PkgConfig::QUARNEL_SODIUM)
