// The metadata upload against the loopback HTTPS device API, which records
// the raw request: headers in order, de-chunked body, chunked or not.
#include "backend/metadata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "net/device_api.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/pauses.hpp"
#include "support/temp_dir.hpp"

namespace qor::backend {
namespace {

using namespace std::chrono_literals;

// Joins a device API server, a scratch directory, a log capture and a client with known
// credentials. Uploads run on the calling thread and return once they are finished, so a test can
// inspect the recorded requests and log lines right after upload().
class MetadataUpload : public ::testing::Test {
protected:
    // Removes an observer that a test has set, even if a fatal assertion ended that test early.
    // Such an observer captures locals of the test body by reference and must not stay installed
    // for the next test.
    void TearDown() override { log::set_observer(nullptr); }

    // The short pause replaces the wait between attempts, but not the "1s" in the log text.
    // Passing std::nullopt means that no metadata path is configured.
    void upload(const std::optional<std::string>& metadata_path, std::chrono::milliseconds pause = 10ms) {
        upload_metadata(api_, metadata_path, test::ShortPauses(pause));
    }

    // The boundary named by the request's Content-Type header.
    static std::string boundary_of(const test::RecordedRequest& request) {
        const std::string prefix = "multipart/form-data; boundary=";
        const std::string type = request.header("Content-Type").value_or("");
        EXPECT_TRUE(type.starts_with(prefix)) << type;
        const std::string boundary = type.substr(prefix.size());
        // Letters and digits need no quoting in the header, so the rest of the value can be taken
        // as the boundary itself.
        EXPECT_TRUE(std::regex_match(boundary, std::regex("[A-Za-z0-9]{16}"))) << boundary;
        return boundary;
    }

    // Builds the body byte for byte: a line break before the first delimiter, one part named
    // "file", and a closing delimiter with no line break after it. disposition_tail is either ";
    // filename=..." or empty when no name is sent.
    static std::string expected_body(const std::string& boundary, const std::string& disposition_tail,
                                     const std::string& media_type, const std::string& content) {
        return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"" + disposition_tail +
               "\r\nContent-Type: " + media_type + "\r\n\r\n" + content + "\r\n--" + boundary + "--";
    }

    // Checks level and target of the matching records on the way, so that callers need to compare
    // only the texts.
    std::vector<std::string> lines_starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& r : logs_.starting_with(prefix)) {
            EXPECT_EQ(r.level, log::Level::Error);
            EXPECT_EQ(r.target, "qor::backend");
            out.push_back(r.message);
        }
        return out;
    }

    test::TestServer server_;
    test::TempDir dir_;
    test::LogCapture logs_;
    // Takes its base URL from server_, which therefore has to be declared, and so constructed,
    // before it.
    net::DeviceApi api_{server_.base_url(), std::chrono::seconds(30), {"dev-42", "tok en"}};
};

TEST_F(MetadataUpload, StreamsTheMultipartBodyChunked) {
    // A line that starts like a delimiter must pass through as plain content.
    std::string content = "{\"k\":\"v\"}\r\n--not-a-boundary\r\n";
    for (int i = 0; i < 70000; ++i) {
        // Cycles through the byte values 0 to 250, so NULs and bytes that are not UTF-8 are
        // included. The period of 251 does not divide the usual power-of-two buffer sizes, so a
        // lost or repeated block would shift the pattern and fail the comparison.
        content += static_cast<char>(i % 251);
    }
    server_.reply("POST", "/metadata", {201, ""});

    upload(dir_.write("device.json", content));

    const auto requests = server_.requests("/metadata");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.request_line, "POST /metadata HTTP/1.1");
    EXPECT_TRUE(r.chunked);
    // HTTP does not allow a length next to chunked transfer coding, so this header has to be
    // absent.
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_EQ(r.header("Authorization"), "Bearer tok en");
    EXPECT_EQ(r.header("Morvane-Device-ID"), "dev-42");
    // Keeps the three headers that matter in the order they arrived and skips those the HTTP
    // library adds.
    std::vector<std::string> own;
    for (const auto& name : r.header_names()) {
        if (name == "Content-Type" || name == "Authorization" || name == "Morvane-Device-ID") {
            own.push_back(name);
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"Content-Type", "Authorization", "Morvane-Device-ID"}));
    const std::string boundary = boundary_of(r);
    EXPECT_EQ(r.body, expected_body(boundary, "; filename=\"device.json\"", "application/json", content));
    // A successful upload is silent.
    EXPECT_TRUE(logs_.records().empty());
}

