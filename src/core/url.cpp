// A URL parser following the WHATWG basic URL parser without a base URL and
// without state overrides: that is all the agent needs (absolute URLs from the
// configuration, manifests and the environment). Works on the UTF-8 bytes.
#include "core/url.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "core/text.hpp"

namespace qor::url {
namespace {

// Stands for the end of input. Bytes are widened through unsigned char to 0 to 255 before they are
// compared with it, so 0xFF can't be mistaken for it.
constexpr int kEof = -1;

// Names which printable ASCII characters a part of a URL has to escape; in_set holds the
// characters. Bytes outside 0x20 to 0x7e are escaped in each of the sets, and C0Control adds
// nothing to them.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7e) {
        return true;
    }
    const auto has = [b](std::string_view chars) {
        return chars.find(static_cast<char>(b)) != std::string_view::npos;
    };
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return has(" \"<>`");
    case EncodeSet::Query:
        return has(" \"#<>");
    case EncodeSet::SpecialQuery:
        return has(" \"#<>'");
    case EncodeSet::Path:
        return has(" \"#<>?`{}");
    case EncodeSet::Userinfo:
        return has(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

// No set contains '%', so an escape already in the input passes unchanged: "%20" stays "%20" and
// does not become "%2520".
void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
    if (in_set(b, set)) {
        out += fmt::format("%{:02X}", b);
    } else {
        out += static_cast<char>(b);
    }
}

std::string encode_all(std::string_view bytes, EncodeSet set) {
    std::string out;
    for (const char c : bytes) {
        append_encoded(out, static_cast<unsigned char>(c), set);
    }
    return out;
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return hex_digit_value(c) >= 0;
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// file has no default port but is special all the same. Special schemes take '\' for '/', have
// their hosts checked as domains or IPv4 addresses, and end up with at least one path segment.
bool is_special(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

bool is_forbidden_host(unsigned char c) {
    // The length is given because the list begins with a NUL byte, where a plain C string would
    // end.
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(static_cast<char>(c)) !=
           std::string_view::npos;
}
// A domain is tested after percent-decoding, so a '%' still there is a broken escape or a decoded
// "%25"; both are refused.
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f;
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// path() tests a segment while it is still encoded, so dots written as "%2e" in either case have
// to count here; otherwise "/a/%2e%2E/b" would keep its upward step.
bool is_double_dot(std::string_view s) {
    std::string l;
    for (const char c : s) {
        l += lower(c);
    }
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

ParseError other(std::string message) {
    return ParseError{ParseError::Kind::Other, std::move(message)};
}

// --- hosts ------------------------------------------------------------------

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The prefix goes before the digits are read, so "0x" alone is the number 0, while "08" is
    // refused because 8 is no octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        const bool ok = radix == 16 ? is_hex(c) : (radix == 8 ? (c >= '0' && c <= '7') : is_digit(c));
        if (!ok) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_digit_value(c));
        // The cap lies above 2^32, the largest limit parse_ipv4 tests against, so a capped value
        // still fails there. Without it a long run of digits could wrap round to a small number
        // that passes.
        if (value > 0xffffffffULL * 256) {
            value = 0xffffffffULL * 256;  // saturate: far too large anyway
        }
    }
    return value;
}

// Gives at least one part, as an empty string yields one empty part, so callers may use back().
// One trailing dot is ignored: "1.2." gives "1" and "2", while "1..2" keeps its empty middle part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    return parts;
}

// Decides from the last part alone whether a domain must be an IPv4 address. "a.08" counts through
// all_digits although 08 is no octal number, so parse_host sends it to parse_ipv4, where it fails
// instead of passing as a name.
bool ends_in_number(std::string_view domain) {
    const auto parts = split_dots(domain);
    const std::string_view last = parts.back();
    if (last.empty()) {
        return false;
    }
    bool all_digits = true;
    for (const char c : last) {
        all_digits = all_digits && is_digit(c);
    }
    return all_digits || ipv4_number(last).has_value();
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view domain) {
    const auto parts = split_dots(domain);
    if (parts.size() > 4) {
        return std::unexpected(other("invalid IPv4 address"));
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = ipv4_number(part);
        if (!n) {
            return std::unexpected(other("invalid IPv4 address"));
        }
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::unexpected(other("invalid IPv4 address"));
        }
    }
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::unexpected(other("invalid IPv4 address"));
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                       address & 0xff);
}

