# A Debian package of the install tree: `cpack -G DEB` in the build directory. It installs under
# /usr the layout of install.cmake; its run-time dependencies come from dpkg-shlibdeps.
set(ENT_PACKAGE_CONTACT "energy_node_test maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME energy_node_test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ENT_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checks a node energy plugin; headers and SDK to write one")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "energy_node_test loads one node energy plugin, samples its DC energy every 5 s\n"
    "for ten intervals and prints the energy and average power of each. The package\n"
    "also holds the energy plugins we ship, the public headers, and a CMake package,\n"
    "a pkg-config file and the plugin recipe for building plugins against them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Debian package names take no '_'.
set(CPACK_DEBIAN_PACKAGE_NAME energy-node-test)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only the SDK needs these, and only with the build system a plugin author chooses.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "cmake, pkgconf")

include(CPack)
