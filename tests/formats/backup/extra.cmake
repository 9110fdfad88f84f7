# The three stand-in vendor libraries, in a folder of their own that the tests name to the library.
set(backup_libraries ${CMAKE_CURRENT_BINARY_DIR}/backup_libraries)
foreach(stand_in spf:sbimageapi v2i:V2iDiskLib tib:acronis_api_vs)
    string(REPLACE ":" ";" parts ${stand_in})
    list(GET parts 0 kind)
    list(GET parts 1 file)
    add_library(stand_in_${kind} MODULE ${CMAKE_CURRENT_LIST_DIR}/stand_in_${kind}.c)
    set_target_properties(stand_in_${kind} PROPERTIES PREFIX "" OUTPUT_NAME ${file} SUFFIX ".so"
                          LIBRARY_OUTPUT_DIRECTORY ${backup_libraries} C_VISIBILITY_PRESET hidden)
    target_compile_definitions(stand_in_${kind} PRIVATE _GNU_SOURCE)
    add_dependencies(${program} stand_in_${kind})
endforeach()
target_compile_definitions(${program} PRIVATE BACKUP_LIBRARIES="${backup_libraries}")
target_link_libraries(${program} PRIVATE morvantile_api)
