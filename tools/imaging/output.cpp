#include "output.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

class StreamOutput final : public Output {
public:
    explicit StreamOutput(std::FILE* file) : file_(file) {}
    bool Write(const std::uint8_t* data, std::size_t size, std::string& error) override {
        if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    std::FILE* File() override { return file_; }

private:
    std::FILE* file_;
};

class VectorOutput final : public Output {
public:
    explicit VectorOutput(std::vector<std::uint8_t>& out) : out_(out) {}
    bool Write(const std::uint8_t* data, std::size_t size, std::string&) override {
        out_.insert(out_.end(), data, data + size);
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
};

class CallbackOutput final : public Output {
public:
    explicit CallbackOutput(ByteSink sink) : sink_(std::move(sink)) {}
    bool Write(const std::uint8_t* data, std::size_t size, std::string& error) override {
        if (size != 0 && !sink_(data, size)) {
            error = "the receiver of the image stopped";
            return false;
        }
        return true;
    }

private:
    ByteSink sink_;
};

}  // namespace

std::unique_ptr<Output> FileOutput(std::FILE* file) { return std::make_unique<StreamOutput>(file); }
std::unique_ptr<Output> BufferOutput(std::vector<std::uint8_t>& out) {
    return std::make_unique<VectorOutput>(out);
}
std::unique_ptr<Output> SinkOutput(ByteSink sink) { return std::make_unique<CallbackOutput>(std::move(sink)); }
