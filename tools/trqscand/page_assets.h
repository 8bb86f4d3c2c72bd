// The web page, embedded at build time from tools/trqscand/page.
#pragma once

extern const char kPageHtml[];
extern const char kPageJs[];
extern const char kPageCss[];
extern const char kFaviconSvg[];
