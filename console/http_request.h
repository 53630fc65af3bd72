// Parsing of one console request from the bytes of one receive, and the two
// guards that keep other web sites away. Pure functions on a buffer, so they
// can be fed without sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// At most this many bytes of a request are read and looked at.
constexpr size_t kConsoleMaxRequestBytes = 4095;

// Cuts the request target out of the text: it starts after the first space
// and ends at the next space (searched through the whole text). False when
// there is no such pair of spaces: the connection is closed without answer.
// path is the target up to its first "?", query the rest after it.
bool ParseRequestTarget(std::string_view request, std::string* path, std::string* query);

// Value of the first header line whose name matches name without regard to
// case or surrounding blanks; leading blanks of the value are removed,
// trailing ones kept. Empty when absent.
std::string FindHeader(std::string_view request, std::string_view name);

// Without leading spaces/tabs and trailing spaces/tabs/CRs, ASCII lower-cased.
std::string TrimLower(std::string_view text);

// Host guard: empty passes; otherwise the host name (port cut off) must be
// 127.0.0.1, localhost or [::1].
bool IsLocalHost(std::string_view host);

// Origin guard: empty passes; otherwise it must be http:// and one of the
// three loopback names with exactly the given port.
bool IsLocalOrigin(std::string_view origin, uint16_t port);

// Fetch-metadata guard for the state-changing route: a browser that sends
// Sec-Fetch-Site must call it same-origin or none (typed by the user). A
// cross-site <img> or <form> GET carries no Origin header, so the Origin guard
// alone would let any web page change the settings. Empty passes (non-browser
// clients and older browsers).
bool IsSameOriginFetch(std::string_view secFetchSite);
