# Installs each install component (one per Debian package) into a staging
# root of its own, as the packaging does, and checks what the packages would
# hold: every installed file in exactly one component, the runtime library
# with its SONAME and its twelve versioned exports, the linker name and the
# header only in the development files, no library link in the Python
# package, and one version everywhere: pkg-config, the CMake package, each
# tool's --version, the Python package and the top of CHANGELOG.md.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P install_components.cmake
cmake_minimum_required(VERSION 3.25)

# LIBDIR, BINDIR, INCLUDEDIR, DOCDIR, MANDIR, UDEV_RULES_DIR and VERSION as the
# build configured them.
include(${BUILD_DIR}/install_layout.cmake)
set(prefix /usr)
set(components runtime dev trqscan trqscand sane python Unspecified)

file(REMOVE_RECURSE ${WORK_DIR})
foreach(component ${components})
    set(root ${WORK_DIR}/${component})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root}
        ${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component} --prefix ${prefix}
        RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "installing the component ${component} failed: ${err}")
    endif()
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
    if(component STREQUAL "Unspecified" AND files)
        list(JOIN files "\n  " files)
        message(FATAL_ERROR "installed by no component (so in no package):\n  ${files}")
    endif()
    foreach(file ${files})
        string(MAKE_C_IDENTIFIER "${file}" key)
        if(DEFINED owner_${key})
            message(FATAL_ERROR "${file} is in both ${owner_${key}} and ${component}")
        endif()
        set(owner_${key} ${component})
    endforeach()
    set(files_${component} ${files})
endforeach()

function(expect component)
    foreach(file ${ARGN})
        if(NOT EXISTS ${WORK_DIR}/${component}${prefix}/${file} AND
           NOT IS_SYMLINK ${WORK_DIR}/${component}${prefix}/${file})
            message(FATAL_ERROR "the component ${component} lacks ${file}; it holds:\n  ${files_${component}}")
        endif()
    endforeach()
endfunction()
function(expect_not component)
    foreach(file ${ARGN})
        if(EXISTS ${WORK_DIR}/${component}${prefix}/${file} OR
           IS_SYMLINK ${WORK_DIR}/${component}${prefix}/${file})
            message(FATAL_ERROR "the component ${component} holds ${file}")
        endif()
    endforeach()
endfunction()

# The runtime: the library under its SONAME, no linker name or header.
set(runtime ${WORK_DIR}/runtime${prefix})
expect(runtime ${LIBDIR}/libTRQScanSDK.so.0 ${LIBDIR}/libTRQScanSDK.so.${VERSION}
    ${UDEV_RULES_DIR}/70-trqscan.rules ${DOCDIR}/README.md ${DOCDIR}/CHANGELOG.md)
expect_not(runtime ${LIBDIR}/libTRQScanSDK.so ${INCLUDEDIR}/TRQScanSDK.h)
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${runtime}/${LIBDIR}/libTRQScanSDK.so.0 OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libTRQScanSDK\\.so\\.0\\]")
    message(FATAL_ERROR "the installed library's SONAME is not libTRQScanSDK.so.0:\n${dynamic}")
