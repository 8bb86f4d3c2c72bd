/*
 * Draws a progress line that overwrites itself, with the time left estimated from the average
 * speed since the clock started. Update decides whether a redraw is due, Finish always draws, and
 * both go through Draw, which formats the text with FormatProgress and records the time that
 * Update's throttle compares against.
 */
#include "progress.h"

#include <algorithm>

namespace {

constexpr int kBarWidth = 30;

std::string FormatDuration(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725.4 gives
    // "1:02:05".
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

}  // namespace

std::string FormatProgress(std::int32_t lines, std::int32_t total, double elapsedSeconds) {
    // The inner max keeps the upper bound from falling below zero, which std::clamp does not
    // allow.
    lines = std::clamp(lines, 0, std::max(total, 0));
    // The product is formed in 64 bits to avoid overflow, and division rounds down: 999 of 1000
    // lines shows 99% and 29 of 30 marks. A total of zero counts as complete.
    const int percent = total > 0 ? static_cast<int>(static_cast<std::int64_t>(lines) * 100 / total) : 100;
    const int filled = total > 0 ? static_cast<int>(static_cast<std::int64_t>(lines) * kBarWidth / total)
                                 : kBarWidth;
    std::string text = "[";
    text.append(static_cast<std::size_t>(filled), '#');
    text.append(static_cast<std::size_t>(kBarWidth - filled), ' ');
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %3d%%  %d/%d lines  ", percent, lines, total);
    text += tail;
    if (lines >= total) {
        text += "done in " + FormatDuration(elapsedSeconds);
    } else if (lines > 0 && elapsedSeconds > 0.0) {
        // Assumes the remaining lines take as long as the past ones: 400 of 1000 lines in 10 s
        // leaves 10 * 600 / 400 = 15 s.
        text += FormatDuration(elapsedSeconds * (total - lines) / lines) + " left";
    } else {
        text += "--:-- left";
    }
    return text;
}

void ProgressBar::Update(std::int32_t lines) {
    const auto now = Clock::now();
    const int percent = total_ > 0 ? static_cast<int>(static_cast<std::int64_t>(lines) * 100 / total_) : 100;
    // Skips the redraw only if the percentage is unchanged and the last one was under 100 ms ago.
    if (percent == lastPercent_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastPercent_ = percent;
    Draw(lines, now);
}

void ProgressBar::Finish(std::int32_t lines) {
    Draw(lines, Clock::now());
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ProgressBar::Draw(std::int32_t lines, Clock::time_point now) {
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Padding clears what a longer previous line left behind.
    std::fprintf(out_, "\r%s    ", FormatProgress(lines, total_, elapsed).c_str());
    // Without a newline the text could otherwise sit in the stream's buffer.
    std::fflush(out_);
}
