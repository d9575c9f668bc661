#include "files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

namespace qor::devapi {
namespace {

namespace fs = std::filesystem;

// The file `name` names inside `root`, after every link is followed.
std::optional<fs::path> resolve(const std::string& root, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::error_code ec;
    const fs::path base(root);
    fs::path path = fs::canonical(base / fs::path(name).relative_path(), ec);
    if (ec || !fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto [base_end, unused] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    if (base_end != base.end()) {
        return std::nullopt;
    }
    return path;
}

struct Span {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// The bytes one "Range" asks for, from httplib's parsed form (-1 marks an
// absent number); nullopt when nothing of the file is inside it.
std::optional<Span> satisfiable(const httplib::Range& range, std::uint64_t size) {
    const auto [first, last] = range;
    if (first < 0) {  // suffix: the last `last` bytes
        if (last <= 0 || size == 0) {
            return std::nullopt;
        }
        const std::uint64_t length = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
        return Span{size - length, length};
    }
    const auto start = static_cast<std::uint64_t>(first);
    if (start >= size || (last >= 0 && static_cast<std::uint64_t>(last) < start)) {
        return std::nullopt;
    }
    const std::uint64_t end =
        last < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1);
    return Span{start, end - start + 1};
}

void stream_span(httplib::Response& res, const fs::path& path, Span span) {
    if (span.length == 0) {
        res.set_content("", "application/octet-stream");  // sends Content-Length: 0
        return;
    }
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    res.set_content_provider(span.length, "application/octet-stream",
                             [in, span](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 char buffer[64 * 1024];
                                 in->seekg(static_cast<std::streamoff>(span.first + offset));
                                 const auto want =
                                     static_cast<std::streamsize>(std::min(length, sizeof buffer));
                                 in->read(buffer, want);
                                 const std::streamsize got = in->gcount();
                                 return got > 0 && sink.write(buffer, static_cast<std::size_t>(got));
                             });
}

}  // namespace

Entry serve_file(const std::string& root, const std::string& name, const httplib::Request& req,
                 httplib::Response& res) {
    Entry entry{"file", req.method, req.path, 404, "", {{"name", name}}};
    const auto path = resolve(root, name);
    std::error_code ec;
    const std::uint64_t size = path ? fs::file_size(*path, ec) : 0;
    if (!path || ec) {
        res.status = 404;
        entry.line = fmt::format("file: {} {}: no such file", req.method, req.path);
        return entry;
    }
    // The range is applied here; httplib would apply it a second time, and it
    // neither clamps a last byte past the end nor answers 416.
    const httplib::Ranges ranges = req.ranges;
    const_cast<httplib::Request&>(req).ranges.clear();  // the request object is httplib's own, lent as const

    Span span{0, size};
    res.status = 200;
    if (ranges.size() == 1) {
        const auto wanted = satisfiable(ranges.front(), size);
        entry.fields.emplace_back("range", req.get_header_value("Range"));
        if (!wanted) {
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", size));
            entry.status = 416;
            entry.line = fmt::format("file: {} {} {}: outside the {} bytes", req.method, req.path,
                                     req.get_header_value("Range"), size);
            return entry;
        }
        span = *wanted;
        res.status = 206;
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", span.first, span.first + span.length - 1, size));
    }
    // Several ranges are not supported: the whole file is sent, as HTTP allows.
    res.set_header("Accept-Ranges", "bytes");
    stream_span(res, *path, span);
    entry.status = res.status;
    entry.fields.emplace_back("bytes", span.length);
    entry.line = res.status == 206 ? fmt::format("file: {} {} bytes {}-{} of {}", req.method, req.path,
                                                 span.first, span.first + span.length - 1, size)
                                   : fmt::format("file: {} {} {} bytes", req.method, req.path, size);
    return entry;
}

}  // namespace qor::devapi
