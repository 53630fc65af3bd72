/*
 * Serves the console page: the embedded page.html bytes are copied once into a string, and two
 * marks in it are replaced with platform texts escaped by PageScriptText. PageScriptText
 * HTML-escapes first, then escapes the quote, backslash and control bytes for a single-quoted
 * script string.
 */
#include "console/page_texts.h"

#include <cstdio>

#include "platform/user_hints.h"

// The string is built from the explicit size below, so the bytes need no terminator.
extern const unsigned char kConsolePageHtml[];
extern const size_t kConsolePageHtml_size;

namespace console {

namespace {

// Marks in page.html, each inside a single-quoted script string.
constexpr char kNoCameraMark[] = "@NO_CAMERA_BODY@";
constexpr char kVcamMark[] = "@VCAM_MISSING_BODY@";

void ReplaceOnce(std::string* page, const std::string& mark, const std::string& text) {
  const size_t at = page->find(mark);
  // Only the first occurrence is replaced; a missing mark leaves the page unchanged.
  if (at != std::string::npos) page->replace(at, mark.size(), text);
}

}  // namespace

std::string PageScriptText(const std::string& text) {
  std::string out;
  // Reading bytes as unsigned char keeps those above 0x7f from being negative, so UTF-8 text
  // passes through and only bytes below 0x20 are hex-escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // In a single-quoted script string the quote and backslash need a backslash; '"' gets an
      // entity instead because the value ends up as HTML.
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          // A newline (0x0a) becomes the four characters \x0a.
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

const std::string& ConsolePageHtml() {
  // As a function-local static it is built once, on the first call, and C++11 makes that first
  // initialisation thread-safe.
  static const std::string page = [] {
    std::string p(reinterpret_cast<const char*>(kConsolePageHtml), kConsolePageHtml_size);
    ReplaceOnce(&p, kNoCameraMark, PageScriptText(platform::NoCameraBannerBody()));
    ReplaceOnce(&p, kVcamMark, PageScriptText(platform::VcamMissingBannerBody()));
    return p;
  }();
  return page;
}

}  // namespace console
