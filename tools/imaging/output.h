// Where a writer's bytes go: an open stream, a growing buffer or a sink.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_writer.h"

class Output {
public:
    virtual ~Output() = default;
    // false with a message in error when the bytes could not be written.
    virtual bool Write(const std::uint8_t* data, std::size_t size, std::string& error) = 0;
    // The stream, when the output is one (TIFF seeks in it).
    virtual std::FILE* File() { return nullptr; }
    // Hands what is buffered on to the file, so that it holds every byte written.
    virtual bool Flush(std::string&) { return true; }
    // Cuts the output back to its first size bytes (counted from where the
    // writer began) and goes on from there; false where it cannot (a sink, a pipe).
    virtual bool Truncate(std::uint64_t) { return false; }
};

std::unique_ptr<Output> FileOutput(std::FILE* file);
std::unique_ptr<Output> BufferOutput(std::vector<std::uint8_t>& out);
std::unique_ptr<Output> SinkOutput(ByteSink sink);

// Writers of each format onto an output (nullptr when the build lacks it).
std::unique_ptr<ImageWriter> CreatePnmWriter(std::unique_ptr<Output> out);
std::unique_ptr<ImageWriter> CreatePngWriter(std::unique_ptr<Output> out, const WriterOptions& options);
std::unique_ptr<ImageWriter> CreateTiffWriter(std::unique_ptr<Output> out);
std::unique_ptr<ImageWriter> CreateJpegWriter(std::unique_ptr<Output> out, const WriterOptions& options);
std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<Output> out, const WriterOptions& options);
// A one-page PDF as an ImageWriter.
std::unique_ptr<ImageWriter> CreateSinglePagePdf(std::unique_ptr<Output> out, const WriterOptions& options);
