// What a scan job asks for, and the eSCL XML documents of the server:
// capabilities, status and the parsing of a job's settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ColorMode { Rgb24, Gray8, Rgb48, Gray16 };
enum class DocFormat { Jpeg, Pdf, Png };

struct ScanRequest {
    ColorMode mode = ColorMode::Rgb24;
    std::int32_t dpi = 300;
    DocFormat format = DocFormat::Jpeg;
    bool preview = false;
    // The library's window in pixels at dpi.
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
};

const char* ColorModeName(ColorMode mode);
const char* DocFormatMime(DocFormat format);
int Channels(ColorMode mode);
int Depth(ColorMode mode);
// SetParameter's pixel type.
std::int32_t PixelType(ColorMode mode);

// The bed in 1/300 inch: the usable sensor width and an A4 length.
std::int32_t BedWidth300();
std::int32_t BedHeight300();
// Smallest region side accepted, in 1/300 inch.
constexpr std::int32_t kMinSide300 = 16;

struct DeviceInfo {
    std::string makeAndModel;
    std::string uuid;       // without "urn:uuid:"
    std::string adminUri;   // may be empty
};

// HTTP status for a rejected ScanSettings document: 400 or 409.
struct SettingsResult {
    int status = 0;  // 0 when accepted
    std::string error;
    ScanRequest request;
};
SettingsResult ParseScanSettings(const std::string& body);

std::string CapabilitiesXml(const DeviceInfo& device);

struct JobStatus {
    std::string uuid;
    std::string state;   // Processing, Completed, Canceled, Aborted
    std::string reason;  // JobScanning, ...
    std::string message;  // why it failed, in plain words
    std::int64_t ageSeconds = 0;
    int imagesCompleted = 0;
    int imagesToTransfer = 0;
};
// scannerState: Idle, Processing, Stopped or Down, with the reason in words
// when it is not Idle (in the server's own namespace). Jobs newest first.
// buttonScan: the file the scanner's button last saved, or "".
std::string StatusXml(const std::string& scannerState, const std::string& reason,
                      const std::vector<JobStatus>& jobs, const std::string& buttonScan = "");

// The TXT records of the announcement, in order (txtvers first).
std::vector<std::string> TxtRecords(const DeviceInfo& device);
