// The simulated scanner: an independent model of the controller, its motor,
// lamp, sensor and analogue front end, and of what lies under the glass. It
// speaks the controller's USB protocol and is reached through the transport
// as the "sim" backend; tests also reach it directly through this header.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// --- Geometry under the glass (carriage axis in full steps, 600 per inch) ---
constexpr std::int64_t kSimSubsteps = 16;           // position unit: 1/16 full step
constexpr double kSimStepsPerInch = 600.0;
constexpr double kSimTravelSteps = 10200.0;         // mechanical end of travel (17 in)
constexpr double kSimPageTopSteps = 415.625;        // top edge of the page
constexpr double kSimPageLeftInch = 0.85;           // left edge of the page on the sensor
constexpr double kSimSensorInch = 12.96;            // sensor length, three segments
constexpr int kSimFastPolls = 2;                    // fast timing: status reads that see a run busy

// --- What lies under the glass ---
struct SimPage {
    std::int32_t width = 0;   // pixels
    std::int32_t height = 0;  // rows
    double dpi = 300.0;
    // Reflectance 0..65535, three samples per pixel, row after row. Empty on
    // a page drawn on demand.
    std::vector<std::uint16_t> rgb;
    // A page drawn on demand (the built-in page): writes the pixels [first,
    // end) of a row, three samples each, to out.
    std::function<void(std::int32_t row, std::int32_t first, std::int32_t end, std::uint16_t* out)>
        draw;
    // The 3 * width samples of a row: in rgb, or drawn into scratch.
    const std::uint16_t* Row(std::int32_t row, std::vector<std::uint16_t>& scratch) const {
        if (!draw) {
            return rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width) * 3;
        }
        scratch.resize(static_cast<std::size_t>(width) * 3);
        draw(row, 0, width, scratch.data());
        return scratch.data();
    }
    std::uint16_t At(std::int32_t row, std::int32_t col, int channel) const {
        if (draw) {
            std::array<std::uint16_t, 3> pixel{};
            draw(row, col, col + 1, pixel.data());
            return pixel[static_cast<std::size_t>(channel)];
        }
        return rgb[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(col)) * 3 + static_cast<std::size_t>(channel)];
    }
};

// The built-in A4 test page at 300 dpi, drawn row by row on demand (made
// once per process).
std::shared_ptr<const SimPage> Sim_TestPage();
// The same page drawn whole into rgb, pixel by pixel: the reference that the
// row-by-row drawing must match.
std::shared_ptr<SimPage> Sim_DrawTestPageRaster();
// Lets go of the built-in page (the library's unload); the next use draws it again.
void Sim_ReleaseTestPage();
// Frees the gamma lookups the simulated scanners of the process share.
void Sim_ReleaseGammaLookups();
// A page from a P5 or P6 file (8 or 16 bits per sample); nullptr when unreadable.
std::shared_ptr<SimPage> Sim_LoadPnm(const std::string& path, double dpi);
// The page a selector names: "" the test page, ":PATH" or ":PATH@DPI" a file.
std::shared_ptr<const SimPage> Sim_PageForSelector(const std::string& selector);
// Page-row code of the built-in page: the row number in 12 bits, read from the
// code cells of a line (true = dark cell), most significant bit first.
constexpr int kSimCodeFirstColumn = 8;    // page column of the start cell
constexpr int kSimCodeCellWidth = 4;      // page columns per cell
constexpr int kSimCodeBits = 12;

// --- Protocol violations: what a real controller would not accept ---
struct SimViolations {
    int writeBatch = 0;         // register write batch of odd length, empty or over 64 bytes
    int slopeLength = 0;        // slope length not a multiple of 4, zero or above 8192
    int startWhileRunning = 0;  // start command while the motor runs
    int endOfTravel = 0;        // run into the end of travel (or past home without the home stop)
    int readWithoutData = 0;    // image read with no data to hand out
    int malformed = 0;          // other malformed requests (bad index, header mismatch, bad address)
    int Total() const {
        return writeBatch + slopeLength + startWhileRunning + endOfTravel + readWithoutData +
               malformed;
    }
};

