// TRQScanSDK.dll loaded at run time, as any host loads it, with the exports
// the data source calls.
#pragma once

#include <windows.h>

#include <string>

#include "TRQScanSDK.h"

struct ScannerApi {
    int32_t(TRQSCAN_CALL* LoadDriver)(void) = nullptr;
    int32_t(TRQSCAN_CALL* FreeDriver)(void) = nullptr;
    int32_t(TRQSCAN_CALL* GetKeyStatus)(uint8_t* key) = nullptr;
    int32_t(TRQSCAN_CALL* SetParameter)(int32_t type, int32_t resolution, int32_t offsetX, int32_t offsetY,
                                        int32_t width, int32_t lines) = nullptr;
    int32_t(TRQSCAN_CALL* GetParameter)(int32_t* resolution, int32_t* width, int32_t* bytesPerLine,
                                        int32_t* lines, int32_t* linesPerRead) = nullptr;
    int32_t(TRQSCAN_CALL* StartScan)(TRQScanProgressFn progress) = nullptr;
    int32_t(TRQSCAN_CALL* StopScan)(void) = nullptr;
    int32_t(TRQSCAN_CALL* ReadScanData)(uint8_t* buffer, int32_t count, int32_t* linesRead,
                                        uint8_t order) = nullptr;
};

class ScannerLibrary {
public:
    ScannerLibrary() = default;
    ~ScannerLibrary();
    ScannerLibrary(const ScannerLibrary&) = delete;
    ScannerLibrary& operator=(const ScannerLibrary&) = delete;

    // Loads the DLL from path; false when it is missing or lacks an export.
    bool Load(const std::wstring& path);
    const ScannerApi& Api() const { return api_; }

private:
    HMODULE module_ = nullptr;
    ScannerApi api_;
};

// The library's file next to the module that holds this code.
std::wstring LibraryPathBesideModule();
// The library's version from its version resource ("0.1.0"), empty without one.
std::string LibraryFileVersion(const std::wstring& path);
