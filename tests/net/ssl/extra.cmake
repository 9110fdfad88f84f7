# The identity database is tested through its exports.
target_link_libraries(${program} PRIVATE morvantile_api)
