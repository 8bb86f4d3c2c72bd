# TRQScanSDK.dll as a Windows developer links it: a version resource, an
# MSVC-format import library (TRQScanSDK.lib) beside the mingw one, and the
# debug information in a separate file next to a stripped DLL.
#   TRQSCAN_MSVC_IMPLIB     the MSVC-format import library
#   TRQSCAN_DLL_DEBUG_FILE  the DLL's debug information (linked by .gnu_debuglink)
if(NOT WIN32)
    return()
endif()

# The library's own sources and the programs linked with the static library
# call the functions directly; only consumers of the DLL import them.
target_compile_definitions(trqscan_objects PUBLIC TRQSCAN_STATIC)

# Version resource.
enable_language(RC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/TRQScanSDK.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/TRQScanSDK.rc @ONLY)
target_sources(TRQScanSDK PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/TRQScanSDK.rc)

# MSVC-format import library, made from the same .def as the DLL's exports.
find_program(TRQSCAN_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool
    NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TRQSCAN_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/TRQScanSDK.lib)
set(def_file ${CMAKE_CURRENT_SOURCE_DIR}/api/TRQScanSDK.def)
if(TRQSCAN_DLLTOOL MATCHES "llvm-dlltool")
    set(dlltool_args -m i386:x86-64 -d ${def_file} -D TRQScanSDK.dll -l ${TRQSCAN_MSVC_IMPLIB})
else()
    set(dlltool_args -m i386:x86-64 --input-def ${def_file} --dllname TRQScanSDK.dll
        --output-lib ${TRQSCAN_MSVC_IMPLIB})
endif()
add_custom_command(OUTPUT ${TRQSCAN_MSVC_IMPLIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}
    COMMAND ${TRQSCAN_DLLTOOL} ${dlltool_args}
    DEPENDS ${def_file}
    COMMENT "Making the MSVC import library TRQScanSDK.lib"
    VERBATIM)
add_custom_target(TRQScanSDK_msvc_implib ALL DEPENDS ${TRQSCAN_MSVC_IMPLIB})

# Windows tools read neither DWARF nor the COFF symbol table: both go into
# TRQScanSDK.dll.debug, which gdb finds through the stripped DLL's
# .gnu_debuglink section.
find_program(TRQSCAN_OBJCOPY NAMES x86_64-w64-mingw32-objcopy NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TRQSCAN_DLL_DEBUG_FILE $<TARGET_FILE:TRQScanSDK>.debug)
add_custom_command(TARGET TRQScanSDK POST_BUILD
    COMMAND ${TRQSCAN_OBJCOPY} --only-keep-debug $<TARGET_FILE:TRQScanSDK> ${TRQSCAN_DLL_DEBUG_FILE}
    COMMAND ${TRQSCAN_OBJCOPY} --strip-all
        --add-gnu-debuglink=${TRQSCAN_DLL_DEBUG_FILE} $<TARGET_FILE:TRQScanSDK>
    COMMENT "Moving the DLL's debug information to TRQScanSDK.dll.debug"
    VERBATIM)
