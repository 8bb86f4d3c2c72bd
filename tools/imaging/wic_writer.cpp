#include "wic_writer.h"

#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Holds COM for the writer's life; the encoders are free-threaded, so rows
// may come from another thread than Begin's.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        initialised_ = SUCCEEDED(hr);  // RPC_E_CHANGED_MODE: the thread has COM already
    }
    ~ComScope() {
        if (initialised_) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_ = false;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
    T** Out() {
        Reset();
        return &p_;
    }
    void Reset() {
        if (p_ != nullptr) {
            p_->Release();
            p_ = nullptr;
        }
    }

private:
    T* p_ = nullptr;
};

const GUID* ContainerOf(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return &GUID_ContainerFormatPng;
    case ImageFormat::Tiff: return &GUID_ContainerFormatTiff;
    case ImageFormat::Jpeg: return &GUID_ContainerFormatJpeg;
    default: return nullptr;
    }
}

bool CreateFactory(ComPtr<IWICImagingFactory>& factory) {
    return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWICImagingFactory, reinterpret_cast<void**>(factory.Out())));
}

// An IStream onto a writer's output. The encoders seek (TIFF patches its
// directory): a seekable file is written in place, anything else is
// gathered in memory and handed on at Flush.
class OutputStream final : public IStream {
public:
    explicit OutputStream(Output& out) : out_(out) {
        file_ = out.File();
        if (file_ != nullptr) {
            base_ = _ftelli64(file_);
            if (base_ < 0 || _fseeki64(file_, base_, SEEK_SET) != 0) {
                file_ = nullptr;
            }
        }
    }