// --- Faults the host's USB stack would see ---
// Which transfers a fault counts: one kind, both directions of control or
// bulk transfers, or every transfer (events included).
enum class SimFaultKind { ControlIn, ControlOut, Control, BulkIn, BulkOut, Bulk, Event, Any };
enum class SimFaultMode {
    Fail,    // the transfer fails and does not happen
    Stall,   // it times out (reported at once) and does not happen
    Short,   // it moves about half the bytes
    Unplug,  // the device is gone from this transfer until the host closes it
};
struct SimFault {
    SimFaultKind kind = SimFaultKind::Any;
    std::uint64_t n = 0;  // 1-based count of transfers of the kind
    SimFaultMode mode = SimFaultMode::Fail;
};
// Parses "KIND:N:MODE", several separated by commas (the syntax of
// TRQSCAN_SIM_FAULT). False, leaving `faults` alone, when any part is malformed.
bool Sim_ParseFaults(const std::string& text, std::vector<SimFault>& faults);

// Transfers the device has seen, per kind.
struct SimTransferCounts {
    std::uint64_t controlIn = 0;
    std::uint64_t controlOut = 0;
    std::uint64_t bulkIn = 0;
    std::uint64_t bulkOut = 0;
    std::uint64_t event = 0;
    std::uint64_t Total() const { return controlIn + controlOut + bulkIn + bulkOut + event; }
};

// How a transfer ended, as the host's USB stack reports it.
enum class SimStatus { Ok, Failed, Timeout, Gone };
struct SimTransfer {
    SimStatus status = SimStatus::Failed;
    std::int32_t moved = 0;  // bytes moved
};

struct SimOptions {
    bool realTiming = false;      // pace runs, lines and transfers like the hardware
    std::uint64_t seed = 0x5EED;  // noise generator seed
    double startSteps = 0.0;      // carriage position of a fresh device
    bool flatSensor = false;      // tests: no response non-uniformity, dark spread or noise
    bool wholeLines = false;      // tests: every scan planned and every line computed afresh, reusing nothing
    std::vector<SimFault> faults;  // injected into the transfers (see SimDevice::SetFaults)
    std::string buttonFile;        // a file that, once it exists, is a button press (see WaitEvent)
};

// Options from TRQSCAN_SIM_TIMING, TRQSCAN_SIM_SEED, TRQSCAN_SIM_START,
// TRQSCAN_SIM_FAULT (ignored whole when malformed) and TRQSCAN_SIM_BUTTON.
SimOptions Sim_OptionsFromEnvironment();

// One programmed scan as the device understood its registers.
struct SimScanGeometry {
    bool colour = true;
    bool sixteenBit = false;
    int greyChannel = 0;          // 1..3 in grey
    std::uint32_t baseDpi = 1200;
    std::uint32_t samplesPerSegment = 0;  // c; N = 3c samples per plane
    std::uint32_t unitsPerSegment = 0;    // sensor units (of `divisor` pixels) per segment,
                                          // the positions of the shading tables
    std::uint32_t divisor = 1;
    double xResolution = 0.0;     // dpi of the samples
    double startInch = 0.0;       // window start on the sensor
    std::uint32_t planes = 3;
    std::uint32_t rawLineBytes = 0;
    std::uint32_t lines = 0;
    double lineTicks = 0.0;       // one line, all its line periods
    double linePeriodTicks = 0.0;
    std::array<double, 3> exposureTicks{};  // lit time of red, green, blue per line
    bool moving = false;
    bool shading = false;
};

class SimDevice {
public:
    SimDevice(std::shared_ptr<const SimPage> page, const SimOptions& options);

