/*
 * Reads a raw request head from a byte buffer. CheckRequestHead decides whether a well-formed head
 * has arrived, ParseRequestTarget cuts out path and query, and FindHeader/FindHeaders walk
 * CRLF-ended header lines through VisitHeaders. The Host, Origin and Sec-Fetch-Site guards build
 * on those lookups, and SingleHeaderPasses makes each whole-head guard reject duplicate lines and
 * blank values. The functions keep no state and share TrimLower for case-insensitive comparison.
 */
#include "console/http_request.h"

#include <algorithm>
#include <utility>

namespace console {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kHttpScheme = "http://";

}  // namespace

bool ParseRequestTarget(std::string_view request, std::string* path, std::string* query) {
  size_t first = request.find(' ');
  // A space as the last byte, as in "GET ", is rejected so there is a byte after it to search
  // from.
  if (first == std::string_view::npos || first + 1 >= request.size()) return false;
  size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  // For "GET /a?b HTTP/1.1", first is 3 and second is 8, so target is the 4 bytes "/a?b".
  std::string_view target = request.substr(first + 1, second - first - 1);
  // Only the first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    *path = std::string(target);
    query->clear();
  } else {
    *path = std::string(target.substr(0, mark));
    *query = std::string(target.substr(mark + 1));
  }
  return true;
}

std::string TrimLower(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  size_t end = text.size();
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  std::string out(text.substr(begin, end - begin));
  // Only ASCII letters change; bytes of multibyte UTF-8 characters never fall in 'A'..'Z' and pass
  // unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Calls visit(value) for each header line whose name matches, in order,
// until visit returns false. Lines without a line end are never looked at.
template <typename Visit>
void VisitHeaders(std::string_view request, std::string_view name, Visit visit) {
  if (request.size() < 2) return;
  // The first CRLF ends the request line, which is skipped even if it holds a colon; text without
  // any CRLF has no header lines.
  size_t pos = request.find(kLineEnd);
  if (pos == std::string_view::npos) return;
  const std::string wanted = TrimLower(name);
  pos += kLineEnd.size();
  // Each pass takes the text up to the next CRLF, so a final line without one is never visited.
  // The blank line ending the head is skipped as empty, but scanning goes on past it, so lines
  // after it are matched too.
  for (size_t end; (end = request.find(kLineEnd, pos)) != std::string_view::npos; pos = end + kLineEnd.size()) {
    std::string_view line = request.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    // Both names are trimmed and lower-cased before comparing, so "HOST " matches "Host".
    if (TrimLower(line.substr(0, colon)) != wanted) continue;
    std::string_view value = line.substr(colon + 1);
    size_t skip = 0;
    while (skip < value.size() && (value[skip] == ' ' || value[skip] == '\t')) ++skip;
    // Only leading blanks are dropped; trailing blanks stay in the value.
    if (!visit(std::string(value.substr(skip)))) return;
  }
}

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// No such line passes; otherwise there must be exactly one, with a value that
// is not blank and passes check. A second line could say something else to
// another reader.
template <typename Check>
bool SingleHeaderPasses(std::string_view head, std::string_view name, Check check) {
  const std::vector<std::string> values = FindHeaders(head, name);
  if (values.empty()) return true;
  // A line whose value trims to empty fails rather than counting as absent, so "Host:" is rejected
  // while no Host line passes.
  return values.size() == 1 && !TrimLower(values[0]).empty() && check(values[0]);
}

}  // namespace

std::string FindHeader(std::string_view request, std::string_view name) {
  std::string found;
  VisitHeaders(request, name, [&](std::string value) {
    found = std::move(value);
    // Returning false ends the walk at the first match, so later duplicates are ignored here.
    return false;
  });
  return found;
}

std::vector<std::string> FindHeaders(std::string_view request, std::string_view name) {
  std::vector<std::string> found;
  VisitHeaders(request, name, [&](std::string value) {
    found.push_back(std::move(value));
    // Returning true keeps walking so every matching line is collected.
    return true;
  });
  return found;
}

