// Parsing of one console request head, and the guards that keep other web
// sites away. Pure functions on a buffer, so they can be fed without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace console {

// A request head (request line, header lines and the blank line) must end
// within this many bytes.
constexpr size_t kConsoleMaxRequestBytes = 4095;

enum class HeadStatus {
  kIncomplete,  // no blank line yet: read on
  kComplete,    // the head ends within the limit and is well formed
  kMalformed,   // a NUL byte, a bare LF or CR, or a folded header line
  kTooLarge,    // the head does not end within kConsoleMaxRequestBytes
};

// Where the bytes received so far on a connection stand. A head is only
// answered when complete: a guard that saw part of it would let a header it
// never saw through. On kComplete *headBytes is the head's length, blank line
// included; bytes after it are not part of the request.
HeadStatus CheckRequestHead(std::string_view received, size_t* headBytes);

// Cuts the request target out of the text: it starts after the first space
// and ends at the next space (searched through the whole text). False when
// there is no such pair of spaces: the connection is closed without answer.
// path is the target up to its first "?", query the rest after it.
bool ParseRequestTarget(std::string_view request, std::string* path, std::string* query);

// Value of the first header line whose name matches name without regard to
// case or surrounding blanks; leading blanks of the value are removed,
// trailing ones kept. Empty when absent.
std::string FindHeader(std::string_view request, std::string_view name);

// Values of every header line whose name matches, in order.
std::vector<std::string> FindHeaders(std::string_view request, std::string_view name);

// Without leading spaces/tabs and trailing spaces/tabs/CRs, ASCII lower-cased.
std::string TrimLower(std::string_view text);

// Host guard: empty passes; otherwise it must be 127.0.0.1, localhost or
// [::1], optionally followed by ":" and digits, and nothing else.
bool IsLocalHost(std::string_view host);

// Host guard on a whole head: no Host line (clients other than browsers), or
// exactly one, with a value that IsLocalHost passes.
bool HeadHasLocalHost(std::string_view head);

// Origin guard: empty passes; otherwise it must be http:// and one of the
// three loopback names with exactly the given port.
bool IsLocalOrigin(std::string_view origin, uint16_t port);

// Fetch-metadata guard for the state-changing route: a browser that sends
// Sec-Fetch-Site must call it same-origin or none (typed by the user). A
// cross-site <img> or <form> GET carries no Origin header, so the Origin guard
// alone would let any web page change the settings. Empty passes (non-browser
// clients and older browsers).
bool IsSameOriginFetch(std::string_view secFetchSite);

// Origin and fetch-metadata guards on a whole head, for the state-changing
// route: at most one Origin line and one Sec-Fetch-Site line, each passing.
bool HeadIsSameOrigin(std::string_view head, uint16_t port);

}  // namespace console
