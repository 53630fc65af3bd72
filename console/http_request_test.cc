/*
 * Table-driven tests of the request-head functions: each case feeds a raw buffer or header value
 * and checks the returned verdict or the extracted strings. SCOPED_TRACE or a streamed message
 * names the failing input. The cases pin the edge behaviour the guards rely on: duplicate and
 * blank header lines, bytes after the blank line, the line-end rules and the exact size limit.
 */
#include "console/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace console {

namespace {

TEST(HttpRequestTest, RequestTarget) {
  struct Case { std::string request; bool ok; const char* path; const char* query; };
  // Among the failing cases, "GET /" has no second space and "GET " ends at its only space.
  const std::vector<Case> cases = {
      {"GET /api/set?smooth=1&on=0 HTTP/1.1\r\n\r\n", true, "/api/set", "smooth=1&on=0"},
      {"GET / HTTP/1.1\r\n", true, "/", ""},
      {"POST /a?b?c HTTP/1.1", true, "/a", "b?c"},
      {"GET /x\r\nHost: a b", true, "/x\r\nHost:", ""},  // the second space may lie beyond the first line
      {"GET\r\n", false, "", ""},
      {"GET /", false, "", ""},
      {"GET ", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Outputs start as "?" so a passing case proves both were overwritten, including query being
    // cleared.
    std::string path = "?", query = "?";
    // ASSERT_EQ ends the whole test on a wrong verdict, because path and query would then mean
    // nothing.
    ASSERT_EQ(ParseRequestTarget(c.request, &path, &query), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.path);
      EXPECT_EQ(query, c.query);
    }
  }
}

TEST(HttpRequestTest, TrimLower) {
  EXPECT_EQ(TrimLower(" \tHoSt \t\r"), "host");
  // A leading CR is not trimmed, while the trailing one in the first case is.
  EXPECT_EQ(TrimLower("\r x"), "\r x");
  // Only ASCII is lower-cased: the non-ASCII letter stays and B becomes b.
  EXPECT_EQ(TrimLower("ÄB"), "Äb");
  EXPECT_EQ(TrimLower(""), "");
}

TEST(HttpRequestTest, FindHeader) {
  struct Case { std::string request; const char* name; const char* value; };
  // These cases show that the first match wins, an unterminated last line is invisible and the
  // request line is never a header. They also show that lines after the blank line are still
  // searched and that the name argument is trimmed too.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nhost: a\r\n\r\n", "Host", "a"},
      {"GET / HTTP/1.1\r\nHOST : \t b c \r\n\r\n", "host", "b c "},
      {"GET / HTTP/1.1\r\nX: 1\r\nHost: first\r\nHost: second\r\n\r\n", "Host", "first"},
      {"GET / HTTP/1.1\r\nHost: unterminated", "Host", ""},
      {"GET / HTTP/1.1\r\n\r\nnocolon\r\nHost:x\r\n", "Host", "x"},
      {"Host: in-request-line\r\n\r\n", "Host", ""},
      {"GET / HTTP/1.1", "Host", ""},
      {"\r\n", "Host", ""},
      {"GET / HTTP/1.1\r\nOrigin: http://x:1\r\n\r\n", " ORIGIN ", "http://x:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(FindHeader(c.request, c.name), c.value);
  }
}

TEST(HttpRequestTest, HostGuard) {
  struct Case { const char* host; bool pass; };
  // Passing hosts are loopback names in any case, with surrounding blanks and an optional port.
  // Failing ones are other addresses, lookalike prefixes, and anything after the name other than
  // digits after a single colon.
  const std::vector<Case> cases = {
      {"", true},          {"localhost:8765", true}, {"LOCALHOST", true},       {"127.0.0.1", true},
      {"[::1]", true},     {"[::1]:8765", true},     {" localhost\t", true},    {"127.0.0.1:1", true},
      {"192.168.1.5:8765", false}, {"evil.com", false}, {"localhost.evil.com", false}, {"[::1", false},
      {"127.0.0.2", false}, {"[::2]:8765", false},
      // Nothing may follow the name but a port.
      {"[::1]evil", false}, {"[::1]:8765evil", false}, {"127.0.0.1:80@evil", false}, {"localhost:", false},
      {"localhost:80:81", false}, {"localhost evil", false}, {"127.0.0.1.evil", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalHost(c.host), c.pass) << c.host;
}

TEST(HttpRequestTest, RequestHeadStatus) {
  using S = HeadStatus;
  struct Case { std::string received; S status; size_t headBytes; };
  // big alone is a limit's worth of bytes, so appending it guarantees no blank line within the
  // limit.
  const std::string big(kConsoleMaxRequestBytes, 'a');
  // The request line and "X: " take 19 bytes and the closing CRLFCRLF 4, so 4095 - 23 filler bytes
  // make a 4095-byte head, which is complete, and one more byte makes 4096, which is too large.
  // The bare LF after a head is outside the scanned head and does not count.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", S::kComplete, 27},
      {"GET / HTTP/1.1\r\n\r\nbody", S::kComplete, 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", S::kIncomplete, 0},
      {"GET / HTTP/1.1\r\n\r", S::kIncomplete, 0},
      {"", S::kIncomplete, 0},
      {"GET / HTTP/1.1\nHost: a\n\n", S::kMalformed, 0},
      {"GET / HTTP/1.1\r\nHost: a\n", S::kMalformed, 0},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", S::kMalformed, 0},
      {std::string("GET / HTTP/1.1\r\nHost: a\0\r\n\r\n", 28), S::kMalformed, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", S::kMalformed, 0},
      {"GET / HTTP/1.1\r\nX: a\r\n\tHost: b\r\n\r\n", S::kMalformed, 0},
      {"GET / HTTP/1.1\r\n\r\n\nafter the head", S::kComplete, 18},
      {"GET / HTTP/1.1\r\nX: " + big, S::kTooLarge, 0},
      {"GET / HTTP/1.1\r\nX: " + big.substr(0, kConsoleMaxRequestBytes - 23) + "\r\n\r\n", S::kComplete,
       kConsoleMaxRequestBytes},
      {"GET / HTTP/1.1\r\nX: " + big.substr(0, kConsoleMaxRequestBytes - 22) + "\r\n\r\n", S::kTooLarge, 0},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes are traced, printed escaped, so the 4 KB cases stay readable.
    SCOPED_TRACE(testing::PrintToString(c.received.substr(0, 60)));
    // headBytes starts at 0 and is expected to stay 0 for every verdict but kComplete.
    size_t headBytes = 0;
    EXPECT_EQ(CheckRequestHead(c.received, &headBytes), c.status);
    EXPECT_EQ(headBytes, c.headBytes);
  }
}

TEST(HttpRequestTest, GuardsOnTheWholeHead) {
  struct Case { const char* headers; bool host; bool sameOrigin; };
  // Duplicate lines fail even when both values pass, and a blank value fails where a missing line
  // passes.
  const std::vector<Case> cases = {
      {"", true, true},
      {"Host: localhost\r\n", true, true},
      {"Host: localhost\r\nhost: localhost\r\n", false, true},
      {"Host:\r\n", false, true},
      {"Origin: http://localhost:8765\r\nSec-Fetch-Site: same-origin\r\n", true, true},
      {"Origin: http://localhost:8765\r\nOrigin: http://localhost:8765\r\n", true, false},
      {"Origin: \r\n", true, false},
      {"Sec-Fetch-Site: none\r\nsec-fetch-site: cross-site\r\n", true, false},
  };
  for (const Case& c : cases) {
    // Each header set is wrapped into a full head with a request line and the closing blank line.
    const std::string head = std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n";
    EXPECT_EQ(HeadHasLocalHost(head), c.host) << c.headers;
    // Port 8765 must match the port in the cases' Origin values.
    EXPECT_EQ(HeadIsSameOrigin(head, 8765), c.sameOrigin) << c.headers;
  }
}

TEST(HttpRequestTest, OriginGuard) {
  struct Case { const char* origin; bool pass; };
  // Failures cover a different or missing port, https, the literal null, an empty host, another
  // host and a longer port that starts with the right digits.
  const std::vector<Case> cases = {
      {"", true},
      {"http://127.0.0.1:8765", true},
      {"http://localhost:8765", true},
      {"HTTP://LOCALHOST:8765/page", true},
      {"http://[::1]:8765", true},
      {"http://127.0.0.1:8766", false},
      {"http://localhost", false},
      {"https://127.0.0.1:8765", false},
      {"https://localhost:8765", false},
      {"null", false},
      {"http://", false},
      {"http://evil.com:8765", false},
      {"http://localhost:87650", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalOrigin(c.origin, 8765), c.pass) << c.origin;
}

TEST(HttpRequestTest, FetchSiteGuard) {
  struct Case { const char* value; bool pass; };
  // Values are trimmed and lower-cased before comparing, so " Same-Origin\r" passes.
  for (const Case& c : {Case{"", true}, Case{"same-origin", true}, Case{"none", true}, Case{" Same-Origin\r", true},
                        Case{"cross-site", false}, Case{"same-site", false}, Case{"bogus", false}}) {
    EXPECT_EQ(IsSameOriginFetch(c.value), c.pass) << c.value;
  }
}

}  // namespace

}  // namespace console
