// libFuzzer target: one console request as a client might deliver it, through
// the head reader, the guards, the routes and the answer, without sockets.
// The same bytes must get the same answer whether they arrive at once or cut
// at every line end and at a point the input picks, and nothing is answered
// before the head is complete (except the 431 for an oversize head).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_api.h"
#include "console/control_server.h"
#include "console/http_request.h"

namespace console {

namespace {

constexpr uint16_t kPort = kConsoleFirstPort;

struct Outcome {
  ReceivedVerdict::Kind kind = ReceivedVerdict::kWait;
  std::string bytes;
};

// What the server would do, given the input in pieces ending at cuts (the
// server reads at most kConsoleMaxRequestBytes in all).
Outcome Deliver(std::string_view input, const std::vector<size_t>& cuts) {
  std::string received;
  for (size_t end : cuts) {
    end = std::min(end, kConsoleMaxRequestBytes);
    if (end <= received.size()) continue;
    received.append(input.substr(received.size(), end - received.size()));
    ReceivedVerdict verdict = ConsiderReceived(received, kPort);
    if (verdict.kind == ReceivedVerdict::kWait) continue;
    if (verdict.kind == ReceivedVerdict::kAnswer && verdict.answer.status != 431) {
      size_t headBytes = 0;
      if (CheckRequestHead(received, &headBytes) != HeadStatus::kComplete) abort();  // answered a cut head
    }
    return {verdict.kind, FormatAnswerHead(verdict.answer) + std::string(verdict.answer.Body())};
  }
  return {};
}

}  // namespace

}  // namespace console

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  console::AnswerConsoleRequest(input, console::kPort);  // any bytes, complete head or not
  std::string path, query;
  if (console::ParseRequestTarget(input, &path, &query)) {
    console::QueryInt(query, "smooth", 45);
    console::JsonEscape(std::string(input).c_str());
  }

  const console::Outcome whole = console::Deliver(input, {size});
  std::vector<size_t> cuts;
  if (size > 0) cuts.push_back(data[size - 1] % size);
  for (size_t i = 0; i < size; ++i)
    if (input[i] == '\n') cuts.push_back(i + 1);
  cuts.push_back(size);
  std::sort(cuts.begin(), cuts.end());
  const console::Outcome split = console::Deliver(input, cuts);
  if (split.kind != whole.kind || split.bytes != whole.bytes) abort();
  return 0;
}
