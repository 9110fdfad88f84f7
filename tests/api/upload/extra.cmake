# The example program that the tests run.
add_dependencies(${program} upload)
target_compile_definitions(${program} PRIVATE UPLOAD_PROGRAM="$<TARGET_FILE:upload>")
