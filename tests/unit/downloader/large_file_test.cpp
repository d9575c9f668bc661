// Offsets and sizes past 2 GiB and 4 GiB, where a 32-bit off_t or size_t
// would wrap. The local source is a sparse file, so nothing big is written;
// the remote one only claims its size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "downloader/file_io.hpp"
#include "fixture.hpp"
#include "support/https_server.hpp"

namespace qor::downloader::testing {
namespace {

constexpr std::uint64_t k2GiB = std::uint64_t{1} << 31;
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

using LargeFileTest = DownloaderTest;

TEST_F(LargeFileTest, LocalRangesPastTwoAndFourGiBReadTheRightBytes) {
    const std::string path = dir_.file("sparse.img");
    const std::uint64_t size = k4GiB + 6;
    {
        detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0) << "no sparse files here";
        const auto put = [&](std::uint64_t offset, std::string_view bytes) {
            ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
        };
        put(k2GiB - 2, "abcd");
        put(k4GiB - 2, "efgh");
        put(size - 2, "yz");
    }
    auto fd = detail::open_for_reading(path);
    ASSERT_TRUE(fd);
    EXPECT_EQ(detail::file_size(fd->get()), size);

    struct Case {
        std::uint64_t start;
        std::uint64_t end;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {k2GiB - 2, k2GiB + 1, "abcd"},          {k4GiB - 2, k4GiB + 1, "efgh"}, {k4GiB + 1, k4GiB + 1, "h"},
        {size - 2, size - 2 + kChunkSize, "yz"},  // the last chunk runs past the end
        {size, size + kChunkSize, ""},
    };
    for (const auto& c : cases) {
        auto bytes = fetch_range(path, c.start, c.end);
        ASSERT_TRUE(bytes) << c.start << ": " << bytes.error().report();
        EXPECT_EQ(*bytes, c.bytes) << c.start;
    }
}

// Answers every GET with the part of `content` the Range asks for (nothing
// past its end), and HEAD with `length`, which may be much larger.
void serve_prefix(test::TestServer& server, const std::string& path, std::string content,
                  std::uint64_t length) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    server.on("GET", path, [shared, length](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.set_header("Content-Length", std::to_string(length));
            return;
        }
        const auto [first, last] = req.ranges.at(0);
        const auto begin = std::min<std::uint64_t>(static_cast<std::uint64_t>(first), shared->size());
        const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(last) + 1, shared->size());
        auto body = std::make_shared<const std::string>(shared->substr(begin, end - begin));
        res.status = 206;
        // Chunked, so httplib leaves the range to this handler.
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](std::size_t offset, httplib::DataSink& sink) {
                                             if (offset < body->size()) {
                                                 sink.write(body->data() + offset, body->size() - offset);
                                             }
                                             sink.done();
                                             return true;
                                         });
    });
}

TEST_F(LargeFileTest, RemoteSizeAboveFourGiBKeepsEveryByteCounted) {
    test::TestServer server;
    // One real chunk, then the server runs dry: the error shows what the
    // download still expected.
    const std::uint64_t length = k4GiB + 5;
    serve_prefix(server, "/disk.img", noise(kChunkSize + 1), length);
    const std::string install = dir_.file("disk.img");
    const auto result = fetch_file(entry(install, server.url("/disk.img"), sha256_hex("")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(),
              "no bytes received for range 5242881-10485761 while 4289724420 bytes remain");
    EXPECT_EQ(logs(), std::vector<std::string>{"fetching 4294967301B from " + server.url("/disk.img")});
    std::vector<std::string> ranges;
    for (const auto& r : server.requests("/disk.img")) {
        ranges.push_back(r.method + " " + r.header("Range").value_or("-"));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-5242880",
                                                "GET bytes=5242881-10485761"}));
}

}  // namespace
}  // namespace qor::downloader::testing
