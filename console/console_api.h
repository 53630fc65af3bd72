// What the console answers: the routes, the state document and the
// parameter-setting request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_status.h"

// Answers one request (the bytes of one receive) on sock. A request without a
// target is left unanswered. port is the server's bound port for the Origin guard.
void AnswerConsoleRequest(int sock, std::string_view request, uint16_t port);

// The first key + "=" anywhere in the query followed by at least one ASCII
// digit gives that number (saturating at INT_MAX); otherwise def.
int QueryInt(std::string_view query, std::string_view key, int def);

int ClampPercent(int value);

// JSON string content: quote and backslash escaped, bytes 0x01..0x1F as
// \u00xx, everything else (UTF-8 included) unchanged; stops at a NUL.
std::string JsonEscape(const char* text);

// Applies an /api/set query to the record and hands the resulting settings
// to the settings saver.
void ApplySetQuery(std::string_view query, ConsoleStatus& status);

// The /api/state document.
std::string BuildStateJson(const ConsoleStatus& status);
