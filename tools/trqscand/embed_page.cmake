# Writes the web page's files into a C++ source as raw string literals, so
# the daemon serves them with nothing to install beside it.
# In: PAGE_DIR, OUTPUT.
set(code "// Generated from tools/trqscand/page by embed_page.cmake.\n#include \"page_assets.h\"\n")
foreach(pair "index.html;kPageHtml" "page.js;kPageJs" "page.css;kPageCss" "favicon.svg;kFaviconSvg")
    list(GET pair 0 file)
    list(GET pair 1 symbol)
    file(READ ${PAGE_DIR}/${file} content)
    string(FIND "${content}" ")TRQPAGE\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${file} holds the literal's end marker")
    endif()
    string(APPEND code "const char ${symbol}[] = R\"TRQPAGE(${content})TRQPAGE\";\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "${code}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
