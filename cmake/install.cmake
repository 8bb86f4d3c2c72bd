# Installation, laid out by GNUInstallDirs: the shared library with its public
# header, a pkg-config file, a CMake package (find_package(TRQScanSDK) gives
# TRQScanSDK::TRQScanSDK), the trqscan front end with its man page, the licence
# and the README and, on Linux, a udev rule that lets the logged-in user open
# the scanner.
#
# Every file belongs to one install component, one per Debian package:
#   runtime   the library, the udev rule and the scanner group, the documents
#   dev       header, import library, linker name, pkg-config and CMake files
#   trqscan   the command-line tool     trqscand  the scan server
#   sane      the SANE backend          python    the Python package
# (cmake --install BUILD --component NAME installs one.)

# The documents go to a directory named after the package that holds them.
set(CMAKE_INSTALL_DOCDIR "share/doc/libtrqscansdk0" CACHE PATH "Documentation (DATAROOTDIR/doc/libtrqscansdk0)")
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(TRQScanSDK::TRQScanSDK ALIAS TRQScanSDK)
target_include_directories(TRQScanSDK INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS TRQScanSDK EXPORT TRQScanSDKTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(TRQSCAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TRQScanSDK)
install(EXPORT TRQScanSDKTargets NAMESPACE TRQScanSDK:: DESTINATION ${TRQSCAN_CMAKE_DIR}
    COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TRQScanSDKConfig.cmake.in
    ${CMAKE_BINARY_DIR}/TRQScanSDKConfig.cmake INSTALL_DESTINATION ${TRQSCAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TRQScanSDKConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TRQScanSDKConfig.cmake
    ${CMAKE_BINARY_DIR}/TRQScanSDKConfigVersion.cmake DESTINATION ${TRQSCAN_CMAKE_DIR}
    COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so the tree can
# move; built for /usr (the packages) it names /usr, which pkg-config then
# leaves out of the flags.
set(TRQSCAN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(TRQSCAN_PC_PREFIX /usr)
else()
    file(RELATIVE_PATH pc_to_prefix /prefix/${TRQSCAN_PC_DIR} /prefix)
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(TRQSCAN_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/trqscansdk.pc.in
    ${CMAKE_BINARY_DIR}/trqscansdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/trqscansdk.pc DESTINATION ${TRQSCAN_PC_DIR} COMPONENT dev)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Relative paths go under the prefix; udev reads /usr/lib/udev/rules.d and
    # /etc/udev/rules.d only, so a /usr/local install sets this to /etc/udev/rules.d.
    set(TRQSCAN_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rule is installed")
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/70-trqscan.rules
        DESTINATION ${TRQSCAN_UDEV_RULES_DIR} COMPONENT runtime)
    # The group the rule gives the scanner to, for services (Debian's scanner group).
    set(TRQSCAN_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Where the sysusers.d files are installed")
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/scanner-group.sysusers
        DESTINATION ${TRQSCAN_SYSUSERS_DIR} RENAME libtrqscansdk0.conf COMPONENT runtime)
endif()

# The licence and the README (with the picture it shows) in the doc directory.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/docs/scan-thumbnail.png ${PROJECT_SOURCE_DIR}/docs/escl-page.png
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime)

# Windows: the MSVC-format import library and the DLL's debug information.
if(WIN32)
    install(FILES ${TRQSCAN_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
    install(FILES ${TRQSCAN_DLL_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# Installed programs find the library through the loader's own search path when
# it goes to a system directory, else through a path relative to themselves, so
# the installed tree can move. Nothing installed keeps the build tree's RPATH.
# The platform's list lacks the multiarch directories (/usr/lib/x86_64-linux-gnu),
# the compiler's has them.
set(TRQSCAN_INSTALL_RPATH "")
if(NOT WIN32 AND NOT APPLE)
    set(trqscan_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    list(FIND trqscan_system_dirs "${CMAKE_INSTALL_FULL_LIBDIR}" trqscan_system_libdir)
    if(trqscan_system_libdir EQUAL -1)
        file(RELATIVE_PATH trqscan_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
        set(TRQSCAN_INSTALL_RPATH "$ORIGIN/${trqscan_bin_to_lib}")
        string(REGEX REPLACE "/$" "" TRQSCAN_INSTALL_RPATH "${TRQSCAN_INSTALL_RPATH}")
    endif()
endif()

# Man pages: made by help2man from each program's --help and --version in
# native builds. trqscan's falls back to the page kept in docs/ (also with
# -DTRQSCAN_HELP2MAN=OFF); the others are installed only where help2man runs.
find_program(TRQSCAN_HELP2MAN help2man)
set(TRQSCAN_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/trqscan.1)

# trqscan_man_page(TARGET DESCRIPTION COMPONENT [KEPT page]): section 1,
# with docs/TARGET.h2m's sections added. Sanitizer builds take the kept page
# (or none), so that a sanitizer report from --help cannot fail the build.
function(trqscan_man_page target description component)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "KEPT" "")
    if(NOT TARGET ${target} OR WIN32)
        return()
    endif()
    set(include ${PROJECT_SOURCE_DIR}/docs/${target}.h2m)
    if(TRQSCAN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT TRQSCAN_SANITIZE)
        set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
        add_custom_command(OUTPUT ${page}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${CMAKE_COMMAND} -E env TRQSCAN_DEVICE= TRQSCAN_TRACE=
                ${TRQSCAN_HELP2MAN} --no-info --section=1 --name=${description}
                --include=${include} --output=${page} $<TARGET_FILE:${target}>
            DEPENDS ${target} ${include}
            COMMENT "Generating the ${target}(1) man page" VERBATIM)
        add_custom_target(${target}_man ALL DEPENDS ${page})
    elseif(arg_KEPT)
        set(page ${arg_KEPT})
        message(STATUS "${target}(1): the page kept in docs/ (help2man not used)")
    else()
        message(STATUS "${target}(1): not made (help2man not used)")
        return()
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The front ends are made after this file; their rules follow at the end of
# the top directory.
function(trqscan_install_front_ends)
    if(TARGET trqscan)
        set_target_properties(trqscan PROPERTIES INSTALL_RPATH "${TRQSCAN_INSTALL_RPATH}")
        install(TARGETS trqscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT trqscan)
    endif()
    trqscan_man_page(trqscan "scan with the TRQ USB flatbed scanner" trqscan KEPT ${TRQSCAN_MAN_PAGE})
    trqscan_man_page(trqscand "eSCL scan server and scan page for the TRQ USB flatbed scanner" trqscand)
    trqscan_man_page(trqsane-scan "drive a SANE backend and write what it scans" sane)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL trqscan_install_front_ends)

# Where the install test expects to find everything under its prefix.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install_layout.cmake CONTENT [=[
set(LIBDIR "@CMAKE_INSTALL_LIBDIR@")
set(BINDIR "@CMAKE_INSTALL_BINDIR@")
set(INCLUDEDIR "@CMAKE_INSTALL_INCLUDEDIR@")
set(DOCDIR "@CMAKE_INSTALL_DOCDIR@")
set(MANDIR "@CMAKE_INSTALL_MANDIR@")
set(UDEV_RULES_DIR "@TRQSCAN_UDEV_RULES_DIR@")
set(VERSION "@PROJECT_VERSION@")
set(INSTALL_RPATH "@TRQSCAN_INSTALL_RPATH@")
]=] @ONLY)
