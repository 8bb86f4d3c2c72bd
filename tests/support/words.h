// Little-endian 16-bit words of a memory write, as the controller reads them.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<std::uint16_t> Test_Words(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint16_t> words(bytes.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return words;
}
