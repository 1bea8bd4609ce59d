# The shell's test program: the updater's tests, and the window tests when the windowed
# platform layer is part of this build.
target_link_libraries(${target} PRIVATE quarnel_updater)
if(TARGET quarnel_shell)
  target_link_libraries(${target} PRIVATE quarnel_shell)
endif()