HeadStatus CheckRequestHead(std::string_view received, size_t* headBytes) {
  const size_t blank = received.find(kHeadEnd);
  // length covers the head through its blank line, or everything received when no blank line has
  // come yet.
  const size_t length = blank == std::string_view::npos ? received.size() : blank + kHeadEnd.size();
  // Only the first kConsoleMaxRequestBytes bytes are scanned, which bounds the work of each check.
  const std::string_view head = received.substr(0, std::min(length, kConsoleMaxRequestBytes));
  // Line ends other than CRLF, NULs and folded lines are read differently by
  // different parsers; a guard must never see another head than the router.
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return HeadStatus::kMalformed;
    // A LF must follow a CR; a LF at index 0 has none.
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return HeadStatus::kMalformed;
    // A CR as the last byte of the scanned text passes because its LF may still arrive:
    // "...\r\n\r" stays incomplete.
    if (c == '\r' && i + 1 < head.size() && head[i + 1] != '\n') return HeadStatus::kMalformed;
    // A space or tab right after a line end would start a folded continuation line.
    if ((c == ' ' || c == '\t') && i > 0 && head[i - 1] == '\n') return HeadStatus::kMalformed;
  }
  // A 4095-byte head ending in CRLFCRLF is complete with *headBytes 4095; a 4096-byte one falls to
  // kTooLarge. *headBytes is written only here.
  if (blank != std::string_view::npos && length <= kConsoleMaxRequestBytes) {
    *headBytes = length;
    return HeadStatus::kComplete;
  }
  // A blank line found past the limit, or a limit's worth of bytes without one, is too large; a
  // shorter buffer with no blank line may still grow.
  if (blank != std::string_view::npos || received.size() >= kConsoleMaxRequestBytes) return HeadStatus::kTooLarge;
  return HeadStatus::kIncomplete;
}

bool IsLocalHost(std::string_view host) {
  if (host.empty()) return true;
  const std::string value = TrimLower(host);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // Prefix match first; the rest must then be empty or ':' followed by at least one digit.
    // "localhost:80" passes, while "localhost:" and "localhost.evil.com" fail.
    if (value.compare(0, name.size(), name) != 0) continue;
    const std::string_view rest = std::string_view(value).substr(name.size());
    if (rest.empty() || (rest[0] == ':' && IsDigits(rest.substr(1)))) return true;
  }
  return false;
}

bool HeadHasLocalHost(std::string_view head) { return SingleHeaderPasses(head, "Host", IsLocalHost); }

bool IsLocalOrigin(std::string_view origin, uint16_t port) {
  if (origin.empty()) return true;
  std::string value = TrimLower(origin);
  if (value.size() < kHttpScheme.size() || value.compare(0, kHttpScheme.size(), kHttpScheme) != 0) return false;
  std::string rest = value.substr(kHttpScheme.size());
  rest = rest.substr(0, rest.find('/'));
  const std::string portText = std::to_string(port);
  return rest == "127.0.0.1:" + portText || rest == "localhost:" + portText || rest == "[::1]:" + portText;
}

bool IsSameOriginFetch(std::string_view secFetchSite) {
  if (secFetchSite.empty()) return true;
  const std::string value = TrimLower(secFetchSite);
  // "same-site" and any other value fail.
  return value == "same-origin" || value == "none";
}

bool HeadIsSameOrigin(std::string_view head, uint16_t port) {
  // Each header is checked separately and both checks must pass; one Origin line and one
  // Sec-Fetch-Site line may appear together.
  return SingleHeaderPasses(head, "Origin", [port](std::string_view origin) { return IsLocalOrigin(origin, port); }) &&
         SingleHeaderPasses(head, "Sec-Fetch-Site", IsSameOriginFetch);
}

}  // namespace console
