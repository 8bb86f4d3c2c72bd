// The data source: the TWAIN states and triplets over one scan session.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "capabilities.h"
#include "scan_session.h"
#include "scanner_library.h"
#include "settings.h"
#include "twain.h"
#include "ui.h"

class DataSource {
public:
    DataSource();
    ~DataSource();
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    TW_UINT16 Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

private:
    enum class Route { Callback, Event };

    TW_UINT16 Fail(TW_UINT16 condition) {
        condition_ = condition;
        return TWRC_FAILURE;
    }
    bool In(int low, int high) const { return state_ >= low && state_ <= high; }

    TW_UINT16 Dispatch(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Control(TW_IDENTITY* origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    // A GET-only query of states 4 to 6: TWRC_SUCCESS to answer it, else the refusal.
    TW_UINT16 RefuseGet(TW_UINT16 msg, const void* data);

    void FillIdentity(TW_IDENTITY& identity) const;
    TW_UINT16 Open(TW_IDENTITY* origin, TW_IDENTITY* self);
    void Close();
    TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* cap);
    TW_UINT16 UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui);
    TW_UINT16 Event(TW_EVENT* event);
    TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
    TW_UINT16 SetupFile(TW_UINT16 msg, TW_SETUPFILEXFER* setup);
    TW_UINT16 Layout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
    TW_UINT16 ImageInfo(TW_IMAGEINFO* info);
    TW_UINT16 NativeTransfer(TW_HANDLE* handle);
    TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER* transfer);
    TW_UINT16 FileTransfer();

    // probe: open the scanner to tell whether it is online.
    CapContext Context(bool probe);
    TW_HANDLE Allocate(std::size_t bytes);
    void* Lock(TW_HANDLE handle);
    void Unlock(TW_HANDLE handle);
    TW_UINT16 Answer(TW_CAPABILITY* cap, const CapView& view, TW_UINT16 msg);

    // The scan for the image to transfer: started when it is announced, and
    // again by a transfer after a failed one.
    ScanResult EnsureScan();
    TW_UINT16 ScanFailure(ScanResult result);
    bool Observe(std::int32_t delivered, std::int32_t lines);
    void StopScan();
    void EndImage();

    // Raising MSG_XFERREADY and MSG_CLOSEDSREQ.
    void Announce();
    void Notify(TW_UINT16 message);
    static LRESULT CALLBACK NotifierProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    int state_ = 3;
    TW_UINT16 condition_ = TWCC_SUCCESS;
    TW_IDENTITY self_ = {};
    TW_IDENTITY app_ = {};
    TW_ENTRYPOINT entry_ = {};
    bool haveEntry_ = false;
    Route route_ = Route::Event;
    HWND notifier_ = nullptr;
    HWND parent_ = nullptr;
    TW_UINT16 pendingEvent_ = MSG_NULL;

    Settings settings_;
    std::unique_ptr<ScannerLibrary> library_;
    std::unique_ptr<ScanSession> scan_;
    std::unique_ptr<SettingsDialog> dialog_;
    std::unique_ptr<ProgressWindow> progress_;

    // The image under way.
    TW_UINT16 pending_ = 0;
    ScanRequest request_;
    ImageFacts facts_;
    bool imageTaken_ = false;  // its scan has delivered or been stopped
    std::vector<std::uint8_t> rows_;
};
