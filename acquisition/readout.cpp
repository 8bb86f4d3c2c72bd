// Scan read-out: start the programmed scan, wait for image data, read raw
// lines, end the scan; and the de-interleaving of one raw line.
#include "acquisition/readout.h"

#include <cstring>
#include <new>
#include <vector>

#include "controller/asic.h"
#include "platform/platform.h"

namespace {

// Asic_WaitForData gives each of its two polling phases this limit separately, so one call can
// last about two minutes before it gives up.
constexpr std::uint64_t kDataWaitMs = 60000;
constexpr std::uint16_t kStatusRegister = 0x101;
constexpr std::uint16_t kDataCountRegister = 0x102;
constexpr std::uint8_t kDataReadyBit = 0x10;
constexpr std::uint8_t kBusyBit = 0x40;

// De-interleaves into a scratch line and copies it back; 0 when the scratch
// line cannot be had or the line is too short to hold three segments.
int DeinterleaveInPlace(std::uint8_t* line, std::uint32_t lineBytes, std::uint32_t channels,
                        std::uint8_t eightBit, std::uint32_t planes) {
    // Callers pass 1 or 3 planes, so this also keeps a channel count of zero out of the division
    // below. With at least as many channels as planes, the planes read and the bytes copied back
    // stay within lineBytes.
    if (channels < planes) {
        return 0;
    }
    const std::uint32_t sampleBytes = eightBit ? 1u : 2u;
    // Samples per channel: 60 bytes in 3 channels of 2-byte samples give 60 / 3 / 2 = 10.
    const std::uint32_t samples = lineBytes / channels / sampleBytes;
    // With fewer than three samples the segment length would be 0, and the loop in
    // Scanner_DeinterleaveInto would never advance.
    if (samples / 3 == 0) {
        return 0;
    }
    std::vector<std::uint8_t> scratch;
    try {
        scratch.resize(lineBytes);
    } catch (...) {
        return 0;
    }
    Scanner_DeinterleaveInto(line, scratch.data(), samples, planes, sampleBytes);
    // Only whole samples go back; bytes left over by the divisions keep their raw values at the
    // end of the line.
    std::memcpy(line, scratch.data(), static_cast<std::size_t>(samples) * planes * sampleBytes);
    return 1;
}

}  // namespace

void Scanner_DeinterleaveInto(const std::uint8_t* raw, std::uint8_t* out, std::uint32_t samples,
                          std::uint32_t planes, std::uint32_t sampleBytes) {
    const std::uint32_t segment = samples / 3;
    const std::size_t planeBytes = static_cast<std::size_t>(samples) * sampleBytes;
    // Pixel i of the sensor-order line: s = i div c, k = i mod c, j = N-1-s-3k.
    // Colour pixels take planes 1, 2, 0 in that order.
    const std::uint8_t* source[3] = {raw, raw, raw};
    if (planes == 3) {
        source[0] = raw + planeBytes;
        source[1] = raw + 2 * planeBytes;
        source[2] = raw;
    }
    std::uint8_t* dest = out;
    std::uint32_t i = 0;
    // With 9 samples the segment is 3, and the passes take samples 8, 5, 2, then 7, 4, 1, then 6,
    // 3, 0. The test on i ends a last, partial pass, so exactly samples pixels are written.
    for (std::uint32_t s = 0; i < samples; ++s) {
        for (std::uint32_t k = 0; k < segment && i < samples; ++k, ++i) {
            const std::size_t j = static_cast<std::size_t>(samples - 1 - s - 3 * k) * sampleBytes;
            // The raw line holds its planes one after another; taking the same position from each
            // makes the output pixel-interleaved.
            for (std::uint32_t p = 0; p < planes; ++p) {
                const std::uint8_t* sample = source[p] + j;
                *dest++ = sample[0];
                if (sampleBytes == 2) {
                    *dest++ = sample[1];
                }
            }
        }
    }
}

int Scanner_DeinterleaveColorLine(std::uint8_t* line, std::uint32_t lineBytes,
                                  std::uint32_t channels, std::uint8_t eightBit) {
    return DeinterleaveInPlace(line, lineBytes, channels, eightBit, 3);
}

int Scanner_DeinterleaveGrayLine(std::uint8_t* line, std::uint32_t lineBytes,
                                 std::uint32_t channels, std::uint8_t eightBit) {
    return DeinterleaveInPlace(line, lineBytes, channels, eightBit, 1);
}

int Asic_WaitForData() {
    std::uint64_t t0 = Platform_ClockMs();
    std::uint8_t status = 0;
    if (!Asic_ReadRegister(kStatusRegister, &status)) {
        return 0;
    }
    for (;;) {
        if (status & kDataReadyBit) {
            return 1;
        }
        // Neither ready nor busy: the status says nothing more, so the data count decides below. A
        // status of 0x40 keeps polling, 0x50 succeeds at once and 0x00 leaves the loop.
        if (!(status & kBusyBit)) {
            break;
        }
        if (Platform_ClockMs() - t0 >= kDataWaitMs) {
            return 0;
        }
        if (!Asic_ReadRegister(kStatusRegister, &status)) {
            return 0;
        }
    }
    const std::uint64_t t1 = Platform_ClockMs();
    for (;;) {
        std::uint32_t count = 0;
        if (!Asic_ReadRegister32(kDataCountRegister, &count)) {
            return 0;
        }
        if (count != 0) {
            return 1;
        }
        if (Platform_ClockMs() - t1 >= kDataWaitMs) {
            return 0;
        }
    }
}

int Asic_BeginReadout() {
    // The order matters, and the first step that fails skips the rest: scanning is enabled, then
    // started, and only then is data awaited.
    return Asic_SetScanEnable(1) && Asic_StartCommand() && Asic_WaitForData() ? 1 : 0;
}

int Asic_ReadLines(std::uint8_t* buffer, std::int32_t lines) {
    if (lines < 0) {
        return 0;
    }
    // The product is taken in 64 bits because 32 would wrap: 100000 lines of 43692 bytes are
    // 4369200000, which would pass the limit below as 74232704.
    const std::uint64_t length = static_cast<std::uint64_t>(lines) * g_rawLineBytes;
    if (length > 0x7FFFFFFFu) {  // one bulk transfer of at most 2 GB - 1
        return 0;
    }
    return Asic_ReadImageData(buffer, static_cast<std::uint32_t>(length));
}

int Asic_ReadLinesPostProcessed(std::uint8_t* buffer, std::int32_t lines) {
    if (!Asic_ReadLines(buffer, lines)) {
        return 0;
    }
    const std::uint8_t eightBit = g_sixteenBitSamples == 0 ? 1 : 0;
    // Lines are rearranged in place at a fixed stride of g_rawLineBytes, so buffer must hold lines
    // times that many bytes.
    for (std::int32_t i = 0; i < lines; ++i) {
        std::uint8_t* line = buffer + static_cast<std::size_t>(i) * g_rawLineBytes;
        if (g_extraLinePeriods != 0) {
            Scanner_DeinterleaveColorLine(line, g_rawLineBytes, 3, eightBit);
        } else {
            Scanner_DeinterleaveGrayLine(line, g_rawLineBytes, 1, eightBit);
        }
    }
    return 1;
}

// Clears the scan enable that Asic_BeginReadout set. Scanner_StopScan calls it after the worker
// has ended, and parks the carriage only if it succeeds.
int Asic_EndReadout() { return Asic_SetScanEnable(0); }