TEST_F(MetadataUpload, FileNameAndMediaType) {
    struct Case {
        std::string name;
        std::string disposition_tail;
        std::string media_type;
    };
    // The media type follows the extension regardless of case, and a missing or unknown extension
    // gives application/octet-stream. A double quote in the name is sent as %22, since a bare one
    // would end the quoted file name. In the last case the name is left out but the type is still
    // taken from ".txt".
    const Case cases[] = {
        {"notes.TXT", "; filename=\"notes.TXT\"", "text/plain"},
        {"blob", "; filename=\"blob\"", "application/octet-stream"},
        {"data.qwz", "; filename=\"data.qwz\"", "application/octet-stream"},
        {"we\"ird.json", "; filename=\"we%22ird.json\"", "application/json"},
        {"caf\xE9.txt", "", "text/plain"},  // not UTF-8: no file name
    };
    server_.reply("POST", "/metadata", {200, ""});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A numbered directory per case keeps the files apart. Only the last path component is
        // sent, so "0/notes.TXT" is announced as "notes.TXT".
        upload(dir_.write(std::to_string(i) + "/" + c.name, "x"));
        const auto requests = server_.requests("/metadata");
        // The server keeps earlier requests, so after case i there must be i + 1 of them, one for
        // each upload.
        ASSERT_EQ(requests.size(), i + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r.body, expected_body(boundary_of(r), c.disposition_tail, c.media_type, "x"));
    }
}

// 400 and 401 are final answers: one error line is logged and upload() returns without another
// attempt.
TEST_F(MetadataUpload, RefusalsEndTheUpload) {
    const std::pair<int, const char*> cases[] = {
        {400, "Metadata file has invalid format -- cannot upload"},
        {401, "Unauthorized device"},
    };
    const std::string path = dir_.write("m.json", "{}");
    for (const auto& [status, message] : cases) {
        SCOPED_TRACE(status);
        server_.reply("POST", "/metadata", {status, "no"});
        // The capture is not cleared between the cases, so the new record is counted from here.
        const std::size_t before = logs_.records().size();
        upload(path);
        const auto records = logs_.records();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().level, log::Level::Error);
        EXPECT_EQ(records.back().target, "qor::backend");
        EXPECT_EQ(records.back().message, message);
    }
    // Two uploads made two requests, so neither refusal was retried.
    EXPECT_EQ(server_.requests("/metadata").size(), 2u);
}

TEST_F(MetadataUpload, OtherStatusesAreRetriedEverySecondWithFreshBoundaries) {
    server_.replies("POST", "/metadata",
                    {{500, "down"}, {503, "busy", "text/plain", {}, "Not Now"}, {202, ""}});

    const auto started = std::chrono::steady_clock::now();
    // Uses the real pause instead of the fixture's 10 ms, because the timing is part of what is
    // tested.
    upload(dir_.write("m.json", "{}"), kMetadataRetryPause);
    // Two failed attempts mean two pauses of one second before the 202 ends the upload.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);

    const std::string url = server_.url("metadata");
    EXPECT_EQ(
        lines_starting_with("can't upload metadata"),
        (std::vector<std::string>{
            "can't upload metadata, will try again in 1s -- Unexpected return response: Response[status: "
            "500, status_text: Internal Server Error, url: " +
                url + "]",
            "can't upload metadata, will try again in 1s -- Unexpected return response: Response[status: "
            "503, status_text: Not Now, url: " +
                url + "]",
        }));
    const auto requests = server_.requests("/metadata");
    ASSERT_EQ(requests.size(), 3u);
    // A new boundary for each attempt shows that the multipart body is built again and not
    // replayed.
    EXPECT_NE(boundary_of(requests[0]), boundary_of(requests[1]));
    EXPECT_NE(boundary_of(requests[1]), boundary_of(requests[2]));
}

TEST_F(MetadataUpload, TransportErrorsAndVanishedFilesAreRetried) {
    const std::string path = dir_.write("m.json", "{}");
    // A redirect to a URL that is not https fails as a transport error.
    server_.redirect("POST", "/metadata", "http://127.0.0.1:9/metadata");
    // Runs on the uploading thread between attempts: first the redirect, then
    // a missing file, then everything in order.
    std::vector<std::string> lines;
    log::set_observer([&](log::Level, std::string_view, std::string_view message) {
        lines.emplace_back(message);
        if (lines.size() == 1) {
            server_.reply("POST", "/metadata", {200, ""});
            std::filesystem::remove(path);
        } else if (lines.size() == 2) {
            test::write_file(path, "{}");
        }
    });
    upload(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(
        lines[0].starts_with("can't upload metadata, will try again in 1s -- Upload error: Transport("))
        << lines[0];
    // A file that vanishes between attempts is an error worth retrying, unlike one that is absent
    // from the start, which ends the upload quietly.
    EXPECT_EQ(lines[1],
              "can't upload metadata, will try again in 1s -- No such file or directory (os error 2)");
    // There were three attempts but two requests, because the attempt without a file failed before
    // reaching the server.
    EXPECT_EQ(server_.requests("/metadata").size(), 2u);
}

// Neither a missing setting nor a missing file is treated as an error: both log at Info and return
// without a request or a retry.
TEST_F(MetadataUpload, NothingToUpload) {
    upload(std::nullopt);
    upload(dir_.file("absent.json"));
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "No metadata file set in config");
    EXPECT_EQ(records[1].message, "No metadata file present");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, log::Level::Info);
    }
    EXPECT_TRUE(server_.requests().empty());
}

// With 62 possible characters in 16 places, a repeat among 50 random values is practically
// impossible, so one would mean that the generator does not start afresh.
TEST(MetadataBoundary, SixteenLettersOrDigitsFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string b = make_boundary();
        EXPECT_TRUE(std::regex_match(b, std::regex("[A-Za-z0-9]{16}"))) << b;
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace qor::backend