    // --- The USB protocol (called by the backend) ---
    int Open(std::uint16_t vendorId, std::uint16_t productId);
    void Close();
    int ControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                  std::uint8_t* buffer);
    int ControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                   const std::uint8_t* data);
    int BulkOut(const std::uint8_t* data, std::int32_t length);
    int BulkIn(std::uint8_t* buffer, std::int32_t length);
    int WaitEvent(std::uint8_t* buffer, std::int32_t size);

    // --- The same, as the host's USB stack sees it (called by the backend) ---
    // Each transfer is counted and may meet an injected fault; while the
    // device is unplugged every transfer and every open reports Gone.
    SimStatus UsbOpen(std::uint16_t vendorId, std::uint16_t productId);
    // Closes; a device unplugged by a fault is plugged back in (and powers up
    // afresh) for the next open.
    void UsbClose();
    SimTransfer UsbControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                             std::uint8_t* buffer);
    SimTransfer UsbControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                              const std::uint8_t* data);
    SimTransfer UsbBulkOut(const std::uint8_t* data, std::int32_t length);
    SimTransfer UsbBulkIn(std::uint8_t* buffer, std::int32_t length);
    SimTransfer UsbWaitEvent(std::uint8_t* buffer, std::int32_t size);

    // --- Fault injection (tests) ---
    // Replaces the fault list and restarts the transfer counts.
    void SetFaults(std::vector<SimFault> faults);
    void ClearFaults();
    void ResetTransferCounts();
    SimTransferCounts TransferCounts() const;
    // Unplugs by hand: gone until Plug(). Plug() powers the device up afresh;
    // the host has to open it again.
    void Unplug();
    void Plug();
    bool Plugged() const;

    // --- Test hooks ---
    void PressButton(std::uint8_t eventCode);
    SimViolations Violations() const;
    void ClearViolations();
    double CarriageSteps() const;  // full steps from home
    void SetCarriageSteps(double steps);
    bool MotorRunning();
    bool LampLit() const;
    std::uint8_t Register(std::uint16_t reg) const;
    std::uint16_t AfeRegister(int reg) const;
    std::uint8_t AuxSetting(int setting) const;
    std::uint16_t GammaEntry(int table, int index) const;
    // Bytes of controller memory at an address (zeros outside the modelled memory).
    std::vector<std::uint8_t> Memory(std::uint32_t address, std::uint32_t length) const;
    // The scan the last start command set up.
    SimScanGeometry LastScan() const;
    // Carriage position (full steps) at which line i of the current scan is taken.
    double LinePosition(std::uint32_t line) const;
    // Image bytes still to be handed out by the current scan.
    std::uint64_t PendingImageBytes();
    void SetPage(std::shared_ptr<const SimPage> page);
    bool IsOpen() const;

