// Readable names for the cases of a parametrized test, which gtest (and
// ctest's test discovery) would otherwise show as the bytes of the value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::test {

// The row's index, then `text` with every character but ASCII letters and
// digits as '_' (all a test name may hold), cut at 40 characters.
inline std::string param_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + "_";
    for (const char c : text.substr(0, 40)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
    }
    return name;
}

}  // namespace qor::test
