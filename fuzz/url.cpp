// The URL layer: parsing fails cleanly or gives a URL whose serialisation
// parses to itself; form encoding of any pairs decodes back to them.
#include "core/url.hpp"

#include <utility>
#include <vector>

#include "fuzz_common.hpp"

namespace {

// Value of one hex digit, or -1. Lowercase digits count as invalid, so an escape such as %2f fails
// the check in `form_decode`.
int hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Inverse of the form encoding for the characters it emits.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must be there: in "%4" the size is 2 and 0 + 2 < 2 fails. "%2F" gives 2
            // * 16 + 15 = 47, a slash.
            QOR_FUZZ_CHECK(i + 2 < s.size());
            const int hi = hex(s[i + 1]);
            const int lo = hex(s[i + 2]);
            QOR_FUZZ_CHECK(hi >= 0 && lo >= 0);
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '*' || c == '-' || c == '.' || c == '_';
            QOR_FUZZ_CHECK(plain);
            out += c;
        }
    }
    return out;
}

void check_form(std::string_view input) {
    // NUL separates the texts: name, value, name, value, ...
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (true) {
        const auto nul = input.find('\0', start);
        // Without a further NUL the count is huge and `substr` cuts it to the rest. `start` is at
        // most the input's size, so a trailing NUL yields one last empty text.
        texts.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        start = nul + 1;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // A name left without a value is dropped: the texts a, b, c give the single pair (a, b).
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
        pairs.emplace_back(texts[i], texts[i + 1]);
    }
    const std::string encoded = qor::url::form_encode(pairs);
    std::vector<std::pair<std::string, std::string>> decoded;
    // No pairs encode to an empty string, which would otherwise fail the '=' check below.
    if (!encoded.empty()) {
        std::string_view rest = encoded;
        while (true) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            // Splits at the first '='. One inside a name or value must come escaped, since
            // `form_decode` rejects a bare one.
            const auto eq = pair.find('=');
            QOR_FUZZ_CHECK(eq != std::string_view::npos);
            decoded.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
            if (amp == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(amp + 1);
        }
    }
    // Order and repeated names count, as whole vectors are compared.
    QOR_FUZZ_CHECK(decoded == pairs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = qor::fuzz::text(data, size);
    auto parsed = qor::url::parse(input);
    if (parsed) {
        auto again = qor::url::parse(parsed->href);
        QOR_FUZZ_CHECK(again.has_value());
        // The serialised form must be a fixed point: parsing it again may not change it.
        QOR_FUZZ_CHECK(again->href == parsed->href);
        QOR_FUZZ_CHECK(again->host == parsed->host && again->port == parsed->port);
        QOR_FUZZ_CHECK(again->path == parsed->path && again->query == parsed->query);
    } else {
        QOR_FUZZ_CHECK(!parsed.error().message.empty());
    }
    // Runs whether or not the input was a URL.
    check_form(input);
    return 0;
}
