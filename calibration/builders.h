// Set-up builders: turn a ScanParams value into a ScanSetup, program it with
// Asic_SetupScan, then write the resolution-dependent registers and the
// analogue front end's gains and offsets. Each returns 1 on success, 0 on the
// first failed step.
#pragma once

#include <cstdint>

#include "api/scan_params.h"

// The resolutions the image scan is programmed for: 200, 300, 600, 1200, 2400.
// SetParameter accepts others; a scan at any of them must fail before it
// touches the device.
bool Calib_IsImageResolution(std::uint32_t resolution);

// The image scan's start offset for a window whose top is `line` lines (at
// resolution) below the top of the bed, before it is kept to 16 bits. The
// bed ends where this no longer fits in 16 bits.
std::uint64_t Calib_StartOffsetBeforeWrap(std::uint32_t resolution, std::uint32_t line);

// The host's image scan; 0 without writing anything when the resolution is
// not an image resolution.
int Calib_SetupImageScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                         std::uint8_t shadingCorrection, const ScanParams* params);
// Calibration scans that read lines with the carriage standing still; 0
// without writing anything when the resolution is not one of 2400, 1200, 600,
// 300, 200 and 100.
int Calib_SetupStationaryScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                              std::uint8_t shadingCorrection, const ScanParams* params);
// The white-reference scan: moves at 600 lines per inch at the fixed scan
// speed; same resolutions as the stationary scan.
int Calib_SetupWhiteScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                         std::uint8_t shadingCorrection, const ScanParams* params);
