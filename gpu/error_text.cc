#include "gpu/error_text.h"

namespace gpu {

void SetErrorText(std::string* text, const std::string& message) {
  size_t chars = 0;
  size_t end = 0;
  while (end < message.size()) {
    // A character is a lead byte and its continuation bytes (10xxxxxx).
    size_t next = end + 1;
    while (next < message.size() && (static_cast<unsigned char>(message[next]) & 0xC0) == 0x80) ++next;
    if (++chars > kErrorTextMaxChars) break;
    end = next;
  }
  text->assign(message, 0, end);
}

}  // namespace gpu
