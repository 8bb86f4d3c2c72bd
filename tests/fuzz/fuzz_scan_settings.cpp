// libFuzzer target: a ScanSettings document as a client may send it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan_settings.h"
#include "scan_area.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SettingsResult result = ParseScanSettings(std::string(reinterpret_cast<const char*>(data), size));
    if (result.status == 0) {
        // An accepted job always fits the bed at its resolution.
        const ScanRequest& r = result.request;
        if (UsableWidthPixels(r.dpi) == 0 || r.width < 1 || r.lines < 1 || r.offsetX < 0 || r.offsetY < 0 ||
            r.offsetX + r.width > UsableWidthPixels(r.dpi) || r.offsetY + r.lines > MaxLines(r.dpi)) {
            __builtin_trap();
        }
    } else if (result.status != 400 && result.status != 409) {
        __builtin_trap();
    }
    return 0;
}
