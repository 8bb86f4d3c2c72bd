// The encoder of a job's document: the rows of a scan in, the bytes of the
// chosen format out to a sink, as they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "scan_settings.h"

class DocumentEncoder {
public:
    virtual ~DocumentEncoder() = default;
    virtual bool Begin(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) = 0;
    virtual bool WriteRows(const std::uint8_t* rows, std::uint32_t count) = 0;
    virtual bool Finish() = 0;
    virtual std::string Error() const = 0;
};

using DocumentSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

// nullptr when the build cannot write the format.
std::unique_ptr<DocumentEncoder> CreateDocumentEncoder(DocFormat format, int jpegQuality, DocumentSink sink);

class DocumentWriter;
// A page of a multi-page PDF: Begin starts the page, Finish ends it; the
// encoder destroyed before Finish abandons the page, the document keeps the
// pages before it.
std::unique_ptr<DocumentEncoder> CreatePageEncoder(DocumentWriter& document);
