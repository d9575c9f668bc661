/*
 * Streams a fixed string from the test HTTPS server, whole or as one byte range, and can stop
 * halfway to imitate a broken download. The request handler shares a State with the RangedFile and
 * co-owns it, so an answer still running does not depend on the RangedFile's lifetime. Tests
 * change the settings while answers run on the server's threads, hence the atomics and the mutex.
 * expect_resumed_near judges the recorded range starts afterwards.
 */
#include "support/ranged_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qor::test {

// `lock` guards cut_offset, cut and starts. `content` is set before the handler is registered and
// not changed later, so answers read it without the lock.
struct RangedFile::State {
    std::string content;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> cut_happened{false};
    std::atomic<bool> released{false};
    std::atomic<bool> ignore_ranges{false};
    std::mutex lock;
    std::optional<std::uint64_t> cut_offset;
    Cut cut = Cut::Drop;
    std::vector<std::uint64_t> starts;

    // Whether the answer for a range starting at `begin` is to be cut, and
    // how; a cut is used up by the answer it applies to.
    std::optional<Cut> take_cut(std::uint64_t begin) {
        const std::lock_guard<std::mutex> guard(lock);
        // With a cut at 10485762, the range starting at 5242881 passes whole and the one starting
        // at 10485762 is cut.
        if (!cut_offset || begin < *cut_offset) {
            return std::nullopt;
        }
        cut_offset.reset();
        return cut;
    }
};

namespace {

void answer(const std::shared_ptr<RangedFile::State>& state, const httplib::Request& req,
            httplib::Response& res) {
    const std::uint64_t size = state->content.size();
    // httplib routes HEAD requests to GET handlers; answering here leaves a pending cut unused and
    // records no range start.
    if (req.method == "HEAD") {
        res.set_header("Content-Length", std::to_string(size));
        return;
    }
    std::uint64_t begin = 0;
    std::uint64_t end = size;
    // Several ranges, or a suffix range without a first byte, fall through to the whole file.
    if (!state->ignore_ranges && req.ranges.size() == 1 && req.ranges[0].first >= 0) {
        begin = std::min<std::uint64_t>(static_cast<std::uint64_t>(req.ranges[0].first), size);
        if (req.ranges[0].second >= 0) {
            // The last byte of a range is inclusive: "bytes=0-5242880" gives end 5242881 if the
            // file is that long.
            end = std::min<std::uint64_t>(static_cast<std::uint64_t>(req.ranges[0].second) + 1, size);
        }
        res.status = 206;
        const std::lock_guard<std::mutex> guard(state->lock);
        state->starts.push_back(begin);
    }
    const std::optional<RangedFile::Cut> cut = state->take_cut(begin);
    // A cut range from 10485762 to 15728643 stops at 13107202, after 2621440 of its 5242881 bytes.
    const std::uint64_t stop = cut ? begin + (end - begin) / 2 : end;
    // Chunked, so httplib leaves the range to this handler.
    res.set_chunked_content_provider(
        "application/octet-stream", [state, begin, stop, cut](std::size_t offset, httplib::DataSink& sink) {
            // `offset` counts the bytes this answer has already sent, so n reaches 0 at `stop`.
            // The 2621440 bytes above go out as two pieces of 1 MiB and one of 512 KiB.
            const std::uint64_t n = std::min<std::uint64_t>(1 << 20, stop - begin - offset);
            if (n > 0) {
                if (!sink.write(state->content.data() + begin + offset, n)) {
                    return false;
                }
                state->sent += n;
                return true;
            }
            if (!cut) {
                sink.done();
                return true;
            }
            // Set before the hang, so a test can see the cut while the answer is still open.
            state->cut_happened = true;
            if (*cut == RangedFile::Cut::Hang) {
                while (!state->released) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            // Returning false makes httplib close the connection without the final chunk, so the
            // client sees an incomplete body.
            return false;
        });
}

}  // namespace

RangedFile::RangedFile(TestServer& server, const std::string& path, std::string content)
    : state_(std::make_shared<State>()) {
    state_->content = std::move(content);
    server.on("GET", path, [state = state_](const httplib::Request& req, httplib::Response& res) {
        answer(state, req, res);
    });
}

RangedFile::~RangedFile() {
    release();
}

// Clearing `released` lets a new Hang cut hold even after an earlier release().
void RangedFile::cut_at(std::optional<std::uint64_t> offset, Cut how) {
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->cut_offset = offset;
    state_->cut = how;
    state_->cut_happened = false;
    state_->released = false;
}

void RangedFile::ignore_ranges(bool ignore) {
    state_->ignore_ranges = ignore;
}

bool RangedFile::cut_happened() const {
    return state_->cut_happened;
}

void RangedFile::release() {
    state_->released = true;
}

std::uint64_t RangedFile::bytes_sent() const {
    return state_->sent;
}

std::vector<std::uint64_t> RangedFile::range_starts() const {
    const std::lock_guard<std::mutex> guard(state_->lock);
    return state_->starts;
}

void expect_resumed_near(const std::vector<std::uint64_t>& starts, std::uint64_t received,
                         std::uint64_t sent) {
    constexpr std::uint64_t kRange = 5242881;
    // 4210688 bytes. It is added to the start instead of subtracted from `received`, which would
    // wrap for small values. With 10000000 received, the first start may be as low as 5789312.
    constexpr std::uint64_t kLost = (std::uint64_t{4} << 20) + std::uint64_t{16} * 1024;
    // ASSERT returns from the function, so front() below is not reached on an empty list.
    ASSERT_FALSE(starts.empty());
    EXPECT_GE(starts.front() + kLost, received) << starts.front();
    EXPECT_LE(starts.front(), sent) << starts.front();
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i], starts[i - 1] + kRange);
    }
}

}  // namespace qor::test
