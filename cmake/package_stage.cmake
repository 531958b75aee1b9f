# Run by CPack on the staged tree before it packs it: what Debian wants of a package and a plain
# `cmake --install` tree does not need. Man pages compressed (gzip -9n: no name or time stamp,
# so a rebuild gives the same bytes); the copyright file and the changelog in
# /usr/share/doc/<package>/; lintian's overrides, each with its reason. Every binary stripped,
# its debug information written, under its build ID, into <package>-dbgsym_<version>_<arch>.ddeb
# beside the package (CPack's own debug package lists absolute paths in its md5sums and has no
# copyright, which lintian refuses).
find_program(ENT_GZIP gzip REQUIRED)
find_program(ENT_OBJCOPY objcopy REQUIRED)
find_program(ENT_READELF readelf REQUIRED)
find_program(ENT_DPKG dpkg REQUIRED)
find_program(ENT_DPKG_DEB dpkg-deb REQUIRED)

function(ent_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " cmd)
        message(FATAL_ERROR "package_stage: ${cmd}: ${out}")
    endif()
endfunction()

set(ent_usr ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT IS_DIRECTORY ${ent_usr})
    message(FATAL_ERROR "package_stage: no staged tree at ${ent_usr}")
endif()

file(GLOB ent_man_pages LIST_DIRECTORIES false ${ent_usr}/share/man/man*/*)
list(FILTER ent_man_pages EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS ent_man_pages)
    ent_run(${ENT_GZIP} -9nf ${page})
endforeach()

set(ent_doc ${ent_usr}/share/doc/${CPACK_DEBIAN_PACKAGE_NAME})
file(MAKE_DIRECTORY ${ent_doc})
file(COPY ${CPACK_ENT_PACKAGING_DIR}/copyright DESTINATION ${ent_doc})
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH where it is set, as reproducible builds want.
string(TIMESTAMP ENT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CPACK_ENT_PACKAGING_DIR}/changelog.in ${ent_doc}/changelog @ONLY)
ent_run(${ENT_GZIP} -9nf ${ent_doc}/changelog)

set(ent_overrides ${ent_usr}/share/lintian/overrides)
file(MAKE_DIRECTORY ${ent_overrides})
configure_file(${CPACK_ENT_PACKAGING_DIR}/lintian-overrides ${ent_overrides}/${CPACK_DEBIAN_PACKAGE_NAME} COPYONLY)

set(ent_dbg_name ${CPACK_DEBIAN_PACKAGE_NAME}-dbgsym)
set(ent_dbg ${CPACK_TOPLEVEL_DIRECTORY}/${ent_dbg_name})
file(REMOVE_RECURSE ${ent_dbg})
file(GLOB_RECURSE ent_files LIST_DIRECTORIES false ${ent_usr}/*)
set(ent_build_ids)
set(ent_md5sums)
foreach(f IN LISTS ent_files)
    if(IS_SYMLINK ${f})
        continue()
    endif()
    file(READ ${f} magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    execute_process(COMMAND ${ENT_READELF} -n ${f} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
        message(FATAL_ERROR "package_stage: ${f} has no build ID, so its debug information could not be found")
    endif()
    set(rel usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
    list(APPEND ent_build_ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
    get_filename_component(dir ${ent_dbg}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    ent_run(${ENT_OBJCOPY} --only-keep-debug ${f} ${ent_dbg}/${rel})
    # .comment only names the compiler; the build ID note stays for the debugger to match.
    ent_run(${ENT_OBJCOPY} --strip-unneeded --remove-section=.comment ${f})
    ent_run(${ENT_OBJCOPY} --add-gnu-debuglink=${ent_dbg}/${rel} ${f})
    file(CHMOD ${ent_dbg}/${rel} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${ent_dbg}/${rel} sum)
    string(APPEND ent_md5sums "${sum}  ${rel}\n")
endforeach()
if(NOT ent_build_ids)
    message(FATAL_ERROR "package_stage: no binary in ${ent_usr}")
endif()

# Its doc directory is the package's own, which it depends on (so lintian finds the copyright).
file(MAKE_DIRECTORY ${ent_dbg}/usr/share/doc ${ent_dbg}/DEBIAN)
file(CREATE_LINK ${CPACK_DEBIAN_PACKAGE_NAME} ${ent_dbg}/usr/share/doc/${ent_dbg_name} SYMBOLIC)
execute_process(COMMAND ${ENT_DPKG} --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND du -sk --apparent-size ${ent_dbg}/usr OUTPUT_VARIABLE size)
string(REGEX MATCH "^[0-9]+" size "${size}")
list(JOIN ent_build_ids " " ids)
file(WRITE ${ent_dbg}/DEBIAN/control
    "Package: ${ent_dbg_name}\n"
    "Source: ${CPACK_DEBIAN_PACKAGE_NAME}\n"
    "Version: ${CPACK_PACKAGE_VERSION}\n"
    "Architecture: ${arch}\n"
    "Maintainer: ${CPACK_PACKAGE_CONTACT}\n"
    "Installed-Size: ${size}\n"
    "Depends: ${CPACK_DEBIAN_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})\n"
    "Section: debug\n"
    "Priority: optional\n"
    "Description: debug symbols for ${CPACK_DEBIAN_PACKAGE_NAME}\n"
    "Auto-Built-Package: debug-symbols\n"
    "Package-Type: ddeb\n"
    "Build-Ids: ${ids}\n")
file(WRITE ${ent_dbg}/DEBIAN/md5sums "${ent_md5sums}")
ent_run(${ENT_DPKG_DEB} --root-owner-group -b ${ent_dbg}
    ${CPACK_PACKAGE_DIRECTORY}/${ent_dbg_name}_${CPACK_PACKAGE_VERSION}_${arch}.ddeb)
