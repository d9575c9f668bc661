// Pauses for tests: every wait the code under test asks for lasts `length`
// instead, while the log lines still name the length asked for.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/pause.hpp"

namespace qor::test {

class ShortPauses : public Pauses {
public:
    explicit ShortPauses(std::chrono::milliseconds length = std::chrono::milliseconds(10),
                         std::stop_token stop = {})
        : Pauses(std::move(stop)), length_(length) {}

protected:
    [[nodiscard]] std::chrono::milliseconds real_length(std::chrono::milliseconds /*asked*/) const override {
        return length_;
    }

private:
    std::chrono::milliseconds length_;
};

}  // namespace qor::test
