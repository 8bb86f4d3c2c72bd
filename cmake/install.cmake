# Installation: the shared library with its public header, a pkg-config file,
# a CMake package (find_package(TRQScanSDK) gives TRQScanSDK::TRQScanSDK) and,
# on Linux, a udev rule that lets the logged-in user open the scanner.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(TRQScanSDK::TRQScanSDK ALIAS TRQScanSDK)
target_include_directories(TRQScanSDK INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS TRQScanSDK EXPORT TRQScanSDKTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(TRQSCAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TRQScanSDK)
install(EXPORT TRQScanSDKTargets NAMESPACE TRQScanSDK:: DESTINATION ${TRQSCAN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TRQScanSDKConfig.cmake.in
    ${CMAKE_BINARY_DIR}/TRQScanSDKConfig.cmake INSTALL_DESTINATION ${TRQSCAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TRQScanSDKConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TRQScanSDKConfig.cmake
    ${CMAKE_BINARY_DIR}/TRQScanSDKConfigVersion.cmake DESTINATION ${TRQSCAN_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so the tree can move.
set(TRQSCAN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TRQSCAN_PC_TO_PREFIX /prefix/${TRQSCAN_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" TRQSCAN_PC_TO_PREFIX "${TRQSCAN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/trqscansdk.pc.in
    ${CMAKE_BINARY_DIR}/trqscansdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/trqscansdk.pc DESTINATION ${TRQSCAN_PC_DIR})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Relative paths go under the prefix; udev reads /usr/lib/udev/rules.d and
    # /etc/udev/rules.d only, so a /usr/local install sets this to /etc/udev/rules.d.
    set(TRQSCAN_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rule is installed")
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/70-trqscan.rules
        DESTINATION ${TRQSCAN_UDEV_RULES_DIR})
endif()
