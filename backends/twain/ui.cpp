/*
 * Shows the settings dialog and the progress window of a scan. Settings become dialog text through
 * ValuesFrom and PutValues and come back through GetValues and ApplyValues, which checks them
 * before the scan callback runs. Both windows are modeless and keep their object's pointer in the
 * DWLP_USER slot, so the object must outlive its window. The settings dialog gets its messages
 * through Handle, while the progress window fetches its own in Update.
 */
#include "ui.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "resource.h"
#include "scan_area.h"

namespace {

void AddItem(HWND dialog, int control, const char* text) {
    SendDlgItemMessageA(dialog, control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

// Two decimals, so a frame shown and applied again is rounded to hundredths of a millimetre.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The whole text must be a number: "12mm", an empty field and "-1" are refused, and so is "nan",
// since it fails the comparison. "inf" passes here but fails the limits in ApplyValues.
bool Parse(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && value >= 0.0;
}

// Text past 31 characters is cut, and a control that does not exist yields an empty string.
std::string Text(HWND dialog, int control) {
    char text[32] = {};
    GetDlgItemTextA(dialog, control, text, sizeof text);
    return text;
}

// The dialog's controls from and into the values.
void PutValues(HWND dialog, const DialogValues& values) {
    // Emptied first, so that filling the lists again does not double the entries. The order of the
    // additions is the meaning of the selected index: mode 0 is colour, depth 1 is 16 bits, and a
    // resolution is its row in kScanGeometry.
    SendDlgItemMessageA(dialog, IDC_MODE, CB_RESETCONTENT, 0, 0);
    SendDlgItemMessageA(dialog, IDC_DEPTH, CB_RESETCONTENT, 0, 0);
    SendDlgItemMessageA(dialog, IDC_RESOLUTION, CB_RESETCONTENT, 0, 0);
    AddItem(dialog, IDC_MODE, "Colour");
    AddItem(dialog, IDC_MODE, "Grey");
    AddItem(dialog, IDC_DEPTH, "8");
    AddItem(dialog, IDC_DEPTH, "16");
    for (const ScanGeometry& row : kScanGeometry) {
        AddItem(dialog, IDC_RESOLUTION, std::to_string(row.resolution).c_str());
    }
    SendDlgItemMessageA(dialog, IDC_MODE, CB_SETCURSEL, static_cast<WPARAM>(values.mode), 0);
    SendDlgItemMessageA(dialog, IDC_DEPTH, CB_SETCURSEL, static_cast<WPARAM>(values.depth), 0);
    SendDlgItemMessageA(dialog, IDC_RESOLUTION, CB_SETCURSEL, static_cast<WPARAM>(values.resolution), 0);
    SetDlgItemTextA(dialog, IDC_LEFT, values.left.c_str());
    SetDlgItemTextA(dialog, IDC_TOP, values.top.c_str());
    SetDlgItemTextA(dialog, IDC_WIDTH, values.width.c_str());
    SetDlgItemTextA(dialog, IDC_HEIGHT, values.height.c_str());
}

DialogValues GetValues(HWND dialog) {
    DialogValues values;
    // A list without a selection answers -1. ApplyValues reads that as colour and 8 bits for the
    // first two but refuses it for the resolution.
    values.mode = static_cast<int>(SendDlgItemMessageA(dialog, IDC_MODE, CB_GETCURSEL, 0, 0));
    values.depth = static_cast<int>(SendDlgItemMessageA(dialog, IDC_DEPTH, CB_GETCURSEL, 0, 0));
    values.resolution = static_cast<int>(SendDlgItemMessageA(dialog, IDC_RESOLUTION, CB_GETCURSEL, 0, 0));
    values.left = Text(dialog, IDC_LEFT);
    values.top = Text(dialog, IDC_TOP);
    values.width = Text(dialog, IDC_WIDTH);
    values.height = Text(dialog, IDC_HEIGHT);
    return values;
}


}  // namespace

// Finds the module by an address within it. Dialog templates live in this module, and a null name
// would give the host program instead.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

DialogValues ValuesFrom(const Settings& settings) {
    DialogValues values;
    values.mode = settings.pixelType == TWPT_RGB ? 0 : 1;
    values.depth = settings.sixteenBit ? 1 : 0;
    // A resolution missing from the table leaves the default index of DialogValues.
    for (std::size_t i = 0; i < kScanGeometry.size(); ++i) {
        if (kScanGeometry[i].resolution == settings.resolution) {
            values.resolution = static_cast<int>(i);
        }
    }
    values.left = Number(settings.frame.left);
    values.top = Number(settings.frame.top);
    values.width = Number(settings.frame.right - settings.frame.left);
    values.height = Number(settings.frame.bottom - settings.frame.top);
    return values;
}

// All or nothing: the changes go into a copy, and settings is assigned only after every check has
// passed.
bool ApplyValues(const DialogValues& values, Settings& settings) {
    double left = 0, top = 0, width = 0, height = 0;
    if (!Parse(values.left, left) || !Parse(values.top, top) || !Parse(values.width, width) ||
        !Parse(values.height, height) || width <= 0.0 || height <= 0.0 || values.resolution < 0 ||
        values.resolution >= static_cast<int>(kScanGeometry.size())) {
        return false;
    }
    Settings chosen = settings;
    chosen.pixelType = values.mode == 1 ? TWPT_GRAY : TWPT_RGB;
    chosen.sixteenBit = values.depth == 1;
    chosen.resolution = kScanGeometry[static_cast<std::size_t>(values.resolution)].resolution;
    // The dialog asks for a size but the frame keeps edges: left 10 and width 100 give right 110.
    chosen.frame = FrameMm{left, top, left + width, top + height};
    chosen.supportedSize = TWSS_NONE;
    // Checked before RequestFor, which would trim a frame that is too wide instead of refusing it.
    // The limit is the usable width at the chosen resolution, in millimetres.
    const double usableMm = UsableWidthPixels(chosen.resolution) * kMmPerInch / chosen.resolution;
    ScanRequest request;
    ImageFacts facts;
    if (chosen.frame.right > usableMm || chosen.frame.bottom > kA4LengthMm || !RequestFor(chosen, request, facts)) {
        return false;
    }
    settings = chosen;
    return true;
}

// With messageOnly set, a dialog that cannot be created is replaced by an invisible window without
// controls, so the same procedure still receives commands. Without it the caller gets null.
HWND CreateDialogWindow(int resource, HWND owner, DLGPROC procedure, LPARAM parameter, bool messageOnly) {
    HWND window = CreateDialogParamW(ThisModule(), MAKEINTRESOURCEW(resource), owner, procedure, parameter);
    if (window != nullptr) {
        ShowWindow(window, SW_SHOW);
        return window;
    }
    if (!messageOnly) {
        return nullptr;
    }
    window = CreateWindowExW(0, L"#32770", resource == IDD_PROGRESS ? L"Scanning" : L"TRQ Scan", 0, 0, 0, 0, 0,
                             HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    if (window != nullptr) {
        // Windows of the dialog class call the procedure stored in this slot. CreateWindowExW
        // sends no WM_INITDIALOG, so it is sent by hand once the procedure is in place; otherwise
        // the object pointer would never be stored.
        SetWindowLongPtrW(window, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
        SendMessageW(window, WM_INITDIALOG, 0, parameter);
    }
    return window;
}

bool SettingsDialog::Create(HWND owner, bool messageOnly) {
    Destroy();
    window_ = CreateDialogWindow(IDD_SETTINGS, owner, &SettingsDialog::Proc, reinterpret_cast<LPARAM>(this),
                                 messageOnly);
    return window_ != nullptr;
}

void SettingsDialog::Destroy() {
    if (window_ != nullptr) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
}

// Takes keyboard and dialog messages out of the application's loop; on false the message remains
// for the caller to dispatch.
bool SettingsDialog::Handle(MSG* msg) {
    return window_ != nullptr && IsDialogMessageW(window_, msg);
}

INT_PTR CALLBACK SettingsDialog::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer. Messages arriving earlier, such as
    // WM_SETFONT, must not use it.
    auto* self = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        self = reinterpret_cast<SettingsDialog*>(lParam);
        PutValues(window, ValuesFrom(self->settings_));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // Refused input gives a beep and leaves the dialog as it is, so the user can correct
            // the text.
            if (ApplyValues(GetValues(window), self->settings_)) {
                self->onScan_();
            } else {
                MessageBeep(MB_ICONWARNING);
            }
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            self->onClose_();
            return TRUE;
        }
        break;
    case WM_CLOSE:
        // Only reports the wish to close; the window itself goes when Destroy is called.
        self->onClose_();
        return TRUE;
    default: break;
    }
    return FALSE;
}

bool ProgressWindow::Create(HWND owner) {
    Destroy();
    cancelled_ = false;
    // Matches no percentage, so the first Update writes the text even at 0%.
    shownPercent_ = -1;
    window_ = CreateDialogWindow(IDD_PROGRESS, owner, &ProgressWindow::Proc, reinterpret_cast<LPARAM>(this), true);
    return window_ != nullptr;
}

void ProgressWindow::Destroy() {
    if (window_ != nullptr) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
}

void ProgressWindow::Update(std::int32_t delivered, std::int32_t lines) {
    if (window_ == nullptr) {
        return;
    }
    // Multiplied in 64 bits before dividing: 1754 of 3508 lines gives 50. A page of no lines shows
    // 0 instead of dividing by zero.
    const int percent = lines > 0 ? static_cast<int>(static_cast<std::int64_t>(delivered) * 100 / lines) : 0;
    if (percent != shownPercent_) {
        shownPercent_ = percent;
        char text[64];
        std::snprintf(text, sizeof text, "Scanning... %d%%", percent);
        SetDlgItemTextA(window_, IDC_PROGRESS_TEXT, text);
    }
    // Only this window's messages: the application's stay in its queue.
    MSG msg;
    // window_ is tested on each round because a dispatched message may lead to Destroy. The window
    // filter also takes in messages for its child controls, such as the cancel button.
    while (window_ != nullptr && PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(window_, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

INT_PTR CALLBACK ProgressWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: SetWindowLongPtrW(window, DWLP_USER, lParam); return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) {
            // Cancelling just sets the flag and leaves the window up; Create clears the flag for
            // the next scan.
            self->cancelled_ = true;
            SetDlgItemTextA(window, IDC_PROGRESS_TEXT, "Cancelling...");
            return TRUE;
        }
        break;
    case WM_CLOSE: self->cancelled_ = true; return TRUE;
    default: break;
    }
    return FALSE;
}
