# Remote disks are opened through the exports.
target_link_libraries(${program} PRIVATE morvantile_api)
