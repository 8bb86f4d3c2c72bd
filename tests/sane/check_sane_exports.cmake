# Fails unless LIBRARY defines exactly the SANE entry points, as sane_* (with
# sane_strstatus) and as sane_trq_*, and its SONAME is libsane-trq.so.1; and
# unless it leaves its host's environment alone (no setenv, unsetenv, putenv
# or clearenv among the functions it calls).
set(entry_points init exit get_devices open close get_option_descriptor control_option
    get_parameters start read cancel set_io_mode get_select_fd)
set(expected sane_strstatus)
foreach(entry ${entry_points})
    list(APPEND expected sane_${entry} sane_trq_${entry})
endforeach()
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${output}")
set(found "")
foreach(line ${lines})
    # Text symbols only; the version node is an absolute symbol.
    if(line MATCHES "^[0-9a-f]+ [TtWi] ([A-Za-z_0-9]+)")
        list(APPEND found ${CMAKE_MATCH_1})
    elseif(NOT line MATCHES "^[0-9a-f]+ A ")
        list(APPEND found "${line}")
    endif()
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()

get_filename_component(name ${LIBRARY} NAME)
if(NOT name STREQUAL "libsane-trq.so.1")
    message(FATAL_ERROR "the backend is ${name}, not libsane-trq.so.1")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
    OUTPUT_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
if(output MATCHES "[ \n](setenv|unsetenv|putenv|clearenv)(@|\n)")
    message(FATAL_ERROR "the backend changes its host's environment: it calls ${CMAKE_MATCH_1}")
endif()
