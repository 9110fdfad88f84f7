target_link_libraries(${program} PRIVATE morvantile_api vhdi)
