/*
 * Checks the URL parser and the form encoder. One table pairs inputs with their serialised href
 * and parts, another pairs inputs with an error kind and message, and a row becomes a test of its
 * own. The parser normalises as it reads, so many hrefs differ from their input.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "support/param_name.hpp"

namespace qor::url {
namespace {

// An input and the parts expected of it. port is empty when the input has none or names the
// scheme's default, such as 443 for https. path leaves out the query and the fragment, which show
// up in href.
struct Good {
    const char* input;
    const char* href;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
};

// GoogleTest finds this by argument-dependent lookup and uses it in messages; without it a failing
// row would be shown as raw bytes.
void PrintTo(const Good& c, std::ostream* os) {
    *os << c.input;
}

// Each case named after its input.
template <class Case>
std::string input_name(const ::testing::TestParamInfo<Case>& info) {
    // Test names must be unique within a suite and made of letters, digits and underscores, so a
    // raw URL will not do.
    return test::param_name(info.index, info.param.input);
}

class UrlParses : public ::testing::TestWithParam<Good> {};

TEST_P(UrlParses, Serialises) {
    const Good& c = GetParam();
    const auto url = parse(c.input);
    // GoogleTest evaluates the streamed text just for a failed assertion, so url.error() is not
    // touched when parsing succeeded.
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    // href also covers credentials, query and fragment, which are not compared separately. In
    // `u:p@w@h` the last `@` ends the credentials, so the earlier one becomes %40.
    EXPECT_EQ(url->href, c.href);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    // `..` cannot climb above the root or, in a file URL, past a drive letter: /C:/a/../../b gives
    // /C:/b.
    EXPECT_EQ(url->path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParses,
    ::testing::Values(
        Good{"https://example.com", "https://example.com/", "https", "example.com", std::nullopt, "/"},
        Good{"  HTTPS://EXAMPLE.com:443/a/b?x=1#f  ", "https://example.com/a/b?x=1#f", "https", "example.com",
             std::nullopt, "/a/b"},
        Good{"http://h:80/", "http://h/", "http", "h", std::nullopt, "/"},
        Good{"http://h:8080", "http://h:8080/", "http", "h", 8080, "/"},
        Good{"ws://h:80/", "ws://h/", "ws", "h", std::nullopt, "/"},
        Good{"wss://h:443/", "wss://h/", "wss", "h", std::nullopt, "/"},
        Good{"ftp://h:21/f", "ftp://h/f", "ftp", "h", std::nullopt, "/f"},
        Good{"https://h:0443/", "https://h/", "https", "h", std::nullopt, "/"},
        Good{"https://h/a/./b/../c/%2e%2E/d", "https://h/a/d", "https", "h", std::nullopt, "/a/d"},
        Good{"https://h/a/..", "https://h/", "https", "h", std::nullopt, "/"},
        Good{"https://h/../../x", "https://h/x", "https", "h", std::nullopt, "/x"},
        Good{"https://h\\a\\b", "https://h/a/b", "https", "h", std::nullopt, "/a/b"},
        Good{"https:h/p", "https://h/p", "https", "h", std::nullopt, "/p"},
        Good{"https:////h/p", "https://h/p", "https", "h", std::nullopt, "/p"},
        Good{"https://h/a b\"<>`{}?q r'#f g", "https://h/a%20b%22%3C%3E%60%7B%7D?q%20r%27#f%20g", "https",
             "h", std::nullopt, "/a%20b%22%3C%3E%60%7B%7D"},
        Good{"https://h/\xc3\xa9", "https://h/%C3%A9", "https", "h", std::nullopt, "/%C3%A9"},
        Good{"https://u:p@w@h/", "https://u:p%40w@h/", "https", "h", std::nullopt, "/"},
        Good{"https://h/\tx\n", "https://h/x", "https", "h", std::nullopt, "/x"},
        Good{"https://%41.com/", "https://a.com/", "https", "a.com", std::nullopt, "/"},
        Good{"https://127.0.0.1:8443/x", "https://127.0.0.1:8443/x", "https", "127.0.0.1", 8443, "/x"},
        Good{"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
        Good{"http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/"},
        Good{"http://0300.0250.1.1./", "http://192.168.1.1/", "http", "192.168.1.1", std::nullopt, "/"},
        Good{"http://[::1]:8080/", "http://[::1]:8080/", "http", "[::1]", 8080, "/"},
        Good{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http", "[::1]", std::nullopt, "/"},
        Good{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http", "[2001:db8::1:0:0:1]",
             std::nullopt, "/"},
        Good{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http", "[::ffff:c0a8:1]",
             std::nullopt, "/"},
        Good{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "http", "[1::2:0:0:3:0]", std::nullopt, "/"},
        Good{"file:///etc/qor.json", "file:///etc/qor.json", "file", "", std::nullopt, "/etc/qor.json"},
        Good{"file://localhost/x", "file:///x", "file", "", std::nullopt, "/x"},
        Good{"file:///C:/a/../../b", "file:///C:/b", "file", "", std::nullopt, "/C:/b"},
        Good{"file:c|/x", "file:///c:/x", "file", "", std::nullopt, "/c:/x"},
        Good{"c:\\m.json", "c:\\m.json", "c", "", std::nullopt, "\\m.json"},
        Good{"C:/m.json", "c:/m.json", "c", "", std::nullopt, "/m.json"},
        Good{"mqtts://broker.example:8883/x?y", "mqtts://broker.example:8883/x?y", "mqtts", "broker.example",
             8883, "/x"},
        Good{"mqtt://Broker", "mqtt://Broker", "mqtt", "Broker", std::nullopt, ""},
        Good{"mailto:a b@c", "mailto:a b@c", "mailto", "", std::nullopt, "a b@c"},
        Good{"foo:/..//p", "foo:/.//p", "foo", "", std::nullopt, "//p"},
        Good{"a+b-c.d:x", "a+b-c.d:x", "a+b-c.d", "", std::nullopt, "x"}),
    input_name<Good>);

struct Bad {
    const char* input;
    // Separates text without a usable scheme from a URL that has one but is malformed.
    ParseError::Kind kind;
    const char* message;
};

void PrintTo(const Bad& c, std::ostream* os) {
    *os << c.input;
}

class UrlFails : public ::testing::TestWithParam<Bad> {};

TEST_P(UrlFails, WithKindAndMessage) {
    const Bad& c = GetParam();
    const auto url = parse(c.input);
    // error() below needs a failed result, so an unexpected success must end the test here.
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href;
    EXPECT_EQ(url.error().kind, c.kind) << c.input;
    EXPECT_EQ(url.error().message, c.message) << c.input;
}

constexpr auto kRelative = ParseError::Kind::RelativeUrlWithoutBase;
constexpr auto kOther = ParseError::Kind::Other;

// 65536 is one above the largest 16-bit port. `a%25b` decodes to `a%b`, and `%` is not allowed in
// a host. A host whose last label is all digits is taken as IPv4, so `a.09` is reported as a bad
// address, not as a bad name. `[::1::]` has two `::`, and an IPv4 tail as in `[::1.2.3]` needs
// four parts.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlFails,
    ::testing::Values(Bad{"", kRelative, "relative URL without a base"},
                      Bad{"manifest.json", kRelative, "relative URL without a base"},
                      Bad{"/var/lib/m.json", kRelative, "relative URL without a base"},
                      Bad{"./m.json", kRelative, "relative URL without a base"},
                      Bad{"1http://h/", kRelative, "relative URL without a base"},
                      Bad{"//h/p", kRelative, "relative URL without a base"},
                      Bad{"https://h:65536/", kOther, "invalid port number"},
                      Bad{"https://h:12a/", kOther, "invalid port number"},
                      Bad{"https://", kOther, "empty host"}, Bad{"https://u@/", kOther, "empty host"},
                      Bad{"https://:443/", kOther, "empty host"},
                      Bad{"https://a<b/", kOther, "invalid domain character"},
                      Bad{"https://a%25b/", kOther, "invalid domain character"},
                      Bad{"foo://a<b/", kOther, "invalid domain character"},
                      Bad{"https://1.2.3.4.5/", kOther, "invalid IPv4 address"},
                      Bad{"https://256.1.1.1/", kOther, "invalid IPv4 address"},
                      Bad{"https://a.09/", kOther, "invalid IPv4 address"},
                      Bad{"https://[::1/", kOther, "invalid IPv6 address"},
                      Bad{"https://[1:2:3:4:5:6:7:8:9]/", kOther, "invalid IPv6 address"},
                      Bad{"https://[::1::]/", kOther, "invalid IPv6 address"},
                      Bad{"https://[::1.2.3]/", kOther, "invalid IPv6 address"}),
    input_name<Bad>);

// A space becomes `+`, so a literal `+` has to be %2B to stay distinct. `*-._` are kept, while
// `~!'()` are escaped. Escaping works byte by byte, so é gives %C3%A9.
TEST(FormEncode, MatchesTheUrlencodedSerializer) {
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({{"label", "my device"}}), "label=my+device");
    EXPECT_EQ(form_encode({{"a", ""}, {"b", "x"}}), "a=&b=x");
    EXPECT_EQ(form_encode({{"k", "AZaz09*-._"}}), "k=AZaz09*-._");
    EXPECT_EQ(form_encode({{"k", "r 7&=+~!'()/?%"}}), "k=r+7%26%3D%2B%7E%21%27%28%29%2F%3F%25");
    EXPECT_EQ(form_encode({{"n\xc3\xa9", "\n\x7f"}}), "n%C3%A9=%0A%7F");
    // The explicit length is needed, since a string built from the bare literal would stop at the
    // zero byte and be empty.
    EXPECT_EQ(form_encode({{std::string("\0", 1), "\xff"}}), "%00=%FF");
}

}  // namespace
}  // namespace qor::url
