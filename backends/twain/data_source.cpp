/*
 * Runs the TWAIN source side as a state machine: 3 is loaded, 4 open, 5 enabled, 6 ready to
 * transfer and 7 transferring. Calls enter through Entry, Dispatch sorts them by group, and state_
 * decides which are accepted. Enabling leads, directly or through the dialog, to a message posted
 * to a hidden window; Announce then moves to state 6, starts the scan and tells the application.
 * The transfer methods pull lines from scan_ and move to state 7, and PendingTransfers leads back
 * to 6 or 5. The condition code of a failure is kept until DAT_STATUS collects it.
 */
#include "data_source.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>

#include "dib.h"
#include "image_writer.h"
#include "scan_area.h"

#ifndef TRQSCAN_VERSION
// Used when the build does not pass a version, so the file still compiles.
#define TRQSCAN_VERSION "0.0.0"
#endif
#ifndef TRQSCAN_VERSION_MAJOR
// The test looks at the major number alone, so a build that defines it must define the minor
// number too.
#define TRQSCAN_VERSION_MAJOR 0
#define TRQSCAN_VERSION_MINOR 0
#endif

namespace {

const wchar_t kNotifierClass[] = L"TRQScanDataSourceNotifier";
// Posted to the notifier: raise MSG_XFERREADY for the scan settings.
constexpr UINT kAnnounceMessage = WM_APP + 1;
// Posted to the notifier so that an application's loop hands the source a
// message through DAT_EVENT.
constexpr UINT kWakeMessage = WM_APP + 2;

// Lines per read when a transfer reads the page whole.
constexpr std::int32_t kLinesPerRead = 64;
// Preferred memory strip.
constexpr std::size_t kPreferredStrip = 64 * 1024;

// Filling with zeros first guarantees the terminator; longer text is cut to size - 1 characters.
// The size must be at least 1, or size - 1 wraps around.
void CopyString(char* out, std::size_t size, const std::string& text) {
    std::memset(out, 0, size);
    std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

// Makes a message-only window that serves as a target for posted messages. They are delivered on
// the thread that opened the source, and only while the application pumps messages. Returns null
// on failure.
HWND CreateNotifier(DataSource* source) {
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = ThisModule();
    windowClass.lpszClassName = kNotifierClass;
    RegisterClassExW(&windowClass);  // fails harmlessly when registered
    HWND window = CreateWindowExW(0, kNotifierClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                                  nullptr);
    if (window != nullptr) {
        // A borrowed pointer: Close destroys the window, and the destructor calls Close, so the
        // window does not outlive the source.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(source));
    }
    return window;
}

}  // namespace

DataSource::DataSource() = default;

// Close copes with a source that was never opened, so no state check is needed here.
DataSource::~DataSource() { Close(); }

// The vectors and make_unique calls below can throw. The application is C-style code on the other
// side of a DLL boundary, so it gets a condition code instead.
TW_UINT16 DataSource::Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // No exception crosses into the application.
    try {
        return Dispatch(origin, group, dat, msg, data);
    } catch (const std::bad_alloc&) {
        return Fail(TWCC_LOWMEMORY);
    } catch (...) {
        return Fail(TWCC_BUMMER);
    }
}

