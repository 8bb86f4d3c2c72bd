// The data source's own windows: the settings dialog shown for ShowUI = TRUE
// and the progress window shown while scanning when CAP_INDICATORS is TRUE.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "settings.h"

// The module that holds the dialog resources.
HINSTANCE ThisModule();

// What the settings dialog shows: list indexes and the area in mm as typed.
struct DialogValues {
    int mode = 0;        // 0 colour, 1 grey
    int depth = 0;       // 0 8 bits, 1 16 bits
    int resolution = 0;  // index into the resolutions
    std::string left, top, width, height;
};

DialogValues ValuesFrom(const Settings& settings);
// Takes the values into settings; false (settings unchanged) when a length
// is not a number, the area is empty or it does not fit the bed.
bool ApplyValues(const DialogValues& values, Settings& settings);

// A dialog from the resources, owned by owner. Where none can be shown (no
// display), messageOnly makes a hidden message-only window with the same
// procedure instead, which still receives its commands.
HWND CreateDialogWindow(int resource, HWND owner, DLGPROC procedure, LPARAM parameter, bool messageOnly);

class SettingsDialog {
public:
    // onScan: the user pressed Scan and settings hold the choice;
    // onClose: the user cancelled or closed the dialog.
    SettingsDialog(Settings& settings, std::function<void()> onScan, std::function<void()> onClose)
        : settings_(settings), onScan_(std::move(onScan)), onClose_(std::move(onClose)) {}
    ~SettingsDialog() { Destroy(); }
    SettingsDialog(const SettingsDialog&) = delete;
    SettingsDialog& operator=(const SettingsDialog&) = delete;

    // A modeless dialog owned by owner (which may be null); false when it
    // cannot be created, e.g. without a display (see CreateDialogWindow).
    bool Create(HWND owner, bool messageOnly = false);
    void Destroy();
    // Whether msg was the dialog's (it has then been handled).
    bool Handle(MSG* msg);
    HWND Window() const { return window_; }

private:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    Settings& settings_;
    std::function<void()> onScan_;
    std::function<void()> onClose_;
    HWND window_ = nullptr;
};

class ProgressWindow {
public:
    ProgressWindow() = default;
    ~ProgressWindow() { Destroy(); }
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    // Without a display the window is message-only: nothing shows, and its
    // Cancel still arrives.
    bool Create(HWND owner);
    void Destroy();
    // Shows the progress and handles the window's pending messages.
    void Update(std::int32_t delivered, std::int32_t lines);
    bool Cancelled() const { return cancelled_; }
    HWND Window() const { return window_; }

private:
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window_ = nullptr;
    bool cancelled_ = false;
    int shownPercent_ = -1;
};
