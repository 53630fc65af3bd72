// What the console answers: the routes, the state document and the
// parameter-setting request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/console_status.h"
#include "console/http_answer.h"

namespace console {

// The answer to one complete request head: guards, then the route. Nothing
// (close without an answer) for a head without a request target. port is the
// server's bound port for the Origin guard.
std::optional<HttpAnswer> AnswerConsoleRequest(std::string_view head, uint16_t port);

// The first key + "=" anywhere in the query followed by at least one ASCII
// digit gives that number (saturating at INT_MAX); otherwise def.
int QueryInt(std::string_view query, std::string_view key, int def);

int ClampPercent(int value);

// JSON string content: quote and backslash escaped, bytes 0x01..0x1F as
// \u00xx, everything else (UTF-8 included) unchanged; stops at a NUL.
std::string JsonEscape(const char* text);

// Called on the console thread after every /api/set (also one that changed
// nothing) with the record holding the new values; the host hands them to
// the settings saver. Set before the console starts.
using ParamsChangedHandler = void (*)(const ConsoleStatus& status);
void SetParamsChangedHandler(ParamsChangedHandler handler);

// Applies an /api/set query to the record, then calls the parameters-changed
// handler.
void ApplySetQuery(std::string_view query, ConsoleStatus& status);

// The /api/state document.
std::string BuildStateJson(const ConsoleStatus& status);

}  // namespace console
