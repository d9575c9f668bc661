// The worker thread must keep the byte order and hand back the sink's error.
#include "downloader/background_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::downloader::detail {
namespace {

// Keeps what it receives; fails once more than `limit` bytes arrived.
class RecordingSink final : public Sink {
public:
    // The sink borrows out, so a test can read the bytes although HashingWriter owns the sink. The
    // string must outlive both.
    RecordingSink(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
    Result<void> write(std::string_view bytes) override {
        // Refuses the whole piece before storing any of it, so a failed write leaves out_ as it
        // was.
        if (out_.size() + bytes.size() > limit_) {
            return fail("disk full");
        }
        out_.append(bytes);
        return {};
    }
    Result<void> finish() override { return {}; }

private:
    std::string& out_;
    std::size_t limit_;
};

// The bytes run 0, 138, 25 and so on and repeat after 251 positions, so a lost or moved piece
// shows up in the comparison unless it shifts the text by a multiple of 251.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 7919) % 251);
    }
    return text;
}

TEST(BackgroundWriter, PiecesOfAnySizeArriveInOrderWithTheirDigest) {
    const std::string content = pattern(5 * BackgroundWriter::kBlockSize + 12345);
    std::string received;
    HashingWriter target(*Sha256::create(), std::make_unique<RecordingSink>(received, content.size()));
    {
        BackgroundWriter writer(target);
        std::size_t offset = 0;
        // The pieces are 2, 5, 14, 41 and so on, at most 70000 bytes, and the last is cut to what
        // is left.
        for (std::size_t piece = 1; offset < content.size(); piece = piece * 3 + 1) {
            const std::size_t take = std::min(piece % 70000 + 1, content.size() - offset);
            ASSERT_TRUE(writer.write(std::string_view(content).substr(offset, take)));
            offset += take;
        }
        // Bytes may still be queued when write returns. flush waits for them, so received can be
        // compared afterwards.
        ASSERT_TRUE(writer.flush());
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(*target.finish_digest(), *sha256_hex(content));
}

TEST(BackgroundWriter, SinkErrorComesBackAndStopsFurtherWrites) {
    std::string received;
    HashingWriter target(*Sha256::create(), std::make_unique<RecordingSink>(received, 100));
    BackgroundWriter writer(target);
    const std::string block(BackgroundWriter::kBlockSize, 'x');
    Result<void> outcome;
    // The sink fails on the worker thread and the error comes back with a later call; which one is
    // not fixed. The loop therefore tries up to 20 blocks, and flush picks up an error still
    // outstanding.
    for (int i = 0; i < 20 && outcome; ++i) {
        outcome = writer.write(block);
    }
    if (outcome) {
        outcome = writer.flush();
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "disk full");
    EXPECT_TRUE(received.empty());
    // The error stays with the writer, so another flush fails again.
    EXPECT_FALSE(writer.flush());
}

// A mark runs once every byte queued before it is in the sink, in order
// with the others; marks behind a failed write never run.
TEST(BackgroundWriter, MarkRunsOnceTheBytesBeforeItAreWritten) {
    const std::string content = pattern(3 * BackgroundWriter::kBlockSize + 100);
    std::string received;
    // The capacity is exactly the content, so the 17 bytes written near the end of the test are
    // refused.
    HashingWriter target(*Sha256::create(), std::make_unique<RecordingSink>(received, content.size()));
    BackgroundWriter writer(target);
    std::vector<std::size_t> seen;
    std::vector<std::size_t> expected;
    // The cuts lie at 10 bytes, five past a block boundary and at the very end, so marks must also
    // work behind partly filled blocks.
    for (const std::size_t cut : {std::size_t{10}, BackgroundWriter::kBlockSize + 5, content.size()}) {
        const std::size_t from = expected.empty() ? 0 : expected.back();
        ASSERT_TRUE(writer.write(std::string_view(content).substr(from, cut - from)));
        expected.push_back(cut);
        // The size seen when the mark runs must equal the cut: a smaller one means it ran too
        // early, a larger one too late.
        ASSERT_TRUE(writer.mark([&] { seen.push_back(received.size()); }));
    }
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(seen, expected);

    bool ran = false;
    ASSERT_TRUE(writer.write("one byte too many"));
    (void)writer.mark([&] { ran = true; });
    EXPECT_FALSE(writer.flush());
    EXPECT_FALSE(ran);
}

// One writer serves the files of an update in turn: neither a file that
// failed nor one abandoned with blocks still queued leaves an error or bytes
// behind for the next.
TEST(BackgroundWriter, EachFileGetsOnlyItsOwnBytes) {
    // Starts without a target; begin attaches one and end detaches it before the next file.
    BackgroundWriter writer;
    const std::string block(BackgroundWriter::kBlockSize, 'x');

    std::string failed;
    HashingWriter first(*Sha256::create(), std::make_unique<RecordingSink>(failed, 100));
    writer.begin(first);
    Result<void> outcome;
    for (int i = 0; i < 20 && outcome; ++i) {
        outcome = writer.write(block);
    }
    // flush is called only if no write has reported the error yet.
    EXPECT_FALSE(outcome && writer.flush());
    writer.end();

    std::string abandoned;
    HashingWriter second(*Sha256::create(), std::make_unique<RecordingSink>(abandoned, 1 << 30));
    writer.begin(second);
    ASSERT_TRUE(writer.write(std::string(3 * BackgroundWriter::kBlockSize, 'y')));
    // Ending without flush abandons the file. How many queued blocks still reach the sink is left
    // open, so the check below looks at the kind of byte alone, and an empty string passes too.
    writer.end();

    const std::string content = pattern(2 * BackgroundWriter::kBlockSize + 7);
    std::string received;
    HashingWriter third(*Sha256::create(), std::make_unique<RecordingSink>(received, content.size()));
    writer.begin(third);
    ASSERT_TRUE(writer.write(content));
    ASSERT_TRUE(writer.flush());
    writer.end();

    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(abandoned.find_first_not_of('y'), std::string::npos);
    EXPECT_EQ(received, content);
    EXPECT_EQ(*third.finish_digest(), *sha256_hex(content));
}

}  // namespace
}  // namespace qor::downloader::detail
