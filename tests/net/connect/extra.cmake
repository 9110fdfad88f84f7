# The local daemon and the error texts are tested through the exports.
target_link_libraries(${program} PRIVATE morvantile_api)
