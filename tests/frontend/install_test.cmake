# Installs the build into a temporary prefix and builds the README's host
# example against the installed header and library, once through pkg-config
# and once through find_package(TRQScanSDK). Optionally runs both on the
# simulated scanner.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DRUN=ON] -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/TRQScanSDK.h lib/libTRQScanSDK.so bin/trqscan
        lib/pkgconfig/trqscansdk.pc lib/cmake/TRQScanSDK/TRQScanSDKConfig.cmake
        lib/udev/rules.d/70-trqscan.rules)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
file(READ ${prefix}/lib/udev/rules.d/70-trqscan.rules rule)
if(NOT rule MATCHES "ATTR\\{idVendor\\}==\"2e5a\", ATTR\\{idProduct\\}==\"d041\"[^\n]*TAG\\+=\"uaccess\"")
    message(FATAL_ERROR "the udev rule does not give the user access to 2e5a:d041")
endif()

# The installed front end finds the installed library.
execute_process(COMMAND ${prefix}/bin/trqscan --version RESULT_VARIABLE result OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^trqscan [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "installed trqscan does not run (${result}): ${out}${err}")
endif()

# The example is the README's C block between its two markers.
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCH "<!-- host-example -->[^`]*```c\n(.*)```[^`]*<!-- /host-example -->" found "${readme}")
if(NOT found)
    message(FATAL_ERROR "README.md has no host example between its markers")
endif()
file(WRITE ${WORK_DIR}/host_example.c "${CMAKE_MATCH_1}")

# pkg-config.
find_program(CC NAMES cc gcc REQUIRED)
find_program(PKG_CONFIG NAMES pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs trqscansdk
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know trqscansdk")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Wextra -Werror -o ${WORK_DIR}/host_pkgconfig ${WORK_DIR}/host_example.c
    ${flags} -Wl,-rpath,${prefix}/lib)

# find_package.
file(MAKE_DIRECTORY ${WORK_DIR}/consumer)
file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(host_example C)
find_package(TRQScanSDK 0.1 REQUIRED)
add_executable(host_cmake ../host_example.c)
target_compile_options(host_cmake PRIVATE -Wall -Wextra -Werror)
target_link_libraries(host_cmake PRIVATE TRQScanSDK::TRQScanSDK)
]=])
run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer/build)

if(RUN)
    set(ENV{TRQSCAN_DEVICE} sim)
    foreach(program host_pkgconfig consumer/build/host_cmake)
        set(image ${WORK_DIR}/host.pgm)
        file(REMOVE ${image})
        run(${WORK_DIR}/${program} ${image})
        file(READ ${image} header LIMIT 16)
        file(SIZE ${image} size)
        if(NOT header MATCHES "^P5\n400 400\n255\n" OR NOT size EQUAL 160015)
            message(FATAL_ERROR "${program} wrote no 400 x 400 grey image (${size} bytes)")
        endif()
    endforeach()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
