// A JPEG encoder over an output, shared by the JPEG writer and PDF pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output.h"

#if defined(TRQSCAN_HAVE_JPEG)
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Errors go to error, which must outlive the encoder.
    bool Begin(const ImageLayout& layout, int quality, Output* out, std::string& error);
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count);
    bool Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    ImageLayout layout_;
    std::vector<std::uint8_t> row8_;
};
#endif
