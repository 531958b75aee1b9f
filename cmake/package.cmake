# A Debian package of the install tree: `cpack -G DEB` in the build directory. It installs under
# /usr the layout of install.cmake; its run-time dependencies come from dpkg-shlibdeps. The
# binaries go in stripped; their debug information goes into energy-node-test-dbgsym, a .ddeb
# beside the .deb. package_stage.cmake does both, compresses the man pages and adds the copyright
# file, the changelog and the lintian overrides to the staged tree.

# Debian's own tools name the maintainer by DEBFULLNAME and DEBEMAIL; without them, a placeholder
# that says it is one (.invalid cannot be a mail domain).
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
        set(ent_default_contact "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
    else()
        set(ent_default_contact "energy_node_test maintainers <$ENV{DEBEMAIL}>")
    endif()
else()
    set(ent_default_contact "energy_node_test maintainers <maintainers@energy-node-test.invalid>")
endif()
set(ENT_PACKAGE_CONTACT "${ent_default_contact}" CACHE STRING
    "Maintainer field of the Debian package (default: DEBFULLNAME <DEBEMAIL> at the first configure)")
# A tree configured before this default had root@localhost cached, which lintian refuses.
if(ENT_PACKAGE_CONTACT STREQUAL "energy_node_test maintainers <root@localhost>")
    set_property(CACHE ENT_PACKAGE_CONTACT PROPERTY VALUE "${ent_default_contact}")
endif()
if(ENT_PACKAGE_CONTACT MATCHES "@localhost>?$" OR NOT ENT_PACKAGE_CONTACT MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(WARNING "ENT_PACKAGE_CONTACT '${ENT_PACKAGE_CONTACT}' is not 'Name <address>' at a mail domain: "
        "lintian will refuse the package's Maintainer")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME energy_node_test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ENT_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tests and checks node energy plugins, exports their energy to Prometheus")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tools for node energy plugins, the shared objects that read a node's energy\n"
    "counters (powercap, hwmon, DCMI, Redfish, GPUs), and a set of such plugins.\n"
    "The programs:\n"
    " - energy_node_test loads one plugin, samples its energy every 5 s for ten\n"
    "   intervals and prints the energy and average power of each;\n"
    " - energy_plugin_check checks one plugin and gives a verdict on each of its\n"
    "   operations, also as the systemd timer or Slurm's health check;\n"
    " - energy_cluster_check checks a plugin on many nodes through Slurm's srun\n"
    "   and prints one report;\n"
    " - energy_cluster_report merges the results of energy_plugin_check from\n"
    "   many nodes into one report;\n"
    " - energy_node_exporter serves a node's energy to Prometheus;\n"
    " - energy_job_report gives a Slurm job's energy with an error bar, from\n"
    "   the exporters' counters in Prometheus.\n"
    "The package also holds the public headers, a CMake package, a pkg-config\n"
    "file and the plugin recipe for building plugins against them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Debian package names take no '_'.
set(CPACK_DEBIAN_PACKAGE_NAME energy-node-test)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# package_stage.cmake strips the binaries after keeping their debug information, so they must
# reach the staged tree unstripped (no CPACK_STRIP_FILES).
# Only the SDK needs cmake and pkgconf, and only with the build system a plugin author chooses;
# energy_cluster_check runs through Slurm's client commands.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, pkgconf, slurm-client")

set(CPACK_ENT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_stage.cmake)

include(CPack)
