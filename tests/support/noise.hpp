// Test content: deterministic bytes that do not compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor::test {

inline std::string noise(std::size_t size, std::uint32_t seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

}  // namespace qor::test
