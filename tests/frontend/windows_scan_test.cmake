# trqscan.exe under Wine: a refused resolution, a small grey scan of the
# simulated scanner to a PGM file and to standard output, and the same scans
# as PNG, TIFF and JPEG, whose pixels COMPARE checks against the PNM files.
#   cmake -DEMULATOR=... -DTRQSCAN=...exe -DCOMPARE=...exe -DWORK_DIR=... -P windows_scan_test.cmake
cmake_minimum_required(VERSION 3.25)


file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(ENV{TRQSCAN_DEVICE} "")
set(image ${WORK_DIR}/scan.pgm)

execute_process(COMMAND ${EMULATOR} ${TRQSCAN} --device sim --resolution 250 -o ${image}
    RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 2 OR NOT err MATCHES "^trqscan: invalid resolution '250'" OR EXISTS ${image})
    message(FATAL_ERROR "resolution 250: exit ${result}, '${err}'")
endif()

# 10 x 5 mm at 200 dpi: 79 x 39 pixels.
execute_process(COMMAND ${EMULATOR} ${TRQSCAN} --device sim --mode gray --resolution 200
    -l 20 -t 30 -x 10 -y 5 -o ${image} RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0 OR NOT EXISTS ${image})
    message(FATAL_ERROR "scan: exit ${result}, '${err}'")
endif()
file(READ ${image} header LIMIT 13)
file(SIZE ${image} size)
if(NOT header STREQUAL "P5\n79 39\n255\n" OR NOT size EQUAL 3094)
    message(FATAL_ERROR "not a 79 x 39 PGM: '${header}', ${size} bytes")
endif()
file(GLOB left ${WORK_DIR}/*)
if(NOT left STREQUAL image)
    message(FATAL_ERROR "left behind: ${left}")
endif()

# The same to standard output, which must carry nothing but the image, in
# binary: 5 x 5 mm, 39 x 39 pixels.
set(piped ${WORK_DIR}/stdout.pgm)
execute_process(COMMAND ${EMULATOR} ${TRQSCAN} --device sim --mode gray --resolution 200
    -x 5 -y 5 OUTPUT_FILE ${piped} RESULT_VARIABLE result ERROR_VARIABLE err)
file(READ ${piped} header LIMIT 13)
file(SIZE ${piped} size)
if(NOT result EQUAL 0 OR NOT header STREQUAL "P5\n39 39\n255\n" OR NOT size EQUAL 1534)
    message(FATAL_ERROR "standard output: exit ${result}, '${err}', '${header}', ${size} bytes")
endif()

# --help lists the formats this build writes: the imaging component's, no PDF.
execute_process(COMMAND ${EMULATOR} ${TRQSCAN} --help OUTPUT_VARIABLE help RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT help MATCHES "\n  --format png\\|tiff\\|jpeg\\|pnm\n")
    message(FATAL_ERROR "--help: exit ${result}, format line not 'png|tiff|jpeg|pnm':\n${help}")
endif()

# Each scan as PNM and in the other formats; the same seed gives the same
# pixels, so each file must decode to the PNM's samples (JPEG within the
# codec's error, as the Linux build's writer is held to).
function(scan_as mode depth)
    set(base ${WORK_DIR}/${mode}${depth})
    set(args --device sim --mode ${mode} --depth ${depth} --resolution 300 -l 20 -t 30 -x 10 -y 5)
    foreach(extension pnm ${ARGN})
        execute_process(COMMAND ${EMULATOR} ${TRQSCAN} ${args} -o ${base}.${extension}
            RESULT_VARIABLE result ERROR_VARIABLE err)
        if(NOT result EQUAL 0 OR NOT EXISTS ${base}.${extension})
            message(FATAL_ERROR "${mode} ${depth} to .${extension}: exit ${result}, '${err}'")
        endif()
    endforeach()
    foreach(extension ${ARGN})
        set(bounds "")
        if(extension STREQUAL "jpg")
            set(bounds 2.0 40)
        endif()
        execute_process(COMMAND ${EMULATOR} ${COMPARE} ${base}.pnm ${base}.${extension} ${bounds}
            RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${mode} ${depth} .${extension}: ${out}${err}")
        endif()
    endforeach()
endfunction()
scan_as(color 8 png tif jpg)
scan_as(gray 8 png tif jpg)
scan_as(color 16 png tif)
scan_as(gray 16 png tif)
file(REMOVE_RECURSE ${WORK_DIR})
