# The plug-in libraries that the tests load, each a variant of one fixture.
foreach(variant 1 2 3 4)
    add_library(fixture_plugin_${variant} MODULE ${CMAKE_CURRENT_LIST_DIR}/fixture_plugin.c)
    target_include_directories(fixture_plugin_${variant} PRIVATE ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(fixture_plugin_${variant} PRIVATE VARIANT=${variant})
    add_dependencies(${program} fixture_plugin_${variant})
endforeach()
target_compile_definitions(${program} PRIVATE FIXTURE_PLUGIN_DIR="$<TARGET_FILE_DIR:fixture_plugin_1>")
target_link_libraries(${program} PRIVATE morvantile_api)
