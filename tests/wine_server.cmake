# Starts (ACTION=start) or stops (ACTION=stop) the Wine server that the
# Windows tests share, for the prefix in WINEPREFIX.
#
# A Wine server started by a test's own first process keeps that test's output
# pipe open, together with the system processes it starts, until the server
# exits: ctest then counts the test as running until the whole run is over.
# A server that exits between two tests makes the next client fail to connect.
# So one server is started here, persistent, with the system processes, all on
# /dev/null, and stopped after the last test.
foreach(var ACTION WINE WINESERVER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "wine_server.cmake needs -D${var}=...")
    endif()
endforeach()

if(ACTION STREQUAL "start")
    # The server forks into the background; it stays until killed, or for
    # 120 s after its last client if the stop step never runs.
    execute_process(COMMAND ${WINESERVER} -p120
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    # The first client makes the prefix and starts the system processes.
    execute_process(COMMAND ${WINE} cmd /c exit
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Wine did not start: ${result}")
    endif()
elseif(ACTION STREQUAL "stop")
    execute_process(COMMAND ${WINESERVER} -k
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    # -w waits until the server has gone.
    execute_process(COMMAND ${WINESERVER} -w
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
else()
    message(FATAL_ERROR "ACTION is start or stop, not ${ACTION}")
endif()
