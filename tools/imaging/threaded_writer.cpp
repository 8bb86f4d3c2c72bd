#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "image_writer.h"

namespace {

// Blocks of rows go through a bounded queue to a thread that runs the inner
// writer, so encoding overlaps the scan. The scanning side only copies.
class ThreadedWriter final : public ImageWriter {
public:
    ThreadedWriter(std::unique_ptr<ImageWriter> inner, std::size_t queueBytes)
        : inner_(std::move(inner)), limit_(queueBytes) {}

    ~ThreadedWriter() override {
        Stop(true);
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        if (!inner_->Begin(layout)) {
            error_ = inner_->Error();
            return false;
        }
        worker_ = std::thread([this] { Run(); });
        return true;
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        const std::size_t bytes = RowBytes(layout_) * count;
        std::vector<std::uint8_t> block;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // One block always fits, however large, so a big block cannot wait forever.
            space_.wait(lock, [&] { return failed_ || queued_ == 0 || queued_ + bytes <= limit_; });
            if (failed_) {
                error_ = workerError_;
                return false;
            }
            if (!spare_.empty()) {
                block = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        block.assign(rows, rows + bytes);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_ += bytes;
            queue_.push_back(Block{std::move(block), count});
        }
        ready_.notify_one();
        return true;
    }

    bool Finish() override {
        Stop(false);
        if (failed_) {
            error_ = workerError_;
            return false;
        }
        if (!inner_->Finish()) {
            error_ = inner_->Error();
            return false;
        }
        return true;
    }

private:
    struct Block {
        std::vector<std::uint8_t> rows;
        std::uint32_t count = 0;
    };

    // Lets the worker drain the queue (or drop it when cancelling) and joins it.
    void Stop(bool cancel) {
        if (!worker_.joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            cancelled_ = cancel;
        }
        ready_.notify_one();
        worker_.join();
    }

    void Run() {
        for (;;) {
            Block block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty() || cancelled_) {
                    return;
                }
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            const bool ok = inner_->WriteRows(block.rows.data(), block.count);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                queued_ -= block.rows.size();
                if (!ok) {
                    failed_ = true;
                    workerError_ = inner_->Error();
                    queue_.clear();
                    queued_ = 0;
                } else if (spare_.size() < 4) {
                    spare_.push_back(std::move(block.rows));
                }
            }
            space_.notify_one();
            if (!ok) {
                return;
            }
        }
    }

    std::unique_ptr<ImageWriter> inner_;
    const std::size_t limit_;
    ImageLayout layout_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<Block> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::size_t queued_ = 0;
    bool done_ = false;
    bool cancelled_ = false;
    bool failed_ = false;
    std::string workerError_;
};

}  // namespace

std::unique_ptr<ImageWriter> CreateThreadedWriter(std::unique_ptr<ImageWriter> inner, std::size_t queueBytes) {
    if (!inner) {
        return nullptr;
    }
    return std::make_unique<ThreadedWriter>(std::move(inner), queueBytes);
}
