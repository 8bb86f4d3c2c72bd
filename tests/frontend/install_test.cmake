# Installs the build into a temporary prefix and checks what a distribution
# package would: every file in its GNUInstallDirs place, the licence, README
# and man page, exactly the twelve exports and nothing of the test device, no
# RPATH into the build tree. Then builds the README's host example against the
# installed header and library, once through pkg-config and once through
# find_package(TRQScanSDK). Optionally runs both on the simulated scanner.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DRUN=ON] -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

# LIBDIR, BINDIR, INCLUDEDIR, DOCDIR, MANDIR, UDEV_RULES_DIR and INSTALL_RPATH
# as the build configured them.
include(${BUILD_DIR}/install_layout.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(library ${prefix}/${LIBDIR}/libTRQScanSDK.so)
set(trqscan ${prefix}/${BINDIR}/trqscan)
set(man_page ${prefix}/${MANDIR}/man1/trqscan.1)
set(expected ${INCLUDEDIR}/TRQScanSDK.h ${LIBDIR}/libTRQScanSDK.so ${BINDIR}/trqscan
    ${LIBDIR}/pkgconfig/trqscansdk.pc ${LIBDIR}/cmake/TRQScanSDK/TRQScanSDKConfig.cmake
    ${DOCDIR}/LICENSE ${DOCDIR}/README.md ${DOCDIR}/docs/scan-thumbnail.png ${MANDIR}/man1/trqscan.1)
if(NOT IS_ABSOLUTE "${UDEV_RULES_DIR}")
    list(APPEND expected ${UDEV_RULES_DIR}/70-trqscan.rules)
endif()
foreach(installed ${expected})
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
foreach(doc LICENSE README.md)
    file(SHA256 ${SOURCE_DIR}/${doc} want)
    file(SHA256 ${prefix}/${DOCDIR}/${doc} got)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "${DOCDIR}/${doc} is not the source tree's ${doc}")
    endif()
endforeach()
if(NOT IS_ABSOLUTE "${UDEV_RULES_DIR}")
    file(READ ${prefix}/${UDEV_RULES_DIR}/70-trqscan.rules rule)
    if(NOT rule MATCHES "ATTR\\{idVendor\\}==\"2e5a\", ATTR\\{idProduct\\}==\"d041\"[^\n]*TAG\\+=\"uaccess\"")
        message(FATAL_ERROR "the udev rule does not give the user access to 2e5a:d041")
    endif()
endif()

# Exactly the twelve exports, and none of the test device in the symbol table
# either (it is hidden from the dynamic table even when it is linked in).
find_program(NM nm REQUIRED)
run(${CMAKE_COMMAND} -DLIBRARY=${library} -DTOOL=${NM} -DWINDOWS=OFF
    -P ${SOURCE_DIR}/tests/check_exports.cmake)
foreach(table -D "")
    execute_process(COMMAND ${NM} ${table} -C ${library} OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
    string(REGEX MATCHALL "[^\n]*(TestDevice|Usb_InstallTestDevice)[^\n]*" found "${symbols}")
    if(found)
        list(JOIN found "\n  " found)
        message(FATAL_ERROR "the installed library holds the test device (nm ${table}):\n  ${found}")
    endif()
endforeach()

# No RPATH or RUNPATH into the build or source tree; the front end's is the
# one configured (none when the library goes to a system directory).
find_program(READELF readelf REQUIRED)
foreach(binary ${library} ${trqscan})
    execute_process(COMMAND ${READELF} -d ${binary} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "readelf -d ${binary} failed")
    endif()
    string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[([^]\n]*)\\]" entries "${dynamic}")
    set(paths "")
    foreach(entry ${entries})
        string(REGEX REPLACE ".*\\[(.*)\\]$" "\\1" path "${entry}")
        list(APPEND paths "${path}")
        foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
            string(FIND "${path}" "${tree}" at)
            if(NOT at EQUAL -1)
                message(FATAL_ERROR "${binary} keeps an RPATH into ${tree}: ${path}")
            endif()
        endforeach()
    endforeach()
    if(binary STREQUAL trqscan AND NOT "${paths}" STREQUAL "${INSTALL_RPATH}")
        message(FATAL_ERROR "installed trqscan's RPATH is '${paths}', not '${INSTALL_RPATH}'")
    endif()
endforeach()

# The installed front end finds the installed library: through its RPATH, or
# where the library goes to a system directory, through the loader's path.
if(INSTALL_RPATH)
    set(loader_env --unset=LD_LIBRARY_PATH)
else()
    set(loader_env LD_LIBRARY_PATH=${prefix}/${LIBDIR})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${loader_env} ${trqscan} --version
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT out MATCHES "^trqscan [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "installed trqscan does not run (${result}): ${out}${err}")
endif()

# The installed man page, and the one kept in the source tree for builds
# without help2man, describe every long option of trqscan --help, and groff
# reads them without a warning.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${loader_env} ${trqscan} --help
    RESULT_VARIABLE result OUTPUT_VARIABLE help)
string(REGEX MATCHALL "--[a-z][a-z-]*" options "${help}")
list(REMOVE_DUPLICATES options)
list(LENGTH options option_count)
if(NOT result EQUAL 0 OR option_count LESS 10)
    message(FATAL_ERROR "trqscan --help (${result}) lists too few options: ${options}")
endif()
find_program(GROFF groff)
foreach(page ${man_page} ${SOURCE_DIR}/docs/trqscan.1)
    file(READ ${page} text)
    string(REPLACE "\\" "" text "${text}")
    if(NOT text MATCHES "\n\\.TH TRQSCAN \"?1\"? ")
        message(FATAL_ERROR "${page} is not a section 1 page of trqscan")
    endif()
    foreach(option ${options})
        string(FIND "${text}" "${option}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${page} does not describe ${option}")
        endif()
    endforeach()
    if(GROFF)
        execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${page} RESULT_VARIABLE result
            ERROR_VARIABLE warnings)
        if(NOT result EQUAL 0 OR warnings)
            message(FATAL_ERROR "groff warns about ${page} (${result}):\n${warnings}")
        endif()
    endif()
endforeach()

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
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs trqscansdk
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know trqscansdk")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Wextra -Werror -o ${WORK_DIR}/host_pkgconfig ${WORK_DIR}/host_example.c
    ${flags} -Wl,-rpath,${prefix}/${LIBDIR})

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