// Reads the text between the brackets into eight 16-bit pieces. `piece` is the next slot to fill
// and `compress` the slot just after the "::", which takes one slot itself. Pieces read after it
// are stored as they come and moved to the end once their number is known.
std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6_pieces(std::string_view in) {
    const auto invalid = [] { return std::unexpected(other("invalid IPv6 address")); };
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return invalid();
        }
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) {
            return invalid();
        }
        // The ':' after a piece has been consumed already, so one found here is the second of a
        // "::". That may occur once, since with two the length of each gap would be unknown.
        if (at(p) == ':') {
            if (compress) {
                return invalid();
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return invalid();
            }
            p -= length;
            if (piece > 6) {
                return invalid();
            }
            std::size_t numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return invalid();
                    }
                }
                if (!is_digit(at(p))) {
                    return invalid();
                }
                while (is_digit(at(p))) {
                    const int number = at(p) - '0';
                    // -1 marks that no digit has been read yet, which sets it apart from a leading
                    // zero: "0" is accepted, "01" is refused.
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return invalid();
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) {
                        return invalid();
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return invalid();
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) {
                return invalid();
            }
        } else if (at(p) != kEof) {
            return invalid();
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces after the gap to the end, last one first, and the zeros they displace fill
    // the gap. In "1::2" the 2 sits in slot 2 with compress 2 and piece 3, so one swap puts it in
    // slot 7.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> best;
    // Starting at 1 with a strict comparison keeps a lone zero piece as "0" and lets the first of
    // equally long runs win: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (best && *best == i) {
            // The piece before the gap has already written its ':', so one more completes the
            // "::"; at the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) {
            out += ':';
        }
    }
    return out + "]";
}

// Brackets mean IPv6, a non-special scheme keeps an opaque host that is just checked and escaped,
// and a special one gets a lower-case domain or an IPv4 address. For the last, decoding has to
// come before the tests: "a%2Fb" is refused for its '/', and "%31.2" is read as the address
// 1.0.0.2.
std::expected<std::string, ParseError> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') {
            return std::unexpected(other("invalid IPv6 address"));
        }
        // An opening bracket with a different closing bracket after it means at least two
        // characters, so the length can't wrap.
        auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
        if (!pieces) {
            return std::unexpected(pieces.error());
        }
        return serialize_ipv6(*pieces);
    }
    if (!special) {
        for (const char c : input) {
            if (is_forbidden_host(static_cast<unsigned char>(c))) {
                return std::unexpected(other("invalid domain character"));
            }
        }
        return encode_all(input, EncodeSet::C0Control);
    }
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Internationalised names would need the IDNA mapping tables.
            return std::unexpected(other("invalid international domain name"));
        }
        c = lower(c);
    }
    if (domain.empty()) {
        return std::unexpected(other("empty host"));
    }
    for (const char c : domain) {
        if (is_forbidden_domain(static_cast<unsigned char>(c))) {
            return std::unexpected(other("invalid domain character"));
        }
    }
    if (ends_in_number(domain)) {
        return parse_ipv4(domain);
    }
    return domain;
}

// --- the state machine ----------------------------------------------------

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    PathOrAuthority,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

struct Parsed {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Trims controls and spaces from both ends, then drops tabs and line breaks inside the text too,
// so a URL broken over two lines is joined. Parsing comes after this, so the states never meet
// those characters.
std::string clean_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
        text.remove_suffix(1);
    }
    std::string out;
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// Walks the input byte by byte: step() acts on `c_` according to `state_` and picks the next
// state, while `buffer_` collects the part being read. A finished part empties the buffer, except
// for a drive letter that file_host() leaves to path(). One object serves one input, as run()
// moves the result out.
class Parser {
public:
    explicit Parser(std::string input) : in_(std::move(input)) {}

