target_link_libraries(${target} PRIVATE quarnel_updater)
