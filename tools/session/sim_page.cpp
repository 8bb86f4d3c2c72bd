/*
 * Checks the page image behind a "sim:" device name and words the first problem it finds. The name
 * is split into a path and an optional resolution, the resolution is tested, then the file is
 * opened and its header is read front to back in one pass. Each header step starts where the
 * previous one left the file position, so their order matters. An empty string means no problem,
 * or a device that names no page file. No state is kept between calls.
 */
#include "sim_page.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace trqhost {

namespace {

// The simulated scanner's limits on a page.
constexpr std::uint64_t kMaxDimension = 65535;
// 2^26 is 67108864, so 8192 x 8192 just passes, while two sides that are each within kMaxDimension
// can still be too large together.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

struct Selector {
    std::string path;
    std::string resolution;  // the text after '@', "" without one
};

// The last '@' starts a resolution when only digits and at most one '.' follow.
Selector Split(const std::string& device) {
    // Callers test for the "sim:" prefix first; substr would throw on a name shorter than four
    // characters.
    const std::string page = device.substr(4);
    const auto at = page.rfind('@');
    if (at == std::string::npos || at + 1 == page.size()) {
        return {page, ""};
    }
    const std::string suffix = page.substr(at + 1);
    const bool number = std::all_of(suffix.begin(), suffix.end(),
                                    [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) &&
                        std::count(suffix.begin(), suffix.end(), '.') <= 1 && suffix != ".";
    return number ? Selector{page.substr(0, at), suffix} : Selector{page, ""};
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One header number after whitespace and comments; false when there is none
// or it exceeds limit.
bool ReadNumber(std::FILE* file, std::uint64_t limit, std::uint64_t& value) {
    int c = std::fgetc(file);
    bool separated = false;
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n') {
                c = std::fgetc(file);
            }
            separated = true;
        } else if (c != EOF && IsSpace(c)) {
            c = std::fgetc(file);
            separated = true;
        } else {
            break;
        }
    }
    // A number must be set off by whitespace or a comment, so "P5640" is refused even though
    // digits follow.
    if (!separated || c < '0' || c > '9') {
        return false;
    }
    value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after every digit keeps value small, so a long run of digits cannot overflow it.
        if (value > limit) {
            return false;
        }
        c = std::fgetc(file);
    }
    // The character after the number is the next separator.
    if (c != EOF) {
        std::ungetc(c, file);
    }
    return true;
}

std::string HeaderProblem(std::FILE* file) {
    const int p = std::fgetc(file);
    const int kind = std::fgetc(file);
    if (p != 'P' || (kind != '5' && kind != '6')) {
        return "not a PGM (P5) or PPM (P6) image";
    }
    std::uint64_t width = 0, height = 0, maxval = 0;
    if (!ReadNumber(file, kMaxDimension, width) || !ReadNumber(file, kMaxDimension, height)) {
        return "its width and height are not two numbers from 1 to 65535";
    }
    if (!ReadNumber(file, 65535, maxval) || maxval == 0) {
        return "its maximum sample value is not a number from 1 to 65535";
    }
    if (width == 0 || height == 0) {
        return "it has no pixels";
    }
    if (width * height > kMaxPixels) {
        return "it has more than " + std::to_string(kMaxPixels) + " pixels";
    }
    // ReadNumber put this character back. Just one is consumed, since the next byte is already a
    // sample even if it looks like whitespace.
    if (!IsSpace(std::fgetc(file))) {
        return "its header does not end with a single whitespace character";
    }
    // A 100 x 50 P6 image with maxval 65535 needs 100 * 50 * 3 * 2 = 30000 bytes. Bytes beyond the
    // need are accepted.
    const std::uint64_t need = width * height * (kind == '6' ? 3 : 1) * (maxval > 255 ? 2 : 1);
    const long start = std::ftell(file);
    if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) {
        return "it cannot be read to its end";
    }
    const long end = std::ftell(file);
    const auto have = static_cast<std::uint64_t>(end > start ? end - start : 0);
    if (have < need) {
        return "it ends early: " + std::to_string(have) + " of the " + std::to_string(need) +
               " bytes its header promises";
    }
    return "";
}

}  // namespace

std::string SimulatedPageFile(const std::string& device) {
    return device.rfind("sim:", 0) == 0 ? Split(device).path : std::string();
}

std::string SimulatedPageProblem(const std::string& device) {
    if (device.rfind("sim:", 0) != 0) {
        return "";
    }
    const Selector selector = Split(device);
    if (selector.path.empty()) {
        return "'" + device + "' names no page file";
    }
    const std::string quoted = "'" + selector.path + "'";
    if (!selector.resolution.empty()) {
        const double dpi = std::strtod(selector.resolution.c_str(), nullptr);
        // Split let only digits and one dot through, so what remains to catch is zero and a number
        // too large for a double.
        if (!std::isfinite(dpi) || dpi <= 0.0) {
            return quoted + ": the resolution after '@' is not a positive number";
        }
    }
    std::FILE* file = std::fopen(selector.path.c_str(), "rb");
    if (file == nullptr) {
        return quoted + ": " + std::strerror(errno);
    }
    const std::string problem = HeaderProblem(file);
    std::fclose(file);
    return problem.empty() ? problem : quoted + ": " + problem;
}

}  // namespace trqhost
