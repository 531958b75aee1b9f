# Installs the driver, the public headers, and a CMake package and a pkg-config file with which a
# plugin author's project builds an energy plugin. Our plugins install themselves (plugins/).
# Every destination is relative to the prefix, so a /usr and an /opt/<x> install have one shape.
include(CMakePackageConfigHelpers)

install(TARGETS energy_node_test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${ENT_INCLUDE_INSTALL_DIR})

set(ENT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/energy_node_test)
set_target_properties(ent_headers PROPERTIES EXPORT_NAME plugin)
install(TARGETS ent_headers EXPORT energy_node_test_targets)
install(EXPORT energy_node_test_targets NAMESPACE energy_node_test:: DESTINATION ${ENT_CMAKE_INSTALL_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/energy_node_testConfig.cmake.in
    ${PROJECT_BINARY_DIR}/energy_node_testConfig.cmake
    INSTALL_DESTINATION ${ENT_CMAKE_INSTALL_DIR}
    PATH_VARS CMAKE_INSTALL_BINDIR ENT_PLUGIN_BASE_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/energy_node_testConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/energy_node_testConfig.cmake
    ${PROJECT_BINARY_DIR}/energy_node_testConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/energy_plugin_recipe.cmake
    DESTINATION ${ENT_CMAKE_INSTALL_DIR})

file(RELATIVE_PATH ENT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ENT_PC_TO_PREFIX "${ENT_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/energy_node_test.pc.in ${PROJECT_BINARY_DIR}/energy_node_test.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/energy_node_test.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
