// libFuzzer target: one console request as the bytes of one receive, through
// the parser, both guards, the query readers and the full answer path.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_api.h"
#include "console/http_request.h"

namespace {

// The answer goes into a socket pair whose other end is drained after each input.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  void Drain() {
    char buf[65536];
    while (read(fds[1], buf, sizeof buf) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  if (size > kConsoleMaxRequestBytes) size = kConsoleMaxRequestBytes;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  std::string path, query;
  if (ParseRequestTarget(request, &path, &query)) {
    IsLocalHost(FindHeader(request, "Host"));
    IsLocalOrigin(FindHeader(request, "Origin"), 8765);
    QueryInt(query, "smooth", 45);
    JsonEscape(std::string(request).c_str());
  }
  AnswerConsoleRequest(pair.fds[0], request, 8765);
  pair.Drain();
  return 0;
}
