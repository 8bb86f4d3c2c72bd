/*
 * Binds the scanner DLL at run time and finds out where it lies and which version it is. Load
 * fills the function table completely or leaves it empty, and the destructor unloads the module,
 * after which pointers taken from Api() must not be called.
 */
#include "scanner_library.h"

#include <vector>

namespace {

// The step through void* avoids compiler warnings about casting between unrelated function types.
template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return fn != nullptr;
}

}  // namespace

ScannerLibrary::~ScannerLibrary() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

bool ScannerLibrary::Load(const std::wstring& path) {
    // The altered search path lets the library find what it needs beside itself.
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
        return false;
    }
    // The chain stops at the first export not found; the block below then clears those already
    // resolved.
    const bool ok = Resolve(module_, "LoadDriver", api_.LoadDriver) &&
                    Resolve(module_, "FreeDriver", api_.FreeDriver) &&
                    Resolve(module_, "GetKeyStatus", api_.GetKeyStatus) &&
                    Resolve(module_, "SetParameter", api_.SetParameter) &&
                    Resolve(module_, "GetParameter", api_.GetParameter) &&
                    Resolve(module_, "StartScan", api_.StartScan) &&
                    Resolve(module_, "StopScan", api_.StopScan) &&
                    Resolve(module_, "ReadScanData", api_.ReadScanData);
    if (!ok) {
        FreeLibrary(module_);
        module_ = nullptr;
        api_ = ScannerApi{};
    }
    return ok;
}

std::wstring LibraryPathBesideModule() {
    HMODULE self = nullptr;
    // Looks the module up by an address inside it, since a null module would name the host
    // program's file. The reference count stays unchanged, so there is no handle to free.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&LibraryPathBesideModule), &self);
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return L"TRQScanSDK.dll";
        }
        // A result as long as the buffer means the path was cut, so the buffer doubles, from 260
        // to 520 characters, and the call repeats.
        if (n < buffer.size()) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.data());
    const auto slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"TRQScanSDK.dll";
}

std::string LibraryFileVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    std::vector<std::uint8_t> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr) {
        return {};
    }
    // Each 32-bit half packs two numbers: 0x00000001 and 0x00000000 give "0.1.0". The fourth
    // number is left out.
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) +
           "." + std::to_string(HIWORD(info->dwFileVersionLS));
}
