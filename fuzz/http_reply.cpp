// The reply side of an HTTP exchange: header lines as libcurl hands them
// over (one call per line, CRLF included; a redirect chain repeats the
// status line), then the body read as text. The input is the raw reply:
// lines up to the first empty one, then the body.
#include "fuzz_common.hpp"
#include "net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = qor::fuzz::text(data, size);
    qor::net::Response response;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
        rest.remove_prefix(line.size());
        qor::net::add_header_line(response, line);
        if (line == "\r\n" || line == "\n") {
            break;
        }
    }
    response.body = std::string(rest);
    response.status = 200;
    response.url = "https://device.example/api/v1/manifest";

    for (const auto& h : response.headers) {
        QOR_FUZZ_CHECK(h.name.find(':') == std::string::npos);
        auto found = response.header(h.name);
        QOR_FUZZ_CHECK(found.has_value());
    }
    static_cast<void>(response.header("Content-Type"));
    static_cast<void>(response.describe());
    qor::net::HttpError error{qor::net::HttpError::Kind::Status, response.url, {}, response};
    static_cast<void>(error.debug());
    static_cast<void>(error.message());

    const std::string received = response.body;
    auto body = qor::net::read_text(response);
    if (body) {
        QOR_FUZZ_CHECK(*body == received);
        QOR_FUZZ_CHECK(body->size() <= qor::net::kMaxTextBody);
    }
    return 0;
}
