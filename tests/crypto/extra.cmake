add_library(old_openssl MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_openssl.c)
add_library(hollow_openssl MODULE ${CMAKE_CURRENT_LIST_DIR}/fake_openssl.c)
target_compile_definitions(old_openssl PRIVATE VERSION=0x1010100F)
target_compile_definitions(hollow_openssl PRIVATE VERSION=0x30000000)
add_dependencies(${program} old_openssl hollow_openssl)
target_compile_definitions(${program} PRIVATE OLD_OPENSSL="$<TARGET_FILE:old_openssl>"
                           HOLLOW_OPENSSL="$<TARGET_FILE:hollow_openssl>")
