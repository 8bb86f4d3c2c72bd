# The DLL carries no DWARF and no symbol table; its .gnu_debuglink names the
# file that holds both (DWARF only where the build type has debug information).
#   cmake -DLIBRARY=dll -DDEBUG_FILE=file -DOBJDUMP=tool -DDWARF=0|1 -P check_debug_split.cmake
function(run_objdump out)
    execute_process(COMMAND ${OBJDUMP} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} ${ARGN} failed")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_objdump(dll_headers -h -f ${LIBRARY})
if(dll_headers MATCHES "\\.debug_")
    message(FATAL_ERROR "${LIBRARY} still has DWARF sections")
endif()
if(dll_headers MATCHES "HAS_SYMS")
    message(FATAL_ERROR "${LIBRARY} still has a symbol table")
endif()
run_objdump(link -s -j .gnu_debuglink ${LIBRARY})
get_filename_component(debug_name ${DEBUG_FILE} NAME)
# objdump shows the section's bytes as text 16 at a time: look for the name's start.
string(SUBSTRING "${debug_name}" 0 16 debug_name_start)
if(NOT link MATCHES "${debug_name_start}")
    message(FATAL_ERROR "${LIBRARY} has no .gnu_debuglink to ${debug_name}:\n${link}")
endif()

run_objdump(debug_headers -h ${DEBUG_FILE})
if(DWARF AND NOT debug_headers MATCHES "\\.debug_info")
    message(FATAL_ERROR "${DEBUG_FILE} holds no DWARF")
endif()
run_objdump(debug_symbols -t ${DEBUG_FILE})
if(NOT debug_symbols MATCHES " LoadDriver\n")
    message(FATAL_ERROR "${DEBUG_FILE} holds no symbol table")
endif()
