# The Python package trqscan (python/): installed into the Python site
# directory under the prefix, and its pytest suite run as a test of the native
# build on the simulator.
# The system's interpreter, where there is one, before any earlier on PATH.
if(NOT DEFINED Python3_EXECUTABLE AND NOT DEFINED Python3_ROOT_DIR AND EXISTS /usr/bin/python3)
    set(Python3_ROOT_DIR /usr)
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR CMAKE_CROSSCOMPILING OR WIN32)
    message(STATUS "Python package: not installed or tested (no interpreter, or a cross or Windows build)")
    return()
endif()

# Where packages go under the prefix: Debian's interpreter reads
# PREFIX/lib/python3/dist-packages for /usr and PREFIX/lib/python3.X/dist-packages
# elsewhere; other interpreters PREFIX/lib/python3.X/site-packages.
execute_process(
    COMMAND ${Python3_EXECUTABLE} -c [=[
import sys, sysconfig
prefix = sys.argv[1]
schemes = sysconfig.get_scheme_names()
if "deb_system" in schemes and prefix.rstrip("/") == "/usr":
    path = sysconfig.get_path("purelib", "deb_system", vars={"base": "/P"})
else:
    path = sysconfig.get_path("purelib", "posix_prefix", vars={"base": "/P"})
    if "deb_system" in schemes:
        path = path.replace("site-packages", "dist-packages")
print(path[len("/P/"):], end="")
]=] ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE TRQSCAN_PYTHON_SITE_DEFAULT RESULT_VARIABLE TRQSCAN_PYTHON_SITE_RESULT)
if(NOT TRQSCAN_PYTHON_SITE_RESULT EQUAL 0 OR TRQSCAN_PYTHON_SITE_DEFAULT STREQUAL "")
    set(TRQSCAN_PYTHON_SITE_DEFAULT lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
endif()
set(TRQSCAN_PYTHON_SITE_DIR ${TRQSCAN_PYTHON_SITE_DEFAULT} CACHE STRING
    "Where the Python package is installed (relative paths go under the prefix)")
message(STATUS "Python package: ${Python3_EXECUTABLE}, installed into ${TRQSCAN_PYTHON_SITE_DIR}")

# The package with its version module and its .dist-info, both made from the
# project's version at build time. The installed package finds the library by
# its SONAME through the loader's search path (or TRQSCAN_LIBRARY).
set(python_out ${CMAKE_BINARY_DIR}/python)
set(python_dist_info ${python_out}/trqscan-${PROJECT_VERSION}.dist-info)
add_custom_command(OUTPUT ${python_out}/_version.py ${python_dist_info}/METADATA
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${python_dist_info}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/python_metadata.py
        ${PROJECT_SOURCE_DIR}/python/build_backend ${python_out}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/python_metadata.py
        ${PROJECT_SOURCE_DIR}/python/build_backend/trqscan_build.py
        ${PROJECT_SOURCE_DIR}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/python/README.md
    COMMENT "Making the Python package's version module and .dist-info" VERBATIM)
add_custom_target(trqscan_python_metadata ALL DEPENDS ${python_out}/_version.py ${python_dist_info}/METADATA)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/trqscan DESTINATION ${TRQSCAN_PYTHON_SITE_DIR}
    COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${python_out}/_version.py DESTINATION ${TRQSCAN_PYTHON_SITE_DIR}/trqscan COMPONENT python)
install(DIRECTORY ${python_dist_info} DESTINATION ${TRQSCAN_PYTHON_SITE_DIR} COMPONENT python)

# The tests scan the simulator through the built library and compare with the
# front end. Sanitized libraries cannot be loaded into a plain interpreter.
if(TRQSCAN_BUILD_TESTS AND NOT TRQSCAN_SANITIZE)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pytest, numpy, PIL"
        RESULT_VARIABLE TRQSCAN_PYTEST_MISSING OUTPUT_QUIET ERROR_QUIET)
    if(TRQSCAN_PYTEST_MISSING)
        message(STATUS "Python tests: not run (${Python3_EXECUTABLE} lacks pytest, numpy or PIL; "
            "Debian: python3-pytest python3-numpy python3-pil)")
    else()
        trqscan_add_lock_test(NAME python_package
            COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider python/tests
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
        set_tests_properties(python_package PROPERTIES
            ENVIRONMENT "TRQSCAN_LIBRARY=$<TARGET_FILE:TRQScanSDK>;TRQSCAN_FRONTEND=$<TARGET_FILE:trqscan>;TRQSCAN_DEVICE=sim"
            LABELS python TIMEOUT 600)
    endif()
endif()