endif()
find_program(NM nm REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${runtime}/${LIBDIR}/libTRQScanSDK.so.0
    -DTOOL=${NM} -DWINDOWS=OFF -P ${SOURCE_DIR}/tests/check_exports.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed library's exports:\n${out}${err}")
endif()
file(READ ${runtime}/${UDEV_RULES_DIR}/70-trqscan.rules rule)
if(NOT rule MATCHES "GROUP=\"scanner\"[^\n]*TAG\\+=\"uaccess\"")
    message(FATAL_ERROR "the udev rule gives the scanner to neither the group scanner nor the seat")
endif()

# The development files: header, linker name, pkg-config and CMake package.
set(dev ${WORK_DIR}/dev${prefix})
expect(dev ${INCLUDEDIR}/TRQScanSDK.h ${LIBDIR}/libTRQScanSDK.so ${LIBDIR}/pkgconfig/trqscansdk.pc
    ${LIBDIR}/cmake/TRQScanSDK/TRQScanSDKConfigVersion.cmake)
file(READ_SYMLINK ${dev}/${LIBDIR}/libTRQScanSDK.so link)
if(NOT link STREQUAL "libTRQScanSDK.so.0")
    message(FATAL_ERROR "the linker name points to ${link}, not the SONAME")
endif()
file(READ ${dev}/${LIBDIR}/pkgconfig/trqscansdk.pc pc)
file(READ ${dev}/${LIBDIR}/cmake/TRQScanSDK/TRQScanSDKConfigVersion.cmake config_version)
if(NOT pc MATCHES "\nVersion: ${VERSION}\n" OR NOT config_version MATCHES "PACKAGE_VERSION \"${VERSION}\"")
    message(FATAL_ERROR "pkg-config or the CMake package does not carry the version ${VERSION}")
endif()

# The programs print the version and come with their man pages, which groff
# reads without a warning.
find_program(GROFF groff)
foreach(entry trqscan:trqscan trqscand:trqscand sane:trqsane-scan)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 component)
    list(GET entry 1 program)
    expect(${component} ${BINDIR}/${program} ${MANDIR}/man1/${program}.1)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${runtime}/${LIBDIR}
        ${WORK_DIR}/${component}${prefix}/${BINDIR}/${program} --version
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR NOT out STREQUAL "${program} ${VERSION}\n")
        message(FATAL_ERROR "${program} --version (${result}): ${out}${err}")
    endif()
    if(GROFF)
        execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z
            ${WORK_DIR}/${component}${prefix}/${MANDIR}/man1/${program}.1
            RESULT_VARIABLE result ERROR_VARIABLE warnings)
        if(NOT result EQUAL 0 OR warnings)
            message(FATAL_ERROR "groff warns about ${program}(1) (${result}):\n${warnings}")
        endif()
    endif()
endforeach()
expect(sane ${LIBDIR}/sane/libsane-trq.so.1)

# The Python package: the modules, its version and a .dist-info, and nothing
# that holds or points to the architecture's library.
set(dist_info "")
foreach(file ${files_python})
    if(file MATCHES "\\.so" OR IS_SYMLINK ${WORK_DIR}/python/${file})
        message(FATAL_ERROR "the Python package holds a library or a link: ${file}")
    endif()
    if(file MATCHES "^(.*)/trqscan-([^/]*)\\.dist-info/METADATA$")
        set(dist_info ${CMAKE_MATCH_0})
        set(site ${CMAKE_MATCH_1})
        set(dist_version ${CMAKE_MATCH_2})
    endif()
endforeach()
if(NOT dist_info)
    message(FATAL_ERROR "the Python package has no .dist-info:\n  ${files_python}")
endif()
file(READ ${WORK_DIR}/python/${dist_info} metadata)
file(READ ${WORK_DIR}/python/${site}/trqscan/_version.py version_module)
if(NOT dist_version STREQUAL VERSION OR NOT metadata MATCHES "\nVersion: ${VERSION}\n"
   OR NOT version_module MATCHES "__version__ = \"${VERSION}\"")
    message(FATAL_ERROR "the Python package's version is not ${VERSION}")
endif()
if(NOT EXISTS ${WORK_DIR}/python/${site}/trqscan/__init__.py)
    message(FATAL_ERROR "the Python package's modules are not beside its .dist-info")
endif()

# The packages' changelog is made from CHANGELOG.md, whose top entry must be
# this version.
file(READ ${SOURCE_DIR}/CHANGELOG.md changelog)
string(REGEX MATCH "\n## ([^ \n]+)" top "${changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "CHANGELOG.md's top entry is ${CMAKE_MATCH_1}, not ${VERSION}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