    std::expected<Parsed, ParseError> run() {
        for (;; ++p_) {
            c_ = p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof;
            if (auto r = step(); !r) {
                return std::unexpected(r.error());
            }
            // The end of input goes through step() too, since states such as Host and Path store
            // their part there. The loop stops once the end was handled without a reread;
            // otherwise the new state gets to see the end as well.
            if (c_ == kEof && !again_) {
                break;
            }
            if (again_) {
                --p_;
                again_ = false;
            }
        }
        return std::move(url_);
    }

private:
    std::string in_;
    std::size_t p_ = 0;
    int c_ = kEof;
    bool again_ = false;  // re-read the current position in the new state
    State state_ = State::SchemeStart;
    Parsed url_;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;

    [[nodiscard]] bool special() const { return is_special(url_.scheme); }
    [[nodiscard]] std::string_view remaining() const {
        return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
    }
    [[nodiscard]] bool end_of_authority() const {
        return c_ == kEof || c_ == '/' || c_ == '?' || c_ == '#' || (special() && c_ == '\\');
    }
    void reread(State next) {
        state_ = next;
        again_ = true;
    }

    std::expected<void, ParseError> step() {
        switch (state_) {
        case State::SchemeStart:
            if (is_alpha(c_)) {
                buffer_ += lower(static_cast<char>(c_));
                state_ = State::Scheme;
                return {};
            }
            return std::unexpected(
                ParseError{ParseError::Kind::RelativeUrlWithoutBase, "relative URL without a base"});
        case State::Scheme:
            return scheme();
        case State::SpecialAuthoritySlashes:
            if (c_ == '/' && remaining().starts_with('/')) {
                state_ = State::SpecialAuthorityIgnoreSlashes;
                ++p_;
            } else {
                reread(State::SpecialAuthorityIgnoreSlashes);
            }
            return {};
        case State::PathOrAuthority:
            // scheme() has skipped one '/' already, so another one here means "//" and an
            // authority follows; "x:/a" has a path and no host.
            if (c_ == '/') {
                state_ = State::Authority;
            } else {
                reread(State::Path);
            }
            return {};
        case State::SpecialAuthorityIgnoreSlashes:
            if (c_ != '/' && c_ != '\\') {
                reread(State::Authority);
            }
            return {};
        case State::Authority:
            return authority();
        case State::Host:
            return host();
        case State::Port:
            return port();
        case State::File:
            url_.host = "";
            if (c_ == '/' || c_ == '\\') {
                state_ = State::FileSlash;
            } else {
                reread(State::Path);
            }
            return {};
        case State::FileSlash:
            if (c_ == '/' || c_ == '\\') {
                state_ = State::FileHost;
            } else {
                reread(State::Path);
            }
            return {};
        case State::FileHost:
            return file_host();
        case State::PathStart:
            return path_start();
        case State::Path:
            path();
            return {};
        case State::OpaquePath:
            if (c_ == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (c_ == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            } else if (c_ != kEof) {
                // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set on entering this state
                append_encoded(*url_.opaque_path, static_cast<unsigned char>(c_), EncodeSet::C0Control);
            }
            return {};
        case State::Query:
            if (c_ == '#' || c_ == kEof) {
                // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set on entering this state
                *url_.query += encode_all(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer_.clear();
                if (c_ == '#') {
                    url_.fragment = "";
                    state_ = State::Fragment;
                }
            } else {
                buffer_ += static_cast<char>(c_);
            }
            return {};
        case State::Fragment:
            if (c_ != kEof) {
                // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set on entering this state
                append_encoded(*url_.fragment, static_cast<unsigned char>(c_), EncodeSet::Fragment);
            }
            return {};
        }
        return {};
    }

    // Collects the scheme up to the ':' and chooses the route through the machine from it and the
    // byte that follows. "example.com" reaches the end without a ':' and is reported as relative,
    // while "localhost:80" has the scheme "localhost" and the opaque path "80".
    std::expected<void, ParseError> scheme() {
        if (is_alpha(c_) || is_digit(c_) || c_ == '+' || c_ == '-' || c_ == '.') {
            buffer_ += lower(static_cast<char>(c_));
            return {};
        }
        if (c_ != ':') {
            return std::unexpected(
                ParseError{ParseError::Kind::RelativeUrlWithoutBase, "relative URL without a base"});
        }
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
            state_ = State::File;
        } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
        } else if (remaining().starts_with('/')) {
            state_ = State::PathOrAuthority;
            ++p_;
        } else {
            url_.opaque_path = "";
            state_ = State::OpaquePath;
        }
        return {};
    }

