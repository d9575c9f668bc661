// Downloads from a real loopback HTTPS server.
#include <algorithm>
#include <cctype>

#include "fixture.hpp"
#include "platform/fs.hpp"
#include "support/https_server.hpp"

namespace qor::downloader::testing {
namespace {

using test::TestServer;

using Content = std::shared_ptr<const std::string>;

// Answers from `content`, slicing it to the asked range when `ranges` is set.
// The body goes out chunked (httplib would neither clamp a range that runs
// past the end nor leave Range alone), so a HEAD answer gets its length from
// `head_length`, or none when that is empty.
void answer(const httplib::Request& req, httplib::Response& res, const Content& content, bool ranges,
            const std::optional<std::string>& head_length) {
    // Handlers registered for "GET" are called for HEAD as well, so the method has to be told
    // apart here before a body is set up.
    if (req.method == "HEAD") {
        if (head_length) {
            res.set_header("Content-Length", *head_length);
        } else {
            // With no body and no length httplib would write "Content-Length: 0" itself. An empty
            // chunked body keeps the header out, which is how the tests get a HEAD answer that
            // says nothing about the size.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 sink.done();
                                                 return true;
                                             });
        }
        return;
    }
    std::size_t begin = 0;
    std::size_t end = content->size();
    res.status = 200;
    // httplib gives -1 for a side of the range that the client left out. A suffix range such as
    // "bytes=-5" therefore has a negative first and is answered whole with 200, as are requests
    // with several ranges.
    if (ranges && req.ranges.size() == 1 && req.ranges[0].first >= 0) {
        // Clamping to the size makes a start past the end an empty slice instead of a pointer
        // outside the content.
        begin = std::min<std::size_t>(static_cast<std::size_t>(req.ranges[0].first), content->size());
        if (req.ranges[0].second >= 0) {
            // The asked end is inclusive and `end` is exclusive, hence the + 1: "bytes=0-4" gives
            // begin 0 and end 5. An end past the content is cut, so "bytes=10485762-15728642" of
            // 12000000 bytes yields the last 1514238.
            end = std::min<std::size_t>(static_cast<std::size_t>(req.ranges[0].second) + 1, content->size());
        }
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", begin, end - 1, content->size()));
    }
    // httplib calls the provider after the handler has returned, so the lambda holds its own
    // shared pointer to the content. `offset` counts the body bytes already written, not the
    // position in the content, which is why `begin` is added to it.
    res.set_chunked_content_provider(
        "application/octet-stream", [content, begin, end](std::size_t offset, httplib::DataSink& sink) {
            // At most 1 MiB goes out per call. A full range of 5242881 bytes takes six calls: five
            // of 1048576 bytes and one of a single byte.
            const std::size_t n = std::min<std::size_t>(1 << 20, end - begin - offset);
            if (n > 0) {
                sink.write(content->data() + begin + offset, n);
            }
            // A chunked body has no length to end it, so done() must be called once the slice is
            // out. An empty slice gets there on its first call without writing.
            if (begin + offset + n == end) {
                sink.done();
            }
            return true;
        });
}

// Adds the HTTPS server to the downloader fixture. A test registers its answers by path, runs
// fetch_file against server_.url(path), then compares the staging file and the requests that the
// server recorded.
class HttpDownloadTest : public DownloaderTest {
protected:
    // The server cuts the answer to the asked range.
    void serve(const std::string& path, std::string content, bool ranges = true) {
        // One copy of the content is shared by the handler and the body providers, however many
        // requests come in.
        auto shared = std::make_shared<const std::string>(std::move(content));
        server_.on("GET", path, [shared, ranges](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, shared, ranges, std::to_string(shared->size()));
        });
    }

    // Turns each recorded request for `path` into its method and Range value, with "-" where there
    // was no Range, so a test can compare the whole exchange, order included, as one list.
    [[nodiscard]] std::vector<std::string> seen(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests(path)) {
            out.push_back(r.method + " " + r.header("Range").value_or("-"));
        }
        return out;
    }

    void expect_token_on_every_request() const {
        const auto requests = server_.requests();
        // Without this check the loop below would pass when no request had reached the server at
        // all.
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kDeviceToken) << r.request_line;
        }
    }

    // gtest builds a new fixture for each test, so the recorded requests are those of the running
    // test. Handlers registered here outlive the locals of the test body and must own what they
    // use.
    TestServer server_;
};

