/*
 * Splits a multipart/form-data body into its parts in one pass and copies each part out, so the
 * result doesn't depend on the request's buffers. parse_multipart takes the boundary from the
 * Content-Type, finds the first delimiter and then cuts the body from one delimiter to the next;
 * read_part separates the headers of each piece from its content. Both use parameter to read
 * header values. The first malformed part fails the whole body.
 */
#include "multipart.hpp"

#include <algorithm>
#include <cctype>

namespace qor::devapi {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// tolower needs a value in the range of unsigned char; a negative char would be undefined
// behaviour.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// `name=value` parameters after the first ";" of a header value; quoted
// values lose their quotes and backslash escapes.
std::optional<std::string> parameter(std::string_view value, std::string_view wanted) {
    // i stands on the ";" before the next parameter, or is npos when none is left. The key is
    // lowered before it is compared, so wanted must be lower case; if a name occurs twice, the
    // first one wins.
    constexpr auto npos = std::string_view::npos;
    std::size_t i = value.find(';');
    while (i != npos) {
        ++i;
        const auto eq = value.find('=', i);
        const auto semi = value.find(';', i);
        if (eq == npos || (semi != npos && semi < eq)) {
            i = semi;  // a parameter without a value
            continue;
        }
        const std::string key = lower(trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) {
            ++j;
        }
        std::string parsed;
        if (j < value.size() && value[j] == '"') {
            // A ";" inside the quotes is part of the value, as in name="a;b", because the search
            // for the next parameter starts only after the closing quote. Without a closing quote
            // the value runs to the end of the text.
            for (++j; j < value.size() && value[j] != '"'; ++j) {
                if (value[j] == '\\' && j + 1 < value.size()) {
                    ++j;
                }
                parsed += value[j];
            }
            i = value.find(';', j);
        } else {
            i = value.find(';', j);
            parsed = std::string(trim(value.substr(j, i == npos ? npos : i - j)));
        }
        if (key == wanted) {
            return parsed;
        }
    }
    return std::nullopt;
}

Result<FormPart> read_part(std::string_view part) {
    FormPart out;
    const auto head_end = part.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return fail("a part without a blank line after its headers");
    }
    // The content is taken byte for byte. The CRLF before the next boundary belongs to the
    // delimiter, so it is not in the part.
    out.content = std::string(part.substr(head_end + 4));
    std::string_view head = part.substr(0, head_end);
    bool disposition = false;
    while (!head.empty()) {
        const auto eol = head.find(kCrlf);
        const std::string_view line = head.substr(0, eol);
        // The last header line has no CRLF, since the search for the blank line cut it off; an
        // empty rest ends the loop.
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail("a part header without a colon");
        }
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            disposition = lower(value.substr(0, value.find(';'))) == "form-data";
            out.name = parameter(value, "name").value_or("");
            // Stays nullopt when the parameter is absent, which differs from filename="".
            out.filename = parameter(value, "filename");
        } else if (name == "content-type") {
            out.content_type = std::string(value);
        }
    }
    if (!disposition) {
        return fail("a part without \"Content-Disposition: form-data\"");
    }
    return out;
}

}  // namespace

Result<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body) {
    if (lower(content_type.substr(0, content_type.find(';'))) != "multipart/form-data") {
        return fail("not multipart/form-data");
    }
    const auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty()) {
        return fail("no boundary in the Content-Type");
    }
    // The delimiter includes the CRLF before the dashes, so the same characters in the middle of a
    // line don't end a part.
    const std::string delimiter = "\r\n--" + *boundary;
    // A preamble, even an empty one, ends with the CRLF of the first delimiter.
    std::size_t at = body.starts_with(std::string_view(delimiter).substr(2)) ? 0 : body.find(delimiter);
    if (at == std::string_view::npos) {
        return fail("no boundary in the body");
    }
    // Steps over the first delimiter, which lacks its CRLF if the body starts with the dashes.
    // With boundary XY the delimiter is 6 bytes: "--XY" at the start skips 4, while "\r\n--XY" at
    // the start or after a preamble skips 6.
    at += at == 0 && !body.starts_with(kCrlf) ? delimiter.size() - 2 : delimiter.size();
    std::vector<FormPart> parts;
    for (;;) {
        // Here at stands just behind a boundary. A body that holds only the closing one, such as
        // "--XY--", gives an empty list and no error.
        if (body.substr(at).starts_with("--")) {
            return parts;  // the closing delimiter; an epilogue is ignored
        }
        // Spaces and tabs may pad a boundary line before its CRLF.
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) {
            ++at;
        }
        if (!body.substr(at).starts_with(kCrlf)) {
            return fail("a boundary line with text after it");
        }
        // The search starts right after the CRLF of the boundary line, so that CRLF can't also
        // count as the start of the next delimiter.
        at += 2;
        const auto next = body.find(delimiter, at);
        if (next == std::string_view::npos) {
            return fail("no closing boundary");
        }
        auto part = read_part(body.substr(at, next - at));
        if (!part) {
            return std::unexpected(std::move(part.error()));
        }
        parts.push_back(std::move(*part));
        at = next + delimiter.size();
    }
}

}  // namespace qor::devapi