    std::expected<void, ParseError> authority() {
        if (c_ == '@') {
            // The previous '@' turned out to be part of the credentials, so it is put back
            // encoded: "a@b@h" has the username "a%40b".
            if (at_sign_seen_) {
                buffer_.insert(0, "%40");
            }
            at_sign_seen_ = true;
            for (const char b : buffer_) {
                // The first ':' separates the password, and later ones are data, written as "%3A".
                // The flag is a member because an '@' in the credentials splits them over several
                // passes.
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_encoded(password_token_seen_ ? url_.password : url_.username,
                               static_cast<unsigned char>(b), EncodeSet::Userinfo);
            }
            buffer_.clear();
        } else if (end_of_authority()) {
            if (at_sign_seen_ && buffer_.empty()) {
                return std::unexpected(other("empty host"));
            }
            // The buffer holds raw input since the last '@' or the slashes, so its length is the
            // distance back to the host's first byte. Encoded text in it would break that.
            p_ -= buffer_.size();
            buffer_.clear();
            reread(State::Host);
        } else {
            buffer_ += static_cast<char>(c_);
        }
        return {};
    }

    std::expected<void, ParseError> host() {
        if (c_ == ':' && !inside_brackets_) {
            if (buffer_.empty()) {
                return std::unexpected(other("empty host"));
            }
            auto h = parse_host(buffer_, special());
            if (!h) {
                return std::unexpected(h.error());
            }
            url_.host = std::move(*h);
            buffer_.clear();
            state_ = State::Port;
        } else if (end_of_authority()) {
            if (special() && buffer_.empty()) {
                return std::unexpected(other("empty host"));
            }
            auto h = parse_host(buffer_, special());
            if (!h) {
                return std::unexpected(h.error());
            }
            url_.host = std::move(*h);
            buffer_.clear();
            reread(State::PathStart);
        } else {
            inside_brackets_ = c_ == '[' ? true : (c_ == ']' ? false : inside_brackets_);
            buffer_ += static_cast<char>(c_);
        }
        return {};
    }

    std::expected<void, ParseError> port() {
        if (is_digit(c_)) {
            buffer_ += static_cast<char>(c_);
            return {};
        }
        if (!end_of_authority()) {
            return std::unexpected(other("invalid port number"));
        }
        if (!buffer_.empty()) {
            std::uint32_t value = 0;
            for (const char d : buffer_) {
                value = value * 10 + static_cast<std::uint32_t>(d - '0');
                // Tested after each digit, so value stays below 655360 and can't overflow however
                // many digits there are. Leading zeros are accepted: "00080" is 80.
                if (value > 65535) {
                    return std::unexpected(other("invalid port number"));
                }
            }
            const auto port = static_cast<std::uint16_t>(value);
            url_.port = default_port(url_.scheme) == port ? std::nullopt : std::optional(port);
            buffer_.clear();
        }
        reread(State::PathStart);
        return {};
    }

    // A ':' starts no port here. It is collected, and then completes a drive letter, belongs to a
    // bracketed IPv6 address or makes parse_host refuse the host.
    std::expected<void, ParseError> file_host() {
        if (c_ != kEof && c_ != '/' && c_ != '\\' && c_ != '?' && c_ != '#') {
            buffer_ += static_cast<char>(c_);
            return {};
        }
        if (is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first segment.
            reread(State::Path);
            return {};
        }
        if (!buffer_.empty()) {
            auto h = parse_host(buffer_, true);
            if (!h) {
                return std::unexpected(h.error());
            }
            url_.host = *h == "localhost" ? "" : std::move(*h);
            buffer_.clear();
        }
        reread(State::PathStart);
        return {};
    }

