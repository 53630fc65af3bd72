#include "console/http_request.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHttpScheme = "http://";

}  // namespace

bool ParseRequestTarget(std::string_view request, std::string* path, std::string* query) {
  size_t first = request.find(' ');
  if (first == std::string_view::npos || first + 1 >= request.size()) return false;
  size_t second = request.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view target = request.substr(first + 1, second - first - 1);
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
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string FindHeader(std::string_view request, std::string_view name) {
  if (request.size() < 2) return {};
  size_t pos = request.find(kLineEnd);
  if (pos == std::string_view::npos) return {};
  const std::string wanted = TrimLower(name);
  pos += kLineEnd.size();
  // A trailing piece without a line end is never looked at.
  for (size_t end; (end = request.find(kLineEnd, pos)) != std::string_view::npos; pos = end + kLineEnd.size()) {
    std::string_view line = request.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    if (TrimLower(line.substr(0, colon)) != wanted) continue;
    std::string_view value = line.substr(colon + 1);
    size_t skip = 0;
    while (skip < value.size() && (value[skip] == ' ' || value[skip] == '\t')) ++skip;
    return std::string(value.substr(skip));
  }
  return {};
}

bool IsLocalHost(std::string_view host) {
  if (host.empty()) return true;
  std::string value = TrimLower(host);
  std::string name;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    name = close == std::string::npos ? value : value.substr(0, close + 1);
  } else {
    name = value.substr(0, value.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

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
  return value == "same-origin" || value == "none";
}