// Identity is answered in whatever state the source is, before the source is opened and without
// looking at origin.
TW_UINT16 DataSource::Dispatch(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg,
                               TW_MEMREF data) {
    // The source manager's enumeration passes an origin that must not be read.
    if (group == DG_CONTROL && dat == DAT_IDENTITY && msg == MSG_GET) {
        if (data == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        FillIdentity(*static_cast<TW_IDENTITY*>(data));
        return TWRC_SUCCESS;
    }
    if (group == DG_CONTROL) {
        return Control(origin, dat, msg, data);
    }
    if (group == DG_IMAGE) {
        return Image(dat, msg, data);
    }
    return Fail(TWCC_BADPROTOCOL);
}

void DataSource::FillIdentity(TW_IDENTITY& identity) const {
    // The Id the manager assigned stays.
    const TW_UINT32 id = identity.Id;
    // Clears fields the code below does not set, so no leftovers of the caller's memory remain in
    // the answer.
    identity = TW_IDENTITY{};
    identity.Id = id;
    identity.Version.MajorNum = TRQSCAN_VERSION_MAJOR;
    identity.Version.MinorNum = TRQSCAN_VERSION_MINOR;
    identity.Version.Language = TWLG_ENGLISH;
    identity.Version.Country = TWCY_USA;
    std::string info = TRQSCAN_VERSION;
    const std::string library = LibraryFileVersion(LibraryPathBesideModule());
    // An empty version drops the bracket and leaves the source's own version alone.
    if (!library.empty()) {
        info += " (library " + library + ")";
    }
    CopyString(identity.Version.Info, sizeof identity.Version.Info, info);
    identity.ProtocolMajor = TWON_PROTOCOLMAJOR;
    identity.ProtocolMinor = TWON_PROTOCOLMINOR;
    // DF_DS2 declares a 2.x source, which is what makes a 2.x manager send DAT_ENTRYPOINT before
    // opening it.
    identity.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    CopyString(identity.Manufacturer, sizeof identity.Manufacturer, "TRQ");
    CopyString(identity.ProductFamily, sizeof identity.ProductFamily, "TRQ flatbed");
    // Source managers tell sources apart by this name: it never changes.
    CopyString(identity.ProductName, sizeof identity.ProductName, "TRQScan");
}

// Works in two stages. The first switch holds what may arrive before the source is open: entry
// point, identity and status. The rest has to pass the state check below it.
TW_UINT16 DataSource::Control(TW_IDENTITY* origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    switch (dat) {
    case DAT_ENTRYPOINT:
        if (msg != MSG_SET) {
            return Fail(TWCC_BADPROTOCOL);
        }
        // The entry point must arrive before MSG_OPENDS, because Open picks the notification route
        // from it.
        if (state_ != 3) {
            return Fail(TWCC_SEQERROR);
        }
        // The size must match exactly, since the structure is copied whole. After the copy the
        // caller's structure is no longer needed.
        if (data == nullptr || static_cast<TW_ENTRYPOINT*>(data)->Size != sizeof(TW_ENTRYPOINT) ||
            static_cast<TW_ENTRYPOINT*>(data)->DSM_Entry == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        entry_ = *static_cast<TW_ENTRYPOINT*>(data);
        haveEntry_ = true;
        return TWRC_SUCCESS;
    case DAT_IDENTITY:
        if (msg == MSG_OPENDS) {
            return Open(origin, static_cast<TW_IDENTITY*>(data));
        }
        if (msg == MSG_CLOSEDS) {
            // Closing is accepted from state 4 upwards, even in the middle of a transfer; Close
            // aborts the running scan.
            if (state_ < 4) {
                return Fail(TWCC_SEQERROR);
            }
            Close();
            return TWRC_SUCCESS;
        }
        return Fail(TWCC_BADPROTOCOL);
    case DAT_STATUS: {
        if (msg != MSG_GET) {
            return Fail(TWCC_BADPROTOCOL);
        }
        if (data == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        auto* status = static_cast<TW_STATUS*>(data);
        status->ConditionCode = condition_;
        status->Data = 0;
        // Reading the status clears it, so a second query reports success.
        condition_ = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    }
    default: break;
    }
    // Past this point the source is open, so library_, scan_ and notifier_ exist.
    if (state_ < 4) {
        return Fail(TWCC_SEQERROR);
    }
    switch (dat) {
    case DAT_CAPABILITY:
        if (data == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        return Capability(msg, static_cast<TW_CAPABILITY*>(data));
    case DAT_USERINTERFACE: return UserInterface(msg, static_cast<TW_USERINTERFACE*>(data));
    case DAT_EVENT:
        if (msg != MSG_PROCESSEVENT) {
            return Fail(TWCC_BADPROTOCOL);
        }
        return Event(static_cast<TW_EVENT*>(data));
    case DAT_PENDINGXFERS: return PendingTransfers(msg, static_cast<TW_PENDINGXFERS*>(data));
    case DAT_SETUPMEMXFER: {
        if (const TW_UINT16 refused = RefuseGet(msg, data); refused != TWRC_SUCCESS) {
            return refused;
        }
        ScanRequest request;
        ImageFacts facts;
        RequestFor(settings_, request, facts);
        // At least 1, because the row size is a divisor below.
        const auto row = static_cast<TW_UINT32>(std::max<std::size_t>(LibraryRowBytes(facts), 1));
        auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
        setup->MinBufSize = row;
        setup->MaxBufSize = TWON_DONTCARE32;
        // A whole number of rows near 64 KB: with rows of 7650 bytes, 65536 / 7650 gives 8 rows,
        // so 61200 bytes. A row longer than 64 KB still gives one row.
        setup->Preferred = static_cast<TW_UINT32>(std::max<std::size_t>(kPreferredStrip / row, 1) * row);
        return TWRC_SUCCESS;
    }
    case DAT_SETUPFILEXFER: return SetupFile(msg, static_cast<TW_SETUPFILEXFER*>(data));
    case DAT_XFERGROUP:
        if (const TW_UINT16 refused = RefuseGet(msg, data); refused != TWRC_SUCCESS) {
            return refused;
        }
        *static_cast<TW_UINT32*>(data) = DG_IMAGE;
        return TWRC_SUCCESS;
    default:
        // DAT_CALLBACK and DAT_CALLBACK2 belong to the source manager.
        return Fail(TWCC_BADPROTOCOL);
    }
}

// Common checks for plain queries, in the order message, state, pointer. TWRC_SUCCESS means the
// caller may go on; anything else is the answer to return.
TW_UINT16 DataSource::RefuseGet(TW_UINT16 msg, const void* data) {
    if (msg != MSG_GET) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (!In(4, 6)) {
        return Fail(TWCC_SEQERROR);
    }
    return data == nullptr ? Fail(TWCC_BADVALUE) : TWRC_SUCCESS;
}

TW_UINT16 DataSource::Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // DAT_IMAGELAYOUT is the one image item that can be changed; the others accept MSG_GET alone.
    if (msg != MSG_GET && !(dat == DAT_IMAGELAYOUT && (msg == MSG_GETDEFAULT || msg == MSG_SET || msg == MSG_RESET))) {
        return Fail(TWCC_BADPROTOCOL);
    }
    switch (dat) {
    case DAT_IMAGEINFO:
        // Image facts are filled in by EnsureScan, which Announce calls on the way into state 6,
        // so there is nothing to report earlier.
        if (!In(6, 7)) {
            return Fail(TWCC_SEQERROR);
        }
        return data == nullptr ? Fail(TWCC_BADVALUE) : ImageInfo(static_cast<TW_IMAGEINFO*>(data));
    case DAT_IMAGELAYOUT: return Layout(msg, static_cast<TW_IMAGELAYOUT*>(data));
    case DAT_IMAGENATIVEXFER:
        if (state_ != 6 || settings_.xferMech != TWSX_NATIVE) {
            return Fail(TWCC_SEQERROR);
        }
        return data == nullptr ? Fail(TWCC_BADVALUE) : NativeTransfer(static_cast<TW_HANDLE*>(data));
    case DAT_IMAGEMEMXFER:
        // An application calls this once per strip: the first in state 6, the rest in state 7.
        // imageTaken_ closes the door after the last strip or a cancel, until MSG_ENDXFER.
        if (!In(6, 7) || settings_.xferMech != TWSX_MEMORY || (state_ == 7 && imageTaken_)) {
            return Fail(TWCC_SEQERROR);
        }
        return data == nullptr ? Fail(TWCC_BADVALUE) : MemoryTransfer(static_cast<TW_IMAGEMEMXFER*>(data));
    case DAT_IMAGEFILEXFER:
        if (state_ != 6 || settings_.xferMech != TWSX_FILE) {
            return Fail(TWCC_SEQERROR);
        }
        // No data is needed: name and format were fixed through DAT_SETUPFILEXFER or the
        // capabilities.
        return FileTransfer();
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 DataSource::Open(TW_IDENTITY* origin, TW_IDENTITY* self) {
    if (state_ != 3) {
        // One application at a time.
        return Fail(state_ > 3 ? TWCC_MAXCONNECTIONS : TWCC_SEQERROR);
    }
    if (self == nullptr || origin == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    // Held locally until the notifier exists, so a failed opening unloads the library again and
    // leaves state 3 untouched.
    auto library = std::make_unique<ScannerLibrary>();
    if (!library->Load(LibraryPathBesideModule())) {
        return Fail(TWCC_OPERATIONERROR);
    }
    notifier_ = CreateNotifier(this);
    if (notifier_ == nullptr) {
        return Fail(TWCC_LOWMEMORY);
    }
    // The window starts with DefWindowProcW and switches over only now, when its user data already
    // points to this source.
    SetWindowLongPtrW(notifier_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DataSource::NotifierProc));
    library_ = std::move(library);
    // The session works through the library's function table, so library_ must outlive scan_.
    scan_ = std::make_unique<ScanSession>(library_->Api());
    // Both identities are copied because Notify passes their addresses to the manager long after
    // this call has returned.
    self_ = *self;
    app_ = *origin;
    // A 2.x manager hands over its entry; without it MSG_XFERREADY goes out
    // through DAT_EVENT, as 1.x applications expect.
    route_ = haveEntry_ ? Route::Callback : Route::Event;
    // Each opening starts from the defaults; nothing carries over from an earlier session.
    settings_ = Settings{};
    condition_ = TWCC_SUCCESS;
    state_ = 4;
    return TWRC_SUCCESS;
}

// The order matters: the scan stops first, then the windows go, then scan_ before the library it
// calls into. Repeated calls do no harm, since each step tolerates an empty member.
void DataSource::Close() {
    StopScan();
    progress_.reset();
    dialog_.reset();
    scan_.reset();
    library_.reset();
    if (notifier_ != nullptr) {
        DestroyWindow(notifier_);
        notifier_ = nullptr;
    }
    // The entry point counts for one session. Without a new DAT_ENTRYPOINT the next opening falls
    // back to the event route.
    haveEntry_ = false;
    pendingEvent_ = MSG_NULL;
    pending_ = 0;
    state_ = 3;
}

// Collects what the capabilities need beyond the settings: the formats that can be written and,
// when asked, whether the scanner answers. With probe false and no scan running, deviceOnline
// stays false without the device being asked.
CapContext DataSource::Context(bool probe) {
    CapContext context;
    context.fileFormats = {TWFF_BMP};
    if (ImageFormatAvailable(ImageFormat::Tiff)) {
        context.fileFormats.push_back(TWFF_TIFF);
    }
    if (ImageFormatAvailable(ImageFormat::Png)) {
        context.fileFormats.push_back(TWFF_PNG);
    }
    // A running scan proves the scanner is there, and the key query stays out of its way.
    if (scan_ && scan_->Running()) {
        context.deviceOnline = true;
    } else if (probe && library_) {
        std::uint8_t key = 0;
        // 0xFF: another program holds the scanner, which is there all the same.
        context.deviceOnline = library_->Api().GetKeyStatus(&key) == 1 || key == 0xFF;
    }
    return context;
}

// Uses the manager's memory functions when it supplied them and the Global functions otherwise.
// Allocate, Lock and Unlock must choose the same way, because a handle from one family cannot be
// used with the other.
TW_HANDLE DataSource::Allocate(std::size_t bytes) {
    if (haveEntry_ && entry_.DSM_MemAllocate != nullptr) {
        return entry_.DSM_MemAllocate(static_cast<TW_UINT32>(bytes));
    }
    return GlobalAlloc(GHND, bytes);
}

void* DataSource::Lock(TW_HANDLE handle) {
    if (haveEntry_ && entry_.DSM_MemLock != nullptr) {
        return entry_.DSM_MemLock(handle);
    }
    return GlobalLock(handle);
}

void DataSource::Unlock(TW_HANDLE handle) {
    if (haveEntry_ && entry_.DSM_MemUnlock != nullptr) {
        entry_.DSM_MemUnlock(handle);
        return;
    }
    GlobalUnlock(handle);
}

// Builds the container in a local buffer with TWAIN's packed two-byte layout, then copies it into
// a handle. The item type sits at offset 0. An enumeration has its count at 2, the current index
// at 6, the default index at 10 and its items from 14; an array has its count at 2 and items from
// 6; a single value sits at 2. Two UINT16 choices thus take 14 + 2 * 2 = 18 bytes.
TW_UINT16 DataSource::Answer(TW_CAPABILITY* cap, const CapView& view, TW_UINT16 msg) {
    const std::size_t size = ItemSize(view.itemType);
    // MSG_GET shows the full list of choices, while MSG_GETCURRENT and MSG_GETDEFAULT shrink an
    // enumeration to a single value. An array has no current item, so it goes out whole for all
    // three.
    const bool whole = msg == MSG_GET || view.container == Container::Array;
    std::vector<std::uint8_t> bytes;
    auto put32 = [&bytes](std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); };
    auto putItem = [&bytes, size](std::size_t at, std::uint32_t value) {
        // Copies the low bytes of the value, which come first on little-endian Windows; a 2-byte
        // item loses just the upper half.
        std::memcpy(bytes.data() + at, &value, size);
    };
    TW_UINT16 container = TWON_ONEVALUE;
    if (whole && view.container == Container::Enumeration) {
        container = TWON_ENUMERATION;
        bytes.assign(14 + view.items.size() * size, 0);
        put32(2, static_cast<std::uint32_t>(view.items.size()));
        // Enumerations carry positions, not values. A value missing from the list is reported as
        // position 0.
        const auto index = [&view](std::uint32_t value) {
            const auto it = std::find(view.items.begin(), view.items.end(), value);
            return static_cast<std::uint32_t>(it == view.items.end() ? 0 : it - view.items.begin());
        };
        put32(6, index(view.current));
        put32(10, index(view.byDefault));
        for (std::size_t i = 0; i < view.items.size(); ++i) {
            putItem(14 + i * size, view.items[i]);
        }
    } else if (view.container == Container::Array) {
        container = TWON_ARRAY;
        bytes.assign(6 + view.items.size() * size, 0);
        put32(2, static_cast<std::uint32_t>(view.items.size()));
        for (std::size_t i = 0; i < view.items.size(); ++i) {
            putItem(6 + i * size, view.items[i]);
        }
    } else {
        // A ONEVALUE reserves four bytes for its item even when the type needs two; the rest stays
        // zero.
        bytes.assign(6, 0);
        putItem(2, msg == MSG_GETDEFAULT ? view.byDefault : view.current);
    }
    std::memcpy(bytes.data(), &view.itemType, 2);
    TW_HANDLE handle = Allocate(bytes.size());
    void* memory = handle != nullptr ? Lock(handle) : nullptr;
    if (memory == nullptr) {
        return Fail(TWCC_LOWMEMORY);
    }
    std::memcpy(memory, bytes.data(), bytes.size());
    Unlock(handle);
    // Written only on success, so a failure leaves the caller's structure alone. The application
    // frees the container.
    cap->ConType = container;
    cap->hContainer = handle;
    return TWRC_SUCCESS;
}

// Changes are allowed in state 4 alone, before a scan can depend on the settings; queries are
// allowed in states 4 to 7.
TW_UINT16 DataSource::Capability(TW_UINT16 msg, TW_CAPABILITY* cap) {
    const bool changes = msg == MSG_SET || msg == MSG_RESET || msg == MSG_RESETALL;
    if (changes ? state_ != 4 : !In(4, 7)) {
        return Fail(TWCC_SEQERROR);
    }
    // Concerns no single capability, so it is handled before cap->Cap is read or a view is built.
    if (msg == MSG_RESETALL) {
        for (const std::uint16_t id : SupportedCaps()) {
            ResetCap(id, settings_);
        }
        return TWRC_SUCCESS;
    }
    // Only CAP_DEVICEONLINE opens the scanner to ask.
    const CapContext context = Context(cap->Cap == CAP_DEVICEONLINE);
    CapView view;
    if (!DescribeCap(cap->Cap, settings_, context, view)) {
        return Fail(TWCC_CAPUNSUPPORTED);
    }
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: return Answer(cap, view, msg);
    case MSG_QUERYSUPPORT: {
        // The answer is a mask of supported operations, sent as one INT32. Asking Answer for the
        // current value makes it pick support.current.
        CapView support;
        support.itemType = TWTY_INT32;
        support.current = view.settable
                              ? TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET
                              : TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;
        return Answer(cap, support, MSG_GETCURRENT);
    }
    case MSG_RESET:
        if (!view.settable) {
            return Fail(TWCC_CAPBADOPERATION);
        }
        ResetCap(cap->Cap, settings_);
        // The view still holds the value from before the reset, so it is built again for the
        // answer.
        DescribeCap(cap->Cap, settings_, context, view);
        return Answer(cap, view, MSG_GETCURRENT);
    case MSG_SET: {
        if (!view.settable) {
            return Fail(TWCC_CAPBADOPERATION);
        }
        const auto* memory = cap->hContainer != nullptr ? static_cast<const std::uint8_t*>(Lock(cap->hContainer))
                                                        : nullptr;
        if (memory == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        // The new current value: a ONEVALUE's item, or the current item of
        // an enumeration.
        TW_UINT16 itemType = 0;
        std::memcpy(&itemType, memory, 2);
        std::uint32_t value = 0;
        // Types are compared by size, not by name: INT16 passes where UINT16 or BOOL is expected,
        // but not where FIX32 is.
        bool ok = ItemSize(itemType) != 0 && ItemSize(itemType) == ItemSize(view.itemType);
        if (ok && cap->ConType == TWON_ONEVALUE) {
            // value starts at zero, so a 2-byte item leaves the upper half clear, as the
            // comparison in SetCap needs.
            std::memcpy(&value, memory + 2, ItemSize(itemType));
        } else if (ok && cap->ConType == TWON_ENUMERATION) {
            std::uint32_t count = 0, current = 0;
            std::memcpy(&count, memory + 2, 4);
            std::memcpy(&current, memory + 6, 4);
            ok = current < count;
            if (ok) {
                // The index counts items after the 14-byte head: index 1 of UINT16 items lies at
                // 14 + 1 * 2 = 16.
                std::memcpy(&value, memory + 14 + current * ItemSize(itemType), ItemSize(itemType));
            }
        } else {
            ok = false;
        }
        // Released before the result is examined, so both outcomes unlock. The container still
        // belongs to the application.
        Unlock(cap->hContainer);
        if (!ok) {
            return Fail(TWCC_BADVALUE);
        }
        TW_UINT16 condition = TWCC_SUCCESS;
        const TW_UINT16 result = SetCap(cap->Cap, value, settings_, context, &condition);
        return result == TWRC_FAILURE ? Fail(condition) : result;
    }
    default: return Fail(TWCC_CAPBADOPERATION);
    }
}

// Enabling leads from state 4 to 5 and disabling from 5 to 4. A source with images still pending
// has to finish or reset them first.
TW_UINT16 DataSource::UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
    if (msg == MSG_DISABLEDS) {
        if (state_ != 5) {
            return Fail(TWCC_SEQERROR);
        }
        dialog_.reset();
        // A wake message may still be in the queue; with the slot empty it reports MSG_NULL. A
        // late announce message is ignored by Announce because the state is no longer 5.
        pendingEvent_ = MSG_NULL;
        state_ = 4;
        return TWRC_SUCCESS;
    }
    if (msg != MSG_ENABLEDS && msg != MSG_ENABLEDSUIONLY) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (state_ != 4) {
        return Fail(TWCC_SEQERROR);
    }
    if (ui == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    // Kept for the progress window as well, which EnsureScan creates later.
    parent_ = static_cast<HWND>(ui->hParent);
    pendingEvent_ = MSG_NULL;
    if (msg == MSG_ENABLEDS && !ui->ShowUI) {
        state_ = 5;
        // MSG_XFERREADY goes out after this call has returned.
        PostMessageW(notifier_, kAnnounceMessage, 0, 0);
        return TWRC_SUCCESS;
    }
    const bool settingsOnly = msg == MSG_ENABLEDSUIONLY;
    // The first callback ends a settings-only session with MSG_CLOSEDSOK, or asks for the scan if
    // the source is still enabled. The second asks the application to disable the source. Both
    // capture this, so the dialog must not outlive the source; Close sees to that.
    dialog_ = std::make_unique<SettingsDialog>(
        settings_,
        [this, settingsOnly] {
            if (settingsOnly) {
                Notify(MSG_CLOSEDSOK);
            } else if (state_ == 5) {
                PostMessageW(notifier_, kAnnounceMessage, 0, 0);
            }
        },
        [this] { Notify(MSG_CLOSEDSREQ); });
    if (!dialog_->Create(parent_)) {
        dialog_.reset();
        return Fail(TWCC_OPERATIONERROR);
    }
    // Set once the dialog exists; if creating it fails, the source stays in state 4 and can be
    // enabled again.
    state_ = 5;
    return TWRC_SUCCESS;
}

// Handles messages the application dispatches itself. A message passed through DAT_EVENT first is
// handled in Event, whose TWRC_DSEVENT tells the application not to dispatch it as well. The wake
// message needs no work here.
LRESULT CALLBACK DataSource::NotifierProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* source = reinterpret_cast<DataSource*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (source != nullptr && message == kAnnounceMessage) {
        source->Announce();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Sends a message to the application along the route chosen at opening. The callback route calls
// the manager at once, and the application may call back into the source before this returns, so
// state must be up to date first. The event route holds one message: a later one replaces an
// earlier one not yet collected.
void DataSource::Notify(TW_UINT16 message) {
    if (route_ == Route::Callback) {
        entry_.DSM_Entry(&self_, &app_, DG_CONTROL, DAT_NULL, message, nullptr);
        return;
    }
    pendingEvent_ = message;
    PostMessageW(notifier_, kWakeMessage, 0, 0);
}

void DataSource::Announce() {
    // The message was posted, so the source may have been disabled meanwhile, or the scan already
    // announced; then there is nothing to do.
    if (state_ != 5) {
        return;
    }
    // An application that takes any number (-1) gets one image per enabling; a count of 3 gives
    // three.
    pending_ = static_cast<TW_UINT16>(settings_.xferCount == -1 ? 1 : settings_.xferCount);
    state_ = 6;
    imageTaken_ = false;
    // The scan starts now; a failure to start shows at the transfer.
    EnsureScan();
    Notify(MSG_XFERREADY);
}

// The application passes its queue messages through here before dispatching them. TWRC_NOTDSEVENT
// leaves the message to the application, with TWMessage set to MSG_NULL.
TW_UINT16 DataSource::Event(TW_EVENT* event) {
    if (event == nullptr || event->pEvent == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    event->TWMessage = MSG_NULL;
    MSG* msg = static_cast<MSG*>(event->pEvent);
    if (msg->hwnd == notifier_ && notifier_ != nullptr) {
        if (msg->message == kAnnounceMessage) {
            // On the event route this fills pendingEvent_ and posts a wake message. The lines
            // below hand MSG_XFERREADY over at once, and the wake message later finds the slot
            // empty and brings MSG_NULL.
            Announce();
        }
        if (msg->message == kAnnounceMessage || msg->message == kWakeMessage) {
            event->TWMessage = pendingEvent_;
            pendingEvent_ = MSG_NULL;
            return TWRC_DSEVENT;
        }
    }
    if (dialog_ && dialog_->Handle(msg)) {
        return TWRC_DSEVENT;
    }
    // IsDialogMessageW gives the progress window its keyboard handling, since the loop belongs to
    // the application.
    if (progress_ && progress_->Window() != nullptr && IsDialogMessageW(progress_->Window(), msg)) {
        return TWRC_DSEVENT;
    }
    return TWRC_NOTDSEVENT;
}

TW_UINT16 DataSource::PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
    if (pending == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    switch (msg) {
    case MSG_GET:
        if (!In(4, 7)) {
            return Fail(TWCC_SEQERROR);
        }
        // Before state 6 no image has been announced, so the count is zero whatever is left in
        // pending_.
        pending->Count = state_ >= 6 ? pending_ : 0;
        pending->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_ENDXFER:
        if (!In(6, 7)) {
            return Fail(TWCC_SEQERROR);
        }
        // An image not yet transferred whole is discarded.
        EndImage();
        // With 2 pending this leaves 1 and returns to state 6, where the next transfer starts
        // another scan through EnsureScan. With 1 pending it leaves 0 and returns to state 5.
        if (pending_ != 0xFFFF && pending_ > 0) {
            --pending_;
        }
        pending->Count = pending_;
        pending->EOJ = 0;
        state_ = pending_ == 0 ? 5 : 6;
        return TWRC_SUCCESS;
    // Drops the images still announced. In state 7 the current image has to be ended with
    // MSG_ENDXFER first.
    case MSG_RESET:
        if (state_ != 6) {
            return Fail(TWCC_SEQERROR);
        }
        EndImage();
        pending_ = 0;
        pending->Count = 0;
        pending->EOJ = 0;
        state_ = 5;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 DataSource::SetupFile(TW_UINT16 msg, TW_SETUPFILEXFER* setup) {
    if (!In(4, 6)) {
        return Fail(TWCC_SEQERROR);
    }
    if (setup == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    const Settings defaults;
    switch (msg) {
    case MSG_GET:
    case MSG_GETDEFAULT: {
        const Settings& from = msg == MSG_GET ? settings_ : defaults;
        CopyString(setup->FileName, sizeof setup->FileName, from.fileName);
        setup->Format = from.fileFormat;
        setup->VRefNum = 0;
        return TWRC_SUCCESS;
    }
    case MSG_SET: {
        // Formats do not depend on the scanner, so the device is not probed.
        const std::vector<std::uint16_t> formats = Context(false).fileFormats;
        // The name comes in a fixed array and may lack a terminator; a length equal to the array
        // size means none was found, and the name is refused.
        const std::size_t length = strnlen(setup->FileName, sizeof setup->FileName);
        if (std::find(formats.begin(), formats.end(), setup->Format) == formats.end() || length == 0 ||
            length == sizeof setup->FileName) {
            return Fail(TWCC_BADVALUE);
        }
        settings_.fileName.assign(setup->FileName, length);
        settings_.fileFormat = setup->Format;
        return TWRC_SUCCESS;
    }
    case MSG_RESET:
        settings_.fileName = defaults.fileName;
        settings_.fileFormat = defaults.fileFormat;
        // The restored defaults also go back to the caller, so no separate MSG_GET is needed.
        CopyString(setup->FileName, sizeof setup->FileName, settings_.fileName);
        setup->Format = settings_.fileFormat;
        setup->VRefNum = 0;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

// Frames arrive and leave in the application's current units but are kept in millimetres. Setting
// and resetting need state 4; queries are allowed in states 4 to 6.
TW_UINT16 DataSource::Layout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
    const bool changes = msg == MSG_SET || msg == MSG_RESET;
    if (changes ? state_ != 4 : !In(4, 6)) {
        return Fail(TWCC_SEQERROR);
    }
    if (layout == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    TW_UINT16 result = TWRC_SUCCESS;
    if (msg == MSG_SET) {
        const double widthMm = UsableWidthPixels(settings_.resolution) * kMmPerInch / settings_.resolution;
        FrameMm frame{UnitsToMm(FromFix32(layout->Frame.Left), settings_),
                      UnitsToMm(FromFix32(layout->Frame.Top), settings_),
                      UnitsToMm(FromFix32(layout->Frame.Right), settings_),
                      UnitsToMm(FromFix32(layout->Frame.Bottom), settings_)};
        // Cut to the area the scanner can read at this resolution. With a usable width of 215.9
        // mm, a right edge at 220 becomes 215.9, and the call returns TWRC_CHECKSTATUS to tell the
        // application that its frame was altered.
        FrameMm clipped{std::max(frame.left, 0.0), std::max(frame.top, 0.0), std::min(frame.right, widthMm),
                        std::min(frame.bottom, kA4LengthMm)};
        // The new frame is tried on a copy, so a frame that yields no valid scan request leaves
        // the settings unchanged.
        Settings trial = settings_;
        trial.frame = clipped;
        ScanRequest request;
        ImageFacts facts;
        if (clipped.left >= clipped.right || clipped.top >= clipped.bottom || !RequestFor(trial, request, facts)) {
            return Fail(TWCC_BADVALUE);
        }
        if (clipped.left != frame.left || clipped.top != frame.top || clipped.right != frame.right ||
            clipped.bottom != frame.bottom) {
            result = TWRC_CHECKSTATUS;
        }
        settings_.frame = clipped;
        // A free frame no longer corresponds to a named paper size.
        settings_.supportedSize = TWSS_NONE;
    } else if (msg == MSG_RESET) {
        settings_.frame = Settings::DefaultFrame();
        settings_.supportedSize = TWSS_NONE;
    }
    // The frame in force goes back after changes too, which shows the application what clipping
    // did to its request.
    const FrameMm& frame = msg == MSG_GETDEFAULT ? Settings::DefaultFrame() : settings_.frame;
    layout->Frame.Left = ToFix32(MmToUnits(frame.left, settings_));
    layout->Frame.Top = ToFix32(MmToUnits(frame.top, settings_));
    layout->Frame.Right = ToFix32(MmToUnits(frame.right, settings_));
    layout->Frame.Bottom = ToFix32(MmToUnits(frame.bottom, settings_));
    layout->DocumentNumber = 1;
    layout->PageNumber = 1;
    layout->FrameNumber = 1;
    return result;
}

// Describes the scan that was started, from facts_, and not what the settings would give now.
TW_UINT16 DataSource::ImageInfo(TW_IMAGEINFO* info) {
    *info = TW_IMAGEINFO{};
    const double resolution = settings_.units == TWUN_CENTIMETERS ? facts_.resolution / 2.54 : facts_.resolution;
    info->XResolution = ToFix32(resolution);
    info->YResolution = ToFix32(resolution);
    info->ImageWidth = facts_.width;
    info->ImageLength = facts_.lines;
    info->SamplesPerPixel = static_cast<TW_INT16>(facts_.channels);
    // One entry per channel, the others staying zero: 16-bit colour has three entries of 16 and 48
    // bits per pixel.
    for (int i = 0; i < facts_.channels; ++i) {
        info->BitsPerSample[i] = static_cast<TW_INT16>(facts_.depth);
    }
    info->BitsPerPixel = static_cast<TW_INT16>(facts_.depth * facts_.channels);
    info->Planar = 0;
    info->PixelType = static_cast<TW_INT16>(facts_.channels == 3 ? TWPT_RGB : TWPT_GRAY);
    info->Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

// Progress callback handed to the scan session. It returns false once the user has cancelled;
// without a progress window there is nothing to cancel with, so it returns true.
bool DataSource::Observe(std::int32_t delivered, std::int32_t lines) {
    if (!progress_) {
        return true;
    }
    progress_->Update(delivered, lines);
    return !progress_->Cancelled();
}

// Safe to call repeatedly: a running scan is kept. Announce uses it to start early, and the
// transfers use it to start a scan when none is running, as after a failed start or for the next
// image. It also fills request_ and facts_, on which the buffer sizes and image information rest.
ScanResult DataSource::EnsureScan() {
    if (scan_->Running()) {
        return ScanResult::Ok;
    }
    imageTaken_ = false;
    if (!RequestFor(settings_, request_, facts_)) {
        return ScanResult::Refused;
    }
    if (settings_.indicators) {
        // Created before the scan starts, so that Observe has a window for the first lines.
        progress_ = std::make_unique<ProgressWindow>();
        // Without a display the window is message-only; a scan goes on without it.
        if (!progress_->Create(parent_)) {
            progress_.reset();
        }
    }
    const ScanResult result =
        scan_->Start(request_, [this](std::int32_t delivered, std::int32_t lines) { return Observe(delivered, lines); });
    if (result != ScanResult::Ok) {
        progress_.reset();
    }
    return result;
}

// A cancel counts as a transfer that took place: state 7 makes the application end it with
// MSG_ENDXFER, and imageTaken_ refuses further strips. Other failures leave the state alone, so in
// state 6 the transfer can be tried again.
TW_UINT16 DataSource::ScanFailure(ScanResult result) {
    progress_.reset();
    if (result == ScanResult::Cancelled) {
        imageTaken_ = true;
        state_ = 7;
        return TWRC_CANCEL;
    }
    return Fail(TWCC_OPERATIONERROR);
}

// Leaves state_ to the caller, because the right next state depends on why the scan ends.
void DataSource::StopScan() {
    if (scan_) {
        scan_->Abort();
    }
    progress_.reset();
}

void DataSource::EndImage() {
    StopScan();
    imageTaken_ = true;
    rows_.clear();
    // clear alone would keep the memory; shrinking asks for its release between images.
    rows_.shrink_to_fit();
}

// Delivers the page as one DIB in memory. The handle is set on full success alone and is null
// otherwise, so the application has nothing to free after a failure.
TW_UINT16 DataSource::NativeTransfer(TW_HANDLE* handle) {
    *handle = nullptr;
    if (const ScanResult started = EnsureScan(); started != ScanResult::Ok) {
        return ScanFailure(started);
    }
    // DIB rows are padded to a multiple of 4 bytes, so stride and library row size can differ:
    // 2550 RGB pixels of 8 bits take 7650 bytes, but 7652 in the DIB.
    const std::size_t stride = DibStride(facts_);
    const std::size_t header = DibHeaderBytes(facts_);
    const std::size_t bytes = header + stride * static_cast<std::size_t>(facts_.lines);
    // The application frees the DIB with GlobalFree.
    HGLOBAL dib = GlobalAlloc(GHND, bytes);
    auto* memory = dib != nullptr ? static_cast<std::uint8_t*>(GlobalLock(dib)) : nullptr;
    if (memory == nullptr) {
        if (dib != nullptr) {
            GlobalFree(dib);
        }
        StopScan();
        return Fail(TWCC_LOWMEMORY);
    }
    WriteDibHeader(memory, facts_);
    const std::size_t rowBytes = LibraryRowBytes(facts_);
    rows_.resize(rowBytes * kLinesPerRead);
    ScanResult result = ScanResult::Ok;
    // y advances in the inner loop, so it counts copied lines. A page of 3300 lines takes 51 reads
    // of 64 and a last one of 36.
    for (std::int32_t y = 0; y < facts_.lines && result == ScanResult::Ok;) {
        const std::int32_t count = std::min(kLinesPerRead, facts_.lines - y);
        result = scan_->Read(rows_.data(), count);
        for (std::int32_t i = 0; i < count && result == ScanResult::Ok; ++i, ++y) {
            // Bottom-up: the first line goes last.
            RowToDib(rows_.data() + static_cast<std::size_t>(i) * rowBytes,
                     memory + header + stride * static_cast<std::size_t>(facts_.lines - 1 - y), facts_);
        }
    }
    if (result == ScanResult::Ok) {
        // Ending the scan can fail as well, and then the DIB is discarded like after a failed
        // read.
        result = scan_->Finish();
    }
    // Unlocked on both paths, before the block is freed or handed over.
    GlobalUnlock(dib);
    if (result != ScanResult::Ok) {
        GlobalFree(dib);
        return ScanFailure(result);
    }
    progress_.reset();
    imageTaken_ = true;
    *handle = dib;
    state_ = 7;
    return TWRC_XFERDONE;
}

// Delivers one strip per call into the application's buffer. The lines the session has delivered
// so far serve as the position, so no separate counter has to be kept in step.
TW_UINT16 DataSource::MemoryTransfer(TW_IMAGEMEMXFER* transfer) {
    if (state_ == 6) {
        if (const ScanResult started = EnsureScan(); started != ScanResult::Ok) {
            return ScanFailure(started);
        }
    }
    const std::size_t rowBytes = LibraryRowBytes(facts_);
    const TW_MEMORY memory = transfer->Memory;
    // The buffer must hold at least one full row. A smaller one is refused without stopping the
    // scan, so the application can come back with a larger buffer.
    if (memory.TheMem == nullptr || memory.Length < rowBytes) {
        return Fail(TWCC_BADVALUE);
    }
    // The flag tells whether TheMem is a handle to be locked or already a pointer.
    const bool handle = (memory.Flags & TWMF_HANDLE) != 0;
    auto* out = static_cast<std::uint8_t*>(handle ? Lock(memory.TheMem) : memory.TheMem);
    if (out == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    const std::int32_t first = scan_->Delivered();
    // Whole rows only, and no more than remain. With 7650-byte rows, 65536 bytes hold 8; on a page
    // of 3300 lines, 412 such strips make 3296 and the last one carries 4.
    const auto count = static_cast<std::int32_t>(
        std::min<std::size_t>(memory.Length / rowBytes, static_cast<std::size_t>(facts_.lines - first)));
    ScanResult result = scan_->Read(out, count);
    const bool last = result == ScanResult::Ok && first + count == facts_.lines;
    if (last) {
        // Finishing comes before success is reported, so an error at the end of the page still
        // fails the last strip.
        result = scan_->Finish();
    }
    // Unlocked before the result is checked, so a failed read does not leave the application's
    // block locked.
    if (handle) {
        Unlock(memory.TheMem);
    }
    if (result != ScanResult::Ok) {
        return ScanFailure(result);
    }
    transfer->Compression = TWCP_NONE;
    transfer->BytesPerRow = static_cast<TW_UINT32>(rowBytes);
    transfer->Columns = static_cast<TW_UINT32>(facts_.width);
    transfer->Rows = static_cast<TW_UINT32>(count);
    transfer->XOffset = 0;
    transfer->YOffset = static_cast<TW_UINT32>(first);
    transfer->BytesWritten = static_cast<TW_UINT32>(rowBytes * static_cast<std::size_t>(count));
    // State 7 from the first strip on. TWRC_SUCCESS asks the application to call again,
    // TWRC_XFERDONE marks the last strip.
    state_ = 7;
    if (last) {
        progress_.reset();
        imageTaken_ = true;
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

// Writes the page straight to the chosen file. The file is opened after the scan has started, so a
// scanner that cannot start does not cost the user an existing file of that name.
TW_UINT16 DataSource::FileTransfer() {
    if (const ScanResult started = EnsureScan(); started != ScanResult::Ok) {
        return ScanFailure(started);
    }
    std::FILE* file = std::fopen(settings_.fileName.c_str(), "wb");
    if (file == nullptr) {
        StopScan();
        return Fail(errno == EACCES ? TWCC_DENIED : TWCC_FILEWRITEERROR);
    }
    std::unique_ptr<ImageWriter> writer;
    std::unique_ptr<BmpFile> bmp;
    bool ok = true;
    if (settings_.fileFormat == TWFF_BMP) {
        bmp = std::make_unique<BmpFile>(file);
        ok = bmp->Begin(facts_);
    } else {
        // Formats other than BMP and PNG mean TIFF here; SetupFile and SetCap accept just the
        // formats that Context lists. A null writer counts as a write error.
        writer = CreateImageWriter(settings_.fileFormat == TWFF_PNG ? ImageFormat::Png : ImageFormat::Tiff, file);
        ImageLayout layout;
        layout.width = static_cast<std::uint32_t>(facts_.width);
        layout.height = static_cast<std::uint32_t>(facts_.lines);
        layout.channels = facts_.channels;
        layout.depth = facts_.depth;
        layout.dpi = facts_.resolution;
        ok = writer != nullptr && writer->Begin(layout);
    }
    const std::size_t rowBytes = LibraryRowBytes(facts_);
    rows_.resize(rowBytes * kLinesPerRead);
    ScanResult result = ScanResult::Ok;
    // Two outcomes are tracked apart: result for the scanner and ok for the file. Either one ends
    // the loop.
    for (std::int32_t y = 0; ok && y < facts_.lines && result == ScanResult::Ok;) {
        const std::int32_t count = std::min(kLinesPerRead, facts_.lines - y);
        result = scan_->Read(rows_.data(), count);
        if (result == ScanResult::Ok) {
            ok = bmp ? bmp->WriteRows(rows_.data(), count)
                     : writer->WriteRows(rows_.data(), static_cast<std::uint32_t>(count));
        }
        y += count;
    }
    if (ok && result == ScanResult::Ok) {
        result = scan_->Finish();
        // Only the TIFF and PNG writers have a closing step; it is skipped when the scan could not
        // be finished.
        ok = writer == nullptr || writer->Finish();
    }
    // The writer was given the open file, so it is destroyed before the file is closed.
    writer.reset();
    // fclose stands first so that it runs even after an earlier error. It flushes buffered data,
    // so a full disk may show up only here.
    ok = std::fclose(file) == 0 && ok;
    if (result != ScanResult::Ok || !ok) {
        // A partial file is removed. If scanner and file both failed, the scanner's result is
        // reported, which keeps a cancel a cancel.
        std::remove(settings_.fileName.c_str());
        if (result != ScanResult::Ok) {
            return ScanFailure(result);
        }
        // The file failed, not the scanner, so the scan may still be running and has to be stopped
        // here. The state stays 6.
        StopScan();
        return Fail(TWCC_FILEWRITEERROR);
    }
    progress_.reset();
    imageTaken_ = true;
    state_ = 7;
    return TWRC_XFERDONE;
}