private:
    struct Run {
        bool active = false;
        std::int64_t startPosition = 0;  // 1/16 full steps
        std::int64_t endPosition = 0;
        double startUs = 0.0;
        double durationUs = 0.0;
        int pollsLeft = 0;  // fast timing: status reads until it ends
        bool scan = false;  // the run of a moving scan
    };
    struct Slope {
        std::vector<std::uint16_t> entries;
        std::uint32_t microstepsPerStep = 1;
    };
    struct SamplePlan {
        std::int32_t pageColumn;  // -1 when the lid or the strip is seen
        std::uint8_t afeChannel;
        std::uint8_t segment;
        float response;           // response non-uniformity
        float dark;               // dark signal before the front end
        std::uint32_t shadingIndex;  // entry of the shading table: the sensor unit sampled
    };
    // What a line's samples before the noise depend on, beside the scan's
    // fixed plan.
    struct LineInputs {
        std::int32_t row;    // page row seen, -1 for none
        double background;   // reflectance off the page
        std::array<double, 3> light;
        std::array<double, 3> gains;
        std::array<double, 3> offsets;
        bool operator==(const LineInputs&) const = default;
    };
    struct Scan {
        bool active = false;
        SimScanGeometry geometry;
        double firstLineUs = 0.0;    // time the first line starts (real timing)
        std::int64_t firstPosition = 0;  // 1/16 steps at the start of line 0
        double substepsPerLine = 0.0;
        double rampSubsteps = 0.0;  // deceleration distance of the scan slope
        double rampTicks = 0.0;     // and its duration
        std::int32_t direction = 1;
        std::uint32_t linesMade = 0;
        std::uint64_t bytesHanded = 0;
        std::vector<std::uint8_t> pending;  // the line made last
        std::size_t pendingRead = 0;        // its bytes already handed out
        std::vector<SamplePlan> plan;      // per raw sample of a plane
        std::array<std::vector<std::uint32_t>, 3> shadingWords;  // dark, gain per sample
        std::array<std::array<std::uint16_t, 256>, 3> gamma{};
        std::uint32_t gainUnity = 0x4000;
        bool lampOn = false;
        // The counts before noise of every sample of the line made last, and
        // what they were made from: a line that sees the same adds new noise
        // to them instead of computing them again.
        std::vector<double> lineCounts;
        std::optional<LineInputs> lineInputs;
        std::vector<std::uint16_t> rowSeen;      // the page row those lines saw
        std::vector<std::uint32_t> changedColumns;  // page columns whose counts are computed
        std::vector<std::uint32_t> columnStart;     // per page column: its first entry below
        std::vector<std::uint32_t> columnSamples;   // the samples of the plan by page column
        std::vector<std::uint32_t> changed;       // samples whose counts changed
        std::vector<double> columnSignal;        // per page column: the signal of one plane
        // A flat sensor's line made last: without noise, a sample whose
        // counts stayed gives the same bytes.
        std::vector<std::uint8_t> lineBytes;
    };
    // What a scan's plan is made from, to reuse it for the next scan alike.
    struct PlanKey {
        std::uint32_t samplesPerSegment;
        std::uint32_t unitsPerSegment;
        std::uint32_t divisor;
        std::uint32_t baseDpi;
        double xResolution;
        double startInch;
        bool sixteenBit;
        bool operator==(const PlanKey&) const = default;
    };

    double NowUs() const;
    // Counts a transfer of one kind; the fault it meets, if any.
    std::optional<SimFaultMode> CountTransfer(SimFaultKind kind);
    SimTransfer Injected(SimFaultMode mode);
    // Power lost and back: the controller's power-on state; the carriage stays
    // where the power loss stopped it.
    void PowerUp();
    // Image read or memory write of `length` bytes (the header's) of which
    // only `part` reach the other side. -1 when refused, else `part`.
    std::int32_t BulkInPart(std::unique_lock<std::recursive_mutex>& lock, std::uint8_t* buffer,
                            std::int32_t length, std::int32_t part);
    std::int32_t BulkOutPart(const std::uint8_t* data, std::int32_t length, std::int32_t part);
    std::uint32_t Reg(std::uint16_t reg, int bytes) const;
    void WriteRegister(std::uint16_t reg, std::uint8_t value);
    std::uint8_t StatusByte(bool countPoll);
    std::uint32_t AvailableBytes();
    void UpdateRun();
    void Start();
    void StartMove();
    void StartScan();
    Slope ReadSlope(bool feed, bool checkLength);
    double SlopeTicks(const Slope& slope) const;
    double TickUs() const;
    std::uint32_t Prescaler() const;
    std::int64_t ClampTravel(std::int64_t from, std::int64_t to, bool homeStop);
    void PlanScan(Scan& scan);
    void MakeLine(Scan& scan);
    void MakeLineWhole(Scan& scan);
    bool LineCounts(Scan& scan, const LineInputs& inputs);
    void IndexPlanColumns(Scan& scan);
    const std::uint16_t* PageRow(std::int32_t row);
    std::uint32_t LinesReady(const Scan& scan) const;
    void EndScan();
    double NextNoise();

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<const SimPage> page_;
    std::vector<std::uint16_t> pageRowScratch_;  // the row of a drawn page seen last
    std::int32_t pageRowDrawn_ = -1;             // its number, -1 when none
    // Gamma table of each channel as a lookup of every converter value.
    std::array<std::shared_ptr<const std::vector<std::uint16_t>>, 3> gammaLookups_;
    std::optional<PlanKey> planKey_;  // what scan_.plan was made for, with page_
    SimOptions options_;
    std::uint64_t rng_;
    double clockOriginUs_;
    bool open_ = false;
    std::array<std::uint8_t, 512> registers_{};
    std::array<std::uint16_t, 64> afe_{};
    std::array<std::uint8_t, 256> aux_{};
    std::array<std::array<std::uint16_t, 256>, 3> gamma_{};
    std::vector<std::uint8_t> dram_;  // controller memory from 0x10000000
    std::int64_t position_ = 0;       // 1/16 full steps from home
    Run run_;
    Scan scan_;
    SimScanGeometry lastScan_;
    std::deque<std::uint8_t> events_;
    SimViolations violations_;
    // Transfer header of the next bulk transfer.
    bool headerValid_ = false;
    bool headerForWrite_ = false;
    std::uint32_t headerAddress_ = 0;
    std::uint32_t headerLength_ = 0;
    // Fault injection.
    std::vector<SimFault> faults_;
    SimTransferCounts counts_;
    bool unpluggedByFault_ = false;  // until the host closes the device
    bool unpluggedByHand_ = false;   // until Plug()
};

// The device that the "sim" backend drives: created at the first open of the
// process and kept (with carriage position and registers) across closes.
// nullptr before that. Never destroyed at exit.
SimDevice* Sim_ActiveDevice();
// Replaces the active device by a fresh one (tests); returns it.
SimDevice* Sim_CreateDevice(std::shared_ptr<const SimPage> page, const SimOptions& options);
// Forgets the active device; the next open creates a fresh one.
void Sim_ResetDevice();