TEST_F(HttpDownloadTest, TwelveMegabytesComeInThreeInclusiveRanges) {
    const std::string content = noise(12'000'000);
    serve("/fw.bin", content);
    const std::string install = dir_.file("fw.bin");
    const auto result = fetch_file(entry(install, server_.url("/fw.bin"), sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(test::read_file(install + ".morvane.new") == content);
    // A HEAD for the size and a five-byte probe for the zstd magic come first. Each data range
    // ends 5242880 after its start and both ends are included, so it covers 5242881 bytes and the
    // next one starts at 5242881. The last range is not cut to the file size: it asks up to
    // 15728642 of 12000000 bytes.
    EXPECT_EQ(seen("/fw.bin"),
              (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-5242880",
                                        "GET bytes=5242881-10485761", "GET bytes=10485762-15728642"}));
    expect_token_on_every_request();
    EXPECT_EQ(logs(), std::vector<std::string>{"fetching 12000000B from " + server_.url("/fw.bin")});
}

// The progress observer sees the download grow from nothing to the whole
// size, in order; inline content is no download and tells it nothing.
TEST_F(HttpDownloadTest, ProgressObserverFollowsEveryByte) {
    const std::string content = noise(12'000'000);
    serve("/fw.bin", content);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const auto observe = [&calls](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
    };
    // Called by its full name because the fixture's own fetch_file takes no observer.
    const auto result = downloader::fetch_file(
        entry(dir_.file("fw.bin"), server_.url("/fw.bin"), sha256_hex(content)), device_api(), observe);
    ASSERT_TRUE(result) << result.error().report();
    // One call at zero and at least one for each of the three ranges.
    ASSERT_GE(calls.size(), 4U);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{12'000'000}));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{12'000'000}, std::uint64_t{12'000'000}));
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Strictly less: a call that repeats the previous count would fail too.
        EXPECT_LT(calls[i - 1].first, calls[i].first);
        EXPECT_EQ(calls[i].second, 12'000'000U);
    }

    // The vector still holds the calls of the first download, which would hide whether the inline
    // entry adds one.
    calls.clear();
    const auto inline_result = downloader::fetch_file(
        entry(dir_.file("small"), "inline://aGk=", sha256_hex("hi")), device_api(), observe);
    ASSERT_TRUE(inline_result) << inline_result.error().report();
    EXPECT_TRUE(calls.empty());
}

