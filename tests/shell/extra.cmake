# The shell's test program: the updater's and the desktop integration's tests, and the window
# tests when the windowed platform layer is part of this build.
target_link_libraries(${target} PRIVATE quarnel_updater quarnel_desktop)
if(TARGET quarnel_shell)
  target_link_libraries(${target} PRIVATE quarnel_shell)
else()
  # Without the windowed layer (sanitizer builds, for one) the window harness has no WebKit.
  get_target_property(shell_test_sources ${target} SOURCES)
  list(FILTER shell_test_sources EXCLUDE REGEX "/window_harness\\.cpp$")
  set_property(TARGET ${target} PROPERTY SOURCES ${shell_test_sources})
endif()
# Window tests: the application under test, and the bridge benchmark (run on demand).
if(TARGET quarnel_shell)
  target_compile_definitions(${target} PRIVATE QUARNEL_HAS_SHELL=1
                             QUARNEL_APP_PATH="$<TARGET_FILE:quarnel>")
  add_dependencies(${target} quarnel)
  add_executable(bench_bridge ${dir}/bench/bridge_bench.cpp ${dir}/window_harness.cpp)
  target_compile_options(bench_bridge PRIVATE ${QUARNEL_WARNINGS})
  target_include_directories(bench_bridge PRIVATE ${dir})
  target_link_libraries(bench_bridge PRIVATE quarnel_shell)
  target_compile_definitions(bench_bridge PRIVATE QUARNEL_APP_PATH="$<TARGET_FILE:quarnel>")
  add_dependencies(bench_bridge quarnel)
endif()
# The window under the back-end's work (run on demand).
if(TARGET quarnel_shell)
  add_executable(bench_window_commands ${dir}/bench/command_thread_bench.cpp ${dir}/window_harness.cpp)
  target_compile_options(bench_window_commands PRIVATE ${QUARNEL_WARNINGS})
  target_include_directories(bench_window_commands PRIVATE ${dir})
  target_link_libraries(bench_window_commands PRIVATE quarnel_shell quarnel_session_gen)
endif()
# The reveal tests own a name on a private session bus.
target_link_libraries(${target} PRIVATE PkgConfig::QUARNEL_GIO)
# The window tests drive the pointer through the X server (XTest).
if(TARGET quarnel_shell)
  pkg_check_modules(QUARNEL_XTEST REQUIRED IMPORTED_TARGET xtst x11)
  target_link_libraries(${target} PRIVATE PkgConfig::QUARNEL_XTEST)
endif()
