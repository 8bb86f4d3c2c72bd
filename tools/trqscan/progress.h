// A one-line progress bar on standard error: percentage, lines and the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;

    ProgressBar(std::FILE* out, std::int32_t totalLines) : out_(out), total_(totalLines) {}

    // Restarts the clock for the estimate (the scan's lines start flowing).
    void Start() { start_ = Clock::now(); lastDraw_ = {}; }
    // Draws the bar for the lines delivered so far, at most ten times a second.
    void Update(std::int32_t lines);
    // Draws the final state and ends the line.
    void Finish(std::int32_t lines);

private:
    void Draw(std::int32_t lines, Clock::time_point now);

    std::FILE* out_;
    std::int32_t total_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point lastDraw_{};
    int lastPercent_ = -1;
};

// The bar's text for lines of total after elapsed seconds (no carriage return).
std::string FormatProgress(std::int32_t lines, std::int32_t total, double elapsedSeconds);