    // The gathered bytes to the output.
    bool Flush(std::string& error) {
        if (file_ != nullptr) {
            if (std::fflush(file_) != 0 || _fseeki64(file_, base_ + static_cast<long long>(size_), SEEK_SET) != 0) {
                error = "cannot write the file";
                return false;
            }
            return true;
        }
        return out_.Write(memory_.data(), memory_.size(), error);
    }
    bool Failed() const { return failed_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *object = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The writer owns the stream; the encoders' references only count.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }

    HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) override {
        const std::size_t available = position_ < size_ ? size_ - position_ : 0;
        const std::size_t n = std::min<std::size_t>(size, available);
        if (n != 0) {
            if (file_ != nullptr) {
                if (_fseeki64(file_, base_ + static_cast<long long>(position_), SEEK_SET) != 0 ||
                    std::fread(data, 1, n, file_) != n) {
                    return STG_E_READFAULT;
                }
            } else {
                std::memcpy(data, memory_.data() + position_, n);
            }
        }
        position_ += n;
        if (read != nullptr) {
            *read = static_cast<ULONG>(n);
        }
        return n == size ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override {
        if (file_ != nullptr) {
            if (_fseeki64(file_, base_ + static_cast<long long>(position_), SEEK_SET) != 0 ||
                std::fwrite(data, 1, size, file_) != size) {
                failed_ = true;
                return STG_E_WRITEFAULT;
            }
        } else {
            if (position_ + size > memory_.size()) {
                memory_.resize(position_ + size);
            }
            std::memcpy(memory_.data() + position_, data, size);
        }
        position_ += size;
        size_ = std::max(size_, position_);
        if (written != nullptr) {
            *written = size;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        long long base = 0;
        if (origin == STREAM_SEEK_CUR) {
            base = static_cast<long long>(position_);
        } else if (origin == STREAM_SEEK_END) {
            base = static_cast<long long>(size_);
        } else if (origin != STREAM_SEEK_SET) {
            return STG_E_INVALIDFUNCTION;
        }
        const long long target = base + move.QuadPart;
        if (target < 0) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<std::size_t>(target);
        if (newPosition != nullptr) {
            newPosition->QuadPart = static_cast<ULONGLONG>(target);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) {
            return E_POINTER;
        }
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    Output& out_;
    std::FILE* file_ = nullptr;
    long long base_ = 0;
    std::vector<std::uint8_t> memory_;
    std::size_t position_ = 0;
    std::size_t size_ = 0;
    bool failed_ = false;
    LONG refs_ = 1;
};

// How rows go to the encoder once it has chosen its pixel format.
struct Conversion {
    bool highBytes = false;    // 16-bit samples to their high byte (JPEG)
    bool swapRedBlue = false;  // R, G, B to B, G, R
    bool swapBytes = false;    // 16-bit samples high byte first
    bool greyToRgb = false;    // each grey sample into three equal channels
    bool Any() const { return highBytes || swapRedBlue || swapBytes || greyToRgb; }
};

// Wine's PNG encoder (8.0) writes 16-bit samples in the order they come,
// where Windows's takes them low byte first as every WIC format is laid out.
bool PngTakesHighByteFirst() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WicWriter final : public ImageWriter {
public:
    WicWriter(ImageFormat format, std::unique_ptr<Output> out, const WriterOptions& options)
        : format_(format), out_(std::move(out)), options_(options), stream_(*out_) {}
    ~WicWriter() override {
        // The encoders go before the stream they write to.
        frame_.Reset();
        encoder_.Reset();
        factory_.Reset();
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        if (!CreateFactory(factory_) ||
            FAILED(factory_->CreateEncoder(*ContainerOf(format_), nullptr, encoder_.Out()))) {
            return Fail("no encoder for the format");
        }
        if (FAILED(encoder_->Initialize(&stream_, WICBitmapEncoderNoCache))) {
            return Fail("cannot start the encoder");
        }
        ComPtr<IPropertyBag2> properties;
        if (FAILED(encoder_->CreateNewFrame(frame_.Out(), properties.Out()))) {
            return Fail("cannot start the image");
        }
        if (format_ == ImageFormat::Jpeg && properties.Get() != nullptr) {
            PROPBAG2 option = {};
            option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_R4;
            value.fltVal = static_cast<float>(std::clamp(options_.jpegQuality, 1, 100)) / 100.0f;
            properties->Write(1, &option, &value);
        }
        if (FAILED(frame_->Initialize(properties.Get())) || FAILED(frame_->SetSize(layout.width, layout.height)) ||
            FAILED(frame_->SetResolution(layout.dpi, layout.dpi))) {
            return Fail("cannot describe the image");
        }
        return ChoosePixelFormat();
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        const std::size_t inBytes = RowBytes(layout_);
        const std::size_t outBytes = (conversion_.highBytes ? inBytes / 2 : inBytes) * (conversion_.greyToRgb ? 3 : 1);
        const std::uint8_t* data = rows;
        if (conversion_.Any()) {
            converted_.resize(outBytes * count);
            for (std::uint32_t i = 0; i < count; ++i) {
                Convert(rows + i * inBytes, converted_.data() + i * outBytes);
            }
            data = converted_.data();
        }
        if (FAILED(frame_->WritePixels(count, static_cast<UINT>(outBytes), static_cast<UINT>(outBytes * count),
                                       const_cast<BYTE*>(data)))) {
            return Fail(stream_.Failed() ? "cannot write the file" : "the encoder refused the rows");
        }
        return true;
    }

    bool Finish() override {
        if (FAILED(frame_->Commit()) || FAILED(encoder_->Commit())) {
            return Fail(stream_.Failed() ? "cannot write the file" : "cannot complete the image");
        }
        return stream_.Flush(error_);
    }

private:
    bool Fail(const char* message) {
        if (error_.empty()) {
            error_ = message;
        }
        return false;
    }

    // Offers the encoders' common format for the layout: B, G, R for 8-bit
    // colour, the layout's own otherwise.
    bool ChoosePixelFormat() {
        const bool colour = layout_.channels == 3;
        const bool sixteen = layout_.depth == 16 && format_ != ImageFormat::Jpeg;
        GUID wanted = colour ? (sixteen ? GUID_WICPixelFormat48bppRGB : GUID_WICPixelFormat24bppBGR)
                             : (sixteen ? GUID_WICPixelFormat16bppGray : GUID_WICPixelFormat8bppGray);
        const GUID offered = wanted;
        conversion_.highBytes = layout_.depth == 16 && !sixteen;  // JPEG holds 8 bits
        conversion_.swapRedBlue = colour && !sixteen;
        conversion_.swapBytes = sixteen && format_ == ImageFormat::Png && PngTakesHighByteFirst();
        if (FAILED(frame_->SetPixelFormat(&wanted))) {
            return Fail("the encoder cannot take these pixels");
        }
        if (IsEqualGUID(wanted, offered)) {
            return true;
        }
        // An encoder without 16-bit grey (Wine's TIFF encoder) gets the grey
        // samples as three equal channels: every sample is kept.
        if (!colour && sixteen) {
            wanted = GUID_WICPixelFormat48bppRGB;
            if (SUCCEEDED(frame_->SetPixelFormat(&wanted)) && IsEqualGUID(wanted, GUID_WICPixelFormat48bppRGB)) {
                conversion_.greyToRgb = true;
                return true;
            }
        }
        return Fail(colour ? "the encoder cannot take these colour pixels"
                           : "the encoder cannot take these grey pixels");
    }

    void Convert(const std::uint8_t* in, std::uint8_t* out) const {
        const std::size_t pixels = layout_.width;
        const std::size_t channels = static_cast<std::size_t>(layout_.channels);
        const std::size_t outChannels = conversion_.greyToRgb ? 3 : channels;
        const std::size_t sampleBytes = layout_.depth == 16 && !conversion_.highBytes ? 2 : 1;
        for (std::size_t p = 0; p < pixels; ++p) {
            for (std::size_t c = 0; c < outChannels; ++c) {
                const std::size_t from =
                    conversion_.greyToRgb ? p : p * channels + (conversion_.swapRedBlue ? channels - 1 - c : c);
                const std::size_t to = p * outChannels + c;
                if (layout_.depth != 16) {
                    out[to] = in[from];
                } else if (conversion_.highBytes) {
                    out[to] = in[2 * from + 1];  // samples come low byte first
                } else {
                    out[sampleBytes * to] = in[2 * from + (conversion_.swapBytes ? 1 : 0)];
                    out[sampleBytes * to + 1] = in[2 * from + (conversion_.swapBytes ? 0 : 1)];
                }
            }
        }
    }

    ImageFormat format_;
    std::unique_ptr<Output> out_;
    WriterOptions options_;
    ComScope com_;
    OutputStream stream_;
    ComPtr<IWICImagingFactory> factory_;
    ComPtr<IWICBitmapEncoder> encoder_;
    ComPtr<IWICBitmapFrameEncode> frame_;
    ImageLayout layout_;
    Conversion conversion_;
    std::vector<std::uint8_t> converted_;
};

bool EncoderPresent(const GUID* container) {
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICBitmapEncoder> encoder;
    return CreateFactory(factory) && SUCCEEDED(factory->CreateEncoder(*container, nullptr, encoder.Out()));
}

}  // namespace

bool WicFormatAvailable(ImageFormat format) {
    // Asked once per format: the answer does not change while a program runs.
    static const bool png = EncoderPresent(&GUID_ContainerFormatPng);
    static const bool tiff = EncoderPresent(&GUID_ContainerFormatTiff);
    static const bool jpeg = EncoderPresent(&GUID_ContainerFormatJpeg);
    switch (format) {
    case ImageFormat::Png: return png;
    case ImageFormat::Tiff: return tiff;
    case ImageFormat::Jpeg: return jpeg;
    default: return false;
    }
}

std::unique_ptr<ImageWriter> CreateWicWriter(ImageFormat format, std::unique_ptr<Output> out,
                                             const WriterOptions& options) {
    if (ContainerOf(format) == nullptr) {
        return nullptr;
    }
    return std::make_unique<WicWriter>(format, std::move(out), options);
}
