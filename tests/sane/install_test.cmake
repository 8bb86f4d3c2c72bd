# Installs the build into a fresh prefix and scans with the installed
# trqsane-scan and backend: the backend finds the library from its own place,
# and it offers the device the library's own configuration file chooses (the
# installed trq.conf chooses none).
# Takes BUILD_DIR, WORK_DIR, LIBDIR and SYSCONFDIR (relative to the prefix).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(backend ${prefix}/${LIBDIR}/sane/libsane-trq.so.1)
set(config ${prefix}/${SYSCONFDIR}/sane.d)
foreach(file ${backend} ${config}/trq.conf ${config}/dll.d/trq ${prefix}/bin/trqsane-scan)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
file(READ ${config}/dll.d/trq entry)
if(NOT entry STREQUAL "trq\n")
    message(FATAL_ERROR "dll.d/trq holds '${entry}', not the backend's name")
endif()

# Runs the installed frontend on the installed backend with only the
# installed configuration; sets out, err and code.
function(run_frontend)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TRQSCAN_DEVICE
        SANE_CONFIG_DIR=${config} XDG_CONFIG_HOME=${WORK_DIR}/config
        ${prefix}/bin/trqsane-scan -b ${backend} ${ARGN}
        OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
    set(out "${output}" PARENT_SCOPE)
    set(err "${error}" PARENT_SCOPE)
    set(code "${status}" PARENT_SCOPE)
endfunction()

# As installed, trq.conf lists no simulated scanner (and this machine has no scanner).
run_frontend(-L)
if(NOT code EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "installed, the backend lists '${out}' (exit ${code}): ${err}")
endif()

# An old trq.conf's "sim" line chooses nothing.
file(APPEND ${config}/trq.conf "sim\n")
run_frontend(-L)
if(NOT code EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "with 'sim' in trq.conf the backend lists '${out}' (exit ${code}): ${err}")
endif()
file(WRITE ${WORK_DIR}/config/trqscan/trqscan.conf "device = sim\n")
run_frontend(-L)
if(NOT code EQUAL 0 OR NOT out MATCHES "^sim\tTRQ\t[^\n]*\tvirtual device\n$")
    message(FATAL_ERROR "with 'device = sim' in trqscan.conf the backend lists '${out}' (exit ${code}): ${err}")
endif()
run_frontend(-d sim --mode Gray --br-x 10 --br-y 5 -o ${WORK_DIR}/scan.pgm)
file(READ ${WORK_DIR}/scan.pgm header LIMIT 14)
if(NOT code EQUAL 0 OR NOT header STREQUAL "P5\n118 59\n255\n")
    message(FATAL_ERROR "the installed backend's scan: exit ${code}, header '${header}': ${err}")
endif()
