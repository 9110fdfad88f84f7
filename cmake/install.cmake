# What `cmake --install` puts in place: the library with its soname, the public headers, a pkg-config file and a
# CMake package, so that a host says find_package(Morvantile) and links Morvantile::morvantile.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Morvantile)

target_include_directories(morvantile INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS morvantile EXPORT MorvantileTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/morvantile DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT MorvantileTargets NAMESPACE Morvantile:: DESTINATION ${package_dir})

configure_package_config_file(cmake/MorvantileConfig.cmake.in MorvantileConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(MorvantileConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/MorvantileConfig.cmake ${PROJECT_BINARY_DIR}/MorvantileConfigVersion.cmake
        DESTINATION ${package_dir})

# The file finds the prefix from where it lies, so that the installed tree can be moved.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/morvantile.pc.in morvantile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morvantile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
