# Tests that take the scanner's instance lock, which is one machine-wide file
# in /tmp (a named mutex under Wine). Such tests run one at a time, unless each
# can have a /tmp of its own: a tmpfs in a private mount namespace, which needs
# unshare and the right to mount (root, as in CI). Natively, where that works,
# the test runs through tests/private_tmp.sh and side by side with the others.
set(TRQSCAN_PRIVATE_TMP_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/private_tmp.sh)
option(TRQSCAN_TEST_PRIVATE_TMP
    "Run the tests that take the instance lock side by side, each with a /tmp of its own, where unshare and mount work" ON)
set(TRQSCAN_PRIVATE_TMP OFF)
if(TRQSCAN_TEST_PRIVATE_TMP AND TRQSCAN_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
    execute_process(COMMAND /bin/sh ${TRQSCAN_PRIVATE_TMP_LAUNCHER} /bin/sh -c "test -w /tmp"
        RESULT_VARIABLE private_tmp_result OUTPUT_QUIET ERROR_QUIET)
    if(private_tmp_result EQUAL 0)
        set(TRQSCAN_PRIVATE_TMP ON)
    endif()
endif()
if(TRQSCAN_PRIVATE_TMP)
    message(STATUS "Tests that take the instance lock: side by side, each with a /tmp of its own")
elseif(TRQSCAN_BUILD_TESTS)
    message(STATUS "Tests that take the instance lock: one at a time")
endif()

# trqscan_add_lock_test(NAME name COMMAND command [args...] [WORKING_DIRECTORY dir]):
# add_test for a test whose processes take or probe the instance lock.
function(trqscan_add_lock_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;WORKING_DIRECTORY" "COMMAND")
    set(directory "")
    if(arg_WORKING_DIRECTORY)
        set(directory WORKING_DIRECTORY ${arg_WORKING_DIRECTORY})
    endif()
    if(TRQSCAN_PRIVATE_TMP)
        list(POP_FRONT arg_COMMAND program)
        if(TARGET ${program})
            set(program $<TARGET_FILE:${program}>)
        endif()
        add_test(NAME ${arg_NAME} COMMAND /bin/sh ${TRQSCAN_PRIVATE_TMP_LAUNCHER}
            ${program} ${arg_COMMAND} ${directory})
    else()
        add_test(NAME ${arg_NAME} COMMAND ${arg_COMMAND} ${directory})
        set_tests_properties(${arg_NAME} PROPERTIES RESOURCE_LOCK instance_lock)
    endif()
endfunction()
