// A download source for interruption tests: a file served over the test
// HTTPS server with "Range" honoured (206 and the asked slice, clamped to the
// end), whose answers can be cut short, and which counts the body bytes it
// sends.
//
//     RangedFile file(server, "/files/app.bin", content);
//     file.cut_at(10485762, RangedFile::Cut::Drop);  // half a range, then the connection drops
//     ... first attempt fails ...
//     file.cut_at(std::nullopt, RangedFile::Cut::Drop);
//     ... second attempt; file.bytes_sent() is the total over both ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/https_server.hpp"

namespace qor::test {

class RangedFile {
public:
    enum class Cut {
        Drop,  // the connection closes in the middle of the body
        Hang,  // the body stops and the answer never ends (until release())
    };

    // Serves `content` at `path`, replacing what was served there.
    RangedFile(TestServer& server, const std::string& path, std::string content);
    RangedFile(const RangedFile&) = delete;
    RangedFile& operator=(const RangedFile&) = delete;
    // Lets a hanging answer end.
    ~RangedFile();

    // The first range answer starting at `offset` or later sends half of its
    // bytes, then is cut `how`. nullopt serves everything whole again.
    void cut_at(std::optional<std::uint64_t> offset, Cut how);
    // Answer every GET with the whole file (200), as a server that does not
    // support "Range".
    void ignore_ranges(bool ignore);
    // True once an answer was cut.
    [[nodiscard]] bool cut_happened() const;
    // Ends a hanging answer.
    void release();

    // Body bytes sent for GET requests since the start.
    [[nodiscard]] std::uint64_t bytes_sent() const;
    // The first byte each GET with a "Range" asked for, in order.
    [[nodiscard]] std::vector<std::uint64_t> range_starts() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Checks the range starts of a download that went on from one killed after
// it had received at least `received` bytes and been sent at most `sent`:
// the first at most 4 MiB before `received` (the last 2 MiB not yet recorded,
// and the writer's queue of 2 MiB not yet written), then whole ranges.
void expect_resumed_near(const std::vector<std::uint64_t>& starts, std::uint64_t received,
                         std::uint64_t sent);

}  // namespace qor::test