// With `ranges` off, each GET is answered with status 200 and all 6000000 bytes, the probe
// included. The first data request asks for 5242881 bytes, gets the whole file and must take it as
// complete.
TEST_F(HttpDownloadTest, ServerIgnoringRangeIsReadInOneRequest) {
    const std::string content = noise(6'000'000, 7);
    serve("/whole", content, false);
    const std::string install = dir_.file("whole");
    const auto result = fetch_file(entry(install, server_.url("/whole"), sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(test::read_file(install + ".morvane.new") == content);
    // A server that honours ranges would also have seen "GET bytes=5242881-10485761".
    EXPECT_EQ(seen("/whole"), (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-5242880"}));
}

// The content is just the four magic bytes of a zstd frame. At that size no probe is sent, and the
// bytes are stored as they are instead of going to the decompressor.
TEST_F(HttpDownloadTest, TinyFileSkipsTheProbe) {
    const std::string content = "\x28\xB5\x2F\xFD";
    serve("/tiny", content);
    const std::string install = dir_.file("tiny");
    const auto result = fetch_file(entry(install, server_.url("/tiny"), sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(test::read_file(install + ".morvane.new"), content);
    EXPECT_EQ(seen("/tiny"), (std::vector<std::string>{"HEAD -", "GET bytes=0-5242880"}));
    expect_token_on_every_request();
}

// The hash is that of the compressed bytes, while the staging file must hold the decompressed
// ones.
TEST_F(HttpDownloadTest, ZstdDownloadIsDecompressedIntoTheStagingFile) {
    const std::string content = std::string(4'000'000, 'z') + noise(6'000'000, 3);
    const std::string compressed = zstd_compress(content);
    serve("/data.zst", compressed);
    const std::string install = dir_.file("data");
    const auto result = fetch_file(entry(install, server_.url("/data.zst"), sha256_hex(compressed)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(test::read_file(install + ".morvane.new") == content);
    // HEAD, probe and two data ranges: the compressed file is larger than one range, so the frame
    // is decompressed across a request boundary.
    EXPECT_EQ(seen("/data.zst").size(), 4u);
}

// The digest is the right one and only its letter case differs, so the hash comparison must be
// case-sensitive.
TEST_F(HttpDownloadTest, UppercaseHashFailsAndRemovesTheStagingFile) {
    std::string content = noise(100'000, 5);
    serve("/f", content);
    std::string hash = sha256_hex(content);
    // toupper needs a value in the range of unsigned char; a negative char would be undefined
    // behaviour.
    std::ranges::transform(hash, hash.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string install = dir_.file("f");
    const auto result = fetch_file(entry(install, server_.url("/f"), hash));
    ASSERT_FALSE(result);
    // The chain runs from the outer message to its cause. The cause names the entry, which the
    // fixture always calls "f", and the staging file that was removed.
    EXPECT_EQ(result.error().chain(),
              (std::vector<std::string>{"invalid file hash",
                                        "\"f\": the bytes received do not match its hash; "
                                        "staging file \"" +
                                            install + ".morvane.new\" removed"}));
    EXPECT_FALSE(platform::exists(install + ".morvane.new"));
}

// A HEAD reply without "Content-Length": one GET of the first byte tells
// the size, or the download fails as before.
TEST_F(HttpDownloadTest, SizeFromTheFirstByteWhenHeadHasNoLength) {
    struct Case {
        std::string path;
        std::string content;
        int status;  // the answer to "bytes=0-0"
        std::string content_range;
        // Whether the answer settles the size, and with it whether the download succeeds.
        bool sized;
    };
    const std::vector<Case> cases = {
        {"/ranged", noise(6'000'000, 8), 206, "bytes 0-0/6000000", true},
        {"/empty", "", 416, "bytes */0", true},
        {"/unsatisfiable", "hello", 416, "bytes */5", false},
        {"/wrong-range", "hello", 206, "bytes 1-1/5", false},
    };
    for (const auto& c : cases) {
        auto content = std::make_shared<const std::string>(c.content);
        // The case is captured by value because the handler stays registered in server_, which
        // lives longer than `cases`.
        server_.on("GET", c.path, [c, content](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "GET" && req.get_header_value("Range") == "bytes=0-0") {
                res.status = c.status;
                res.set_header("Content-Range", c.content_range);
                // A 206 carries the one byte that its range promises, a 416 carries none.
                const std::string first = c.status == 206 ? content->substr(0, 1) : "";
                res.set_chunked_content_provider("application/octet-stream",
                                                 [first](std::size_t, httplib::DataSink& sink) {
                                                     sink.write(first.data(), first.size());
                                                     sink.done();
                                                     return true;
                                                 });
                return;
            }
            // The HEAD gets no length, and the later probe and data ranges are cut normally.
            answer(req, res, content, true, std::nullopt);
        });
        const std::string install = dir_.file("out" + c.path);
        const auto result = fetch_file(entry(install, server_.url(c.path), sha256_hex(c.content)));
        if (!c.sized) {
            ASSERT_FALSE(result) << c.path;
            EXPECT_EQ(result.error().report(), "no CL header") << c.path;
            EXPECT_EQ(seen(c.path), (std::vector<std::string>{"HEAD -", "GET bytes=0-0"}));
            continue;
        }
        ASSERT_TRUE(result) << c.path << ": " << result.error().report();
        EXPECT_TRUE(test::read_file(install + ".morvane.new") == c.content) << c.path;
    }
    // The byte fetched to learn the size is not kept: the probe and the first data range both
    // start at 0 again.
    EXPECT_EQ(seen("/ranged"),
              (std::vector<std::string>{"HEAD -", "GET bytes=0-0", "GET bytes=0-4", "GET bytes=0-5242880",
                                        "GET bytes=5242881-10485761"}));
    // A size of 0 leaves nothing to probe or fetch, yet the loop above has found an empty staging
    // file.
    EXPECT_EQ(seen("/empty"), (std::vector<std::string>{"HEAD -", "GET bytes=0-0"}));
    expect_token_on_every_request();
}

TEST_F(HttpDownloadTest, SizeAndRequestFailures) {
    // Neither the HEAD nor the GET of the first byte says the size: the
    // server ignores "Range" and sends more than that byte, without a length.
    server_.on("GET", "/unsized", [](const httplib::Request& req, httplib::Response& res) {
        answer(req, res, std::make_shared<const std::string>("abc"), false, std::nullopt);
    });
    // The handler answers the HEAD as well, so the download meets the malformed value when it
    // first asks for the size.
    const auto bad_length = [this](const std::string& path, const std::string& value) {
        server_.on("GET", path, [value](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Length", value);
        });
    };
    bad_length("/letters", "12abc");
    // Ten times 2^64: every character is a digit, so the value fails by overflow and not by its
    // syntax.
    bad_length("/huge", "184467440737095516160");
    // No handler is registered for the path, which makes the server answer 404.
    const std::string missing = server_.url("/missing");
    struct Case {
        std::string location;
        std::string report;
    };
    const std::vector<Case> cases = {
        {server_.url("/unsized"), "no CL header"},
        {server_.url("/letters"), "invalid digit found in string"},
        {server_.url("/huge"), "number too large to fit in target type"},
        {missing, missing + ": status code 404"},
    };
    for (const auto& c : cases) {
        const auto result = fetch_file(entry(dir_.file("out"), c.location, sha256_hex("")));
        ASSERT_FALSE(result) << c.location;
        EXPECT_EQ(result.error().report(), c.report) << c.location;
    }
    expect_token_on_every_request();
}

TEST_F(HttpDownloadTest, RangeAnswersThatDoNotFitEndTheDownload) {
    // The HEAD reports `length` whatever the size of `body`, so the announced size and the bytes
    // sent can disagree.
    const auto serve_with_length = [this](const std::string& path, const std::string& body,
                                          const std::string& length) {
        auto content = std::make_shared<const std::string>(body);
        server_.on("GET", path, [content, length](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, content, true, length);
        });
    };
    // Ten bytes are announced and none come. The probe gets an empty answer too, but the error
    // names the data range, so an empty probe alone does not end the download.
    serve_with_length("/empty", "", "10");
    // Three bytes are announced, but range 0-5242880 returns all ten.
    serve_with_length("/long", "0123456789", "3");
    // The HEAD succeeds, so the failure comes from a later GET and its status ends up in the
    // report.
    server_.on("GET", "/fails", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.set_header("Content-Length", "10");
        } else {
            res.status = 500;
        }
    });
    struct Case {
        std::string path;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"/empty", "no bytes received for range 0-5242880 while 10 bytes remain"},
        {"/long", "received more than the 3 bytes that remain for range 0-5242880"},
        {"/fails", server_.url("/fails") + ": status code 500"},
    };
    for (const auto& c : cases) {
        const auto result = fetch_file(entry(dir_.file("out"), server_.url(c.path), sha256_hex("")));
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().report(), c.report) << c.path;
    }
}

TEST_F(HttpDownloadTest, HostileContentStopsAtItsBoundAndLeavesNoStagingFile) {
    const std::string zeros(std::size_t{64} * 1024 * 1024, '\0');
    const std::string in = dir_.write("zeros", zeros);
    // zstd is run directly because zstd_compress would let the frame declare its size. Without a
    // declared size the limit is 256 times the compressed size, and 64 MiB exceeds that as long as
    // the compressed file stays under 262144 bytes.
    const auto bomb_run =
        test::run_process("/usr/bin/env", {"zstd", "-q", "-f", "--no-content-size", in, "-o", in + ".zst"});
    ASSERT_EQ(bomb_run.exit_code, 0) << bomb_run.err;
    const std::string bomb = test::read_file(in + ".zst");
    serve("/bomb", bomb);
    // The HEAD announces 1000 TiB while a GET would bring no bytes. The expected error is about
    // space and not about an empty range, so the announced size is checked before the data is
    // fetched.
    server_.on("GET", "/endless", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.set_header("Content-Length", "1099511627776000");
        }
    });
    struct Case {
        std::string path;
        std::string hash;
        std::string report_start;
    };
    const std::vector<Case> cases = {
        {"/bomb", sha256_hex(bomb),
         fmt::format("decompressed content is larger than {} bytes", bomb.size() * 256)},
        {"/endless", sha256_hex(""), "not enough space on the file system at \""},
    };
    for (const auto& c : cases) {
        const std::string install = dir_.file("out");
        const auto result = fetch_file(entry(install, server_.url(c.path), c.hash));
        ASSERT_FALSE(result) << c.path;
        // Only the start is compared, as the report goes on with a path that differs from run to
        // run.
        EXPECT_TRUE(result.error().report().starts_with(c.report_start)) << result.error().report();
        EXPECT_FALSE(platform::exists(install + ".morvane.new")) << c.path;
    }
    // A declared content size may go past the ratio: it is the bound then.
    const std::string declared = zstd_compress(std::string(std::size_t{8} * 1024 * 1024, '\0'));
    // Makes sure that the case tests what it should: 8 MiB must be more than 256 times the
    // compressed size, so the compressed file has to be smaller than 32768 bytes. Otherwise the
    // ratio alone would allow the content.
    ASSERT_LT(declared.size() * 256, 8u * 1024 * 1024);
    serve("/declared", declared);
    const auto result = fetch_file(entry(dir_.file("fine"), server_.url("/declared"), sha256_hex(declared)));
    ASSERT_TRUE(result) << result.error().report();
}

// The content begins with the zstd magic, but the probe returns just two of its bytes. The
// download must go by the probe and store the 13 bytes unchanged.
TEST_F(HttpDownloadTest, ProbeAnswerUnderFourBytesMeansNotCompressed) {
    // The space after \xFD ends the hex escape; a letter from a to f directly behind it would
    // become part of the number.
    const std::string content = "\x28\xB5\x2F\xFD and more";
    auto whole = std::make_shared<const std::string>(content);
    auto cut = std::make_shared<const std::string>(content.substr(0, 2));
    server_.on("GET", "/f", [whole, cut](const httplib::Request& req, httplib::Response& res) {
        // The probe is recognised by its range. The HEAD and the data request see the whole
        // content, so the size and the hash still fit.
        const bool probe = req.get_header_value("Range") == "bytes=0-4";
        answer(req, res, probe ? cut : whole, true, std::to_string(whole->size()));
    });
    const std::string install = dir_.file("f");
    const auto result = fetch_file(entry(install, server_.url("/f"), sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(test::read_file(install + ".morvane.new"), content);
}

// "C:" reads as a URL scheme, so the location is not opened as a local path. The scheme appears in
// lower case in the message.
TEST_F(HttpDownloadTest, DriveLetterLocationIsAUrlWithAnUnsupportedScheme) {
    const auto result = fetch_file(entry(dir_.file("out"), "C:\\x", sha256_hex("")));
    ASSERT_FALSE(result);
    // The HTTP agent refuses it before anything is sent.
    EXPECT_TRUE(result.error().message().starts_with("c:\\x: ")) << result.error().report();
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace qor::downloader::testing
