/*
 * Reads environment variables with a length limit for each kind. A value that is too long reads as
 * unset: false, 0 or "". EnvInt passes the rest to ParseIntLikeAtoi.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

#include "platform/numparse.h"

namespace platform {

namespace {

constexpr size_t kSwitchMaxChars = 7;
constexpr size_t kIntMaxChars = 15;
constexpr size_t kTextMaxChars = 519;

}  // namespace

bool EnvSwitchOn(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  size_t n = std::strlen(v);
  return n >= 1 && n <= kSwitchMaxChars && v[0] == '1';
}

bool EnvExists(const char* name) { return std::getenv(name) != nullptr; }

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (!v || std::strlen(v) > kIntMaxChars) return 0;
  return ParseIntLikeAtoi(v);
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  size_t n = std::strlen(v);
  // An empty value gives "" just like an absent one; only EnvExists tells them apart.
  if (n == 0 || n > kTextMaxChars) return {};
  return v;
}

}  // namespace platform
