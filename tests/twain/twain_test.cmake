# The data source driven by twain_host under Wine, and its images compared
# with trqscan's scans of the same area on the simulated scanner.
#   cmake -DEMULATOR=... -DHOST=... -DSOURCE=... -DTRQSCAN=... -DCOMPARE=... -DWORK_DIR=... -P twain_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{TRQSCAN_DEVICE} sim)
set(ENV{TRQSCAN_SIM_FAULT} "")
set(ENV{TRQSCAN_TRACE} "")

execute_process(COMMAND ${EMULATOR} ${HOST} ${SOURCE} ${WORK_DIR} ${TRQSCAN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "twain_host: exit ${result}\n${out}${err}")
endif()

# trqscan's scan of the host's area (2, 3, 3, 3.5 cm).
function(reference mode bits dpi out)
    set(file ${WORK_DIR}/trqscan_${mode}${bits}_${dpi}.pnm)
    if(NOT EXISTS ${file})
        set(trqscan_mode color)
        if(mode STREQUAL "grey")
            set(trqscan_mode gray)
        endif()
        execute_process(COMMAND ${EMULATOR} ${TRQSCAN} --device sim --mode ${trqscan_mode} --depth ${bits}
            --resolution ${dpi} -l 20 -t 30 -x 10 -y 5 -o ${file} RESULT_VARIABLE result ERROR_VARIABLE err)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "trqscan ${mode} ${bits} ${dpi}: exit ${result}, ${err}")
        endif()
    endif()
    set(${out} ${file} PARENT_SCOPE)
endfunction()

set(failed "")
foreach(dpi 200 300 600)
    foreach(mode grey colour)
        foreach(bits 8 16)
            reference(${mode} ${bits} ${dpi} expected)
            set(mechs memory)
            if(bits EQUAL 8)
                list(APPEND mechs native)
            endif()
            foreach(mech ${mechs})
                set(image ${WORK_DIR}/${mech}_${mode}${bits}_${dpi}.pnm)
                file(SHA256 ${expected} want)
                if(EXISTS ${image})
                    file(SHA256 ${image} got)
                else()
                    set(got "missing")
                endif()
                if(NOT got STREQUAL want)
                    list(APPEND failed "${mech}_${mode}${bits}_${dpi}")
                endif()
            endforeach()
        endforeach()
    endforeach()
endforeach()

# File transfers: decoded, every sample as trqscan's (a BMP holds 8 bits).
foreach(case "file_grey8_200.bmp;grey;8;200" "file_colour8_200.bmp;colour;8;200"
             "file_colour16_200.png;colour;16;200" "file_grey16_200.png;grey;16;200"
             "file_colour16_200.tif;colour;16;200" "file_grey16_200.tif;grey;16;200"
             "file_colour8_600.bmp;colour;8;600")
    list(GET case 0 name)
    list(GET case 1 mode)
    list(GET case 2 bits)
    list(GET case 3 dpi)
    reference(${mode} ${bits} ${dpi} expected)
    execute_process(COMMAND ${EMULATOR} ${COMPARE} ${expected} ${WORK_DIR}/${name}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        list(APPEND failed "${name}: ${out}${err}")
    endif()
endforeach()

if(failed)
    message(FATAL_ERROR "images that differ from trqscan's:\n  ${failed}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
