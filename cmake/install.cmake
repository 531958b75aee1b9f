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

# Man pages, one roff source each.
install(FILES ${PROJECT_SOURCE_DIR}/man/energy_node_test.1 ${PROJECT_SOURCE_DIR}/man/energy_plugin_check.1
    ${PROJECT_SOURCE_DIR}/man/energy_cluster_check.1 ${PROJECT_SOURCE_DIR}/man/energy_cluster_report.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/energy_plugin.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

# The checker's systemd service and timer, under the prefix (lib/systemd/system: /usr/lib/... in
# the package). The service names the installed checker by the prefix it is installed under,
# which is known only at install time (cmake --install --prefix, or the package's /usr).
set(ENT_UNIT_INSTALL_DIR lib/systemd/system)
install(CODE "
    set(ENT_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ENT_UNIT_PLUGIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${ENT_PLUGIN_BASE_INSTALL_DIR}\")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/energy-plugin-check.service.in
        ${PROJECT_BINARY_DIR}/energy-plugin-check.service @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/energy-plugin-check.service
    ${PROJECT_SOURCE_DIR}/packaging/systemd/energy-plugin-check.timer DESTINATION ${ENT_UNIT_INSTALL_DIR})

# For plugin authors and administrators: a minimal plugin with its CMakeLists.txt, and the
# service's settings file to copy to /etc/default.
set(ENT_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/energy_node_test)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/example_plugin DESTINATION ${ENT_DOC_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/energy-plugin-check.default DESTINATION ${ENT_DOC_INSTALL_DIR})
# The units' drop-in for GPU nodes, to copy into /etc/systemd/system/<unit>.d where a GPU plugin runs.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/gpu-devices.conf DESTINATION ${ENT_DOC_INSTALL_DIR})

# Everything the package ships, without the tests: the programs and every plugin of plugins/
# that this tree can build (energy_dcmi.so only with FreeIPMI). scripts/run.sh builds this.
set(ent_shipped_targets energy_node_test energy_plugin_check energy_cluster_report energy_node_exporter)
list(APPEND ent_shipped_targets energy_job_report)
file(GLOB ent_shipped_plugin_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/plugins/energy/*)
foreach(dir IN LISTS ent_shipped_plugin_dirs)
    if(EXISTS ${dir}/CMakeLists.txt)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(t IN LISTS targets)
            get_target_property(type ${t} TYPE)
            if(type STREQUAL "MODULE_LIBRARY")
                list(APPEND ent_shipped_targets ${t})
            endif()
        endforeach()
    endif()
endforeach()
add_custom_target(ent_shipped)
add_dependencies(ent_shipped ${ent_shipped_targets})
