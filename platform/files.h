// Reading and replacing whole files: the one way the program stores its own
// files (params.ini, the registry's values, compiled shaders).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// How the temporary file of an atomic write is named.
enum class TempFileName {
  kUnique,     // path + ".tmp." + a unique suffix: writers never meet
  kPathDotTmp  // path + ".tmp", for formats whose convention fixes that name
};

// Replaces the file at path with bytes, so that readers see the old file or
// the new one whole, also after a crash or a power loss: a temporary file in
// the same folder is created afresh (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600,
// so a link planted at its name is never followed), written, flushed to
// disk and renamed over path; then the folder is synced. With kPathDotTmp
// a stale temporary file (or whatever else has that name) is removed first.
// On failure the temporary file is removed, the old file is left as it was,
// and *error (when given) says what failed and why.
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         TempFileName temp = TempFileName::kUnique, std::string* error = nullptr);

// Reads the regular file at path whole, when it has at most maxBytes bytes.
// False when it is missing, is not a regular file (a link in its place is
// not followed), is larger, or cannot be read; *bytes is then untouched.
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string* bytes);

// The suffix both kinds of temporary name start with, for folders that
// clear away what a crashed writer left behind.
inline constexpr char kTempFileSuffix[] = ".tmp";

// Opens path (created 0600 with O_CREAT in flags) only when it is a regular
// file of our own user and not a link: a file someone else planted in a
// shared folder such as /tmp is refused (errno EPERM). Close-on-exec, so
// programs started from here never keep it. -1 with errno on failure.
int OpenOwnRegularFile(const std::string& path, int flags);

}  // namespace platform