    std::expected<void, ParseError> path_start() {
        if (special()) {
            if (c_ == '/' || c_ == '\\') {
                state_ = State::Path;
            } else {
                reread(State::Path);
            }
        } else if (c_ == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c_ == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        } else if (c_ != kEof) {
            if (c_ == '/') {
                state_ = State::Path;
            } else {
                reread(State::Path);
            }
        }
        return {};
    }

    void shorten_path() {
        if (url_.scheme == "file" && url_.path.size() == 1 && is_normalized_drive_letter(url_.path[0])) {
            return;
        }
        if (!url_.path.empty()) {
            url_.path.pop_back();
        }
    }

    // Encodes bytes into the buffer and files the segment at a slash, '?', '#' or the end.
    // "/a/b/../c" stores a and b, removes b at the dots and stores c, so the stored path never
    // contains a dot segment.
    void path() {
        const bool slash = c_ == '/' || (special() && c_ == '\\');
        if (!slash && c_ != kEof && c_ != '?' && c_ != '#') {
            append_encoded(buffer_, static_cast<unsigned char>(c_), EncodeSet::Path);
            return;
        }
        if (is_double_dot(buffer_)) {
            shorten_path();
            // A dot segment with no slash after it still names a directory, so an empty segment is
            // added to keep the final '/': "/a/b/.." gives "/a/".
            if (!slash) {
                url_.path.emplace_back();
            }
        } else if (is_single_dot(buffer_)) {
            if (!slash) {
                url_.path.emplace_back();
            }
        } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
        }
        buffer_.clear();
        if (c_ == '?') {
            url_.query = "";
            state_ = State::Query;
        } else if (c_ == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
        }
    }
};

std::string serialize_path(const Parsed& p) {
    if (p.opaque_path) {
        return *p.opaque_path;
    }
    std::string out;
    for (const auto& segment : p.path) {
        out += '/';
        out += segment;
    }
    return out;
}

// Writes href from the parts and then moves them into the Url, so href has to be complete before
// the moves begin.
Url to_url(Parsed p) {
    Url url;
    url.href = p.scheme + ":";
    if (p.host) {
        url.href += "//";
        if (!p.username.empty() || !p.password.empty()) {
            url.href += p.username;
            if (!p.password.empty()) {
                url.href += ":" + p.password;
            }
            url.href += "@";
        }
        url.href += *p.host;
        if (p.port) {
            url.href += fmt::format(":{}", *p.port);
        }
    } else if (!p.opaque_path && p.path.size() > 1 && p.path[0].empty()) {
        url.href += "/.";
    }
    url.path = serialize_path(p);
    url.href += url.path;
    if (p.query) {
        url.href += "?" + *p.query;
    }
    if (p.fragment) {
        url.href += "#" + *p.fragment;
    }
    url.scheme = std::move(p.scheme);
    url.username = std::move(p.username);
    url.password = std::move(p.password);
    // An empty host and no host both give "" here; the "//" in href is what tells them apart.
    url.host = p.host.value_or("");
    url.port = p.port;
    url.query = std::move(p.query);
    url.fragment = std::move(p.fragment);
    return url;
}

}  // namespace

std::expected<Url, ParseError> parse(std::string_view text) {
    auto parsed = Parser(clean_input(text)).run();
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return to_url(std::move(*parsed));
}

// Form encoding has rules of its own: a space becomes '+', so a '+' in the data has to become
// "%2B". The pair "a b" and "1+2" gives "a+b=1%2B2".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto encode = [](std::string_view s) {
        std::string out;
        for (const char ch : s) {
            const auto b = static_cast<unsigned char>(ch);
            if (is_alpha(b) || is_digit(b) || b == '*' || b == '-' || b == '.' || b == '_') {
                out += ch;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += fmt::format("%{:02X}", b);
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // A pair adds at least its '=', so `out` is empty just before the first one, even when
        // name and value are empty.
        if (!out.empty()) {
            out += '&';
        }
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

}  // namespace qor::url
