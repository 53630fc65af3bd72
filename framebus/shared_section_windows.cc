// The frame bus on Windows: the named, page-file-backed section
// "Local\BeautyFrameBus" of the logon session. The reader copies with a
// plain memcpy: a section's pages cannot go away under a mapped view.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "framebus/framebus_layout.h"
#include "framebus/shared_section.h"
#include "platform/text_windows.h"

namespace framebus {

namespace {

constexpr char kSectionName[] = "Local\\BeautyFrameBus";
constexpr size_t kMaxTestBusNameChars = 200;

std::string Failure(const char* what, const std::string& name) {
  return std::string(what) + " " + name + " failed, error " + std::to_string(GetLastError());
}

}  // namespace

std::string FrameBusObjectName() {
  const char* test = std::getenv("BEAUTY_TEST_FRAMEBUS");
  if (test && test[0] != '\0' && std::strlen(test) <= kMaxTestBusNameChars) return test;
  return kSectionName;
}

bool CreateSharedSection(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kFrameBusSectionBytes), platform::WideFromUtf8(name).c_str());
  if (!section->mapping) {
    *error = Failure("CreateFileMapping", name);
    return false;
  }
  section->view =
      static_cast<uint8_t*>(MapViewOfFile(section->mapping, FILE_MAP_ALL_ACCESS, 0, 0, kFrameBusSectionBytes));
  if (!section->view) {
    *error = Failure("MapViewOfFile", name);
    CloseSharedSection(section);
    return false;
  }
  return true;
}

bool OpenSharedSectionReadOnly(const std::string& name, SharedSection* section, std::string* error) {
  CloseSharedSection(section);
  section->mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, platform::WideFromUtf8(name).c_str());
  if (!section->mapping) {
    *error = Failure("OpenFileMapping", name);
    return false;
  }
  section->view = static_cast<uint8_t*>(MapViewOfFile(section->mapping, FILE_MAP_READ, 0, 0, 0));
  if (!section->view) {
    *error = Failure("MapViewOfFile", name);
    CloseSharedSection(section);
    return false;
  }
  // A section smaller than the layout would fault when a slot is read.
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(section->view, &info, sizeof info) == 0 || info.RegionSize < kFrameBusSectionBytes) {
    *error = "shared memory " + name + " is too small";
    CloseSharedSection(section);
    return false;
  }
  return true;
}

void CloseSharedSection(SharedSection* section) {
  if (section->view) UnmapViewOfFile(section->view);
  if (section->mapping) CloseHandle(section->mapping);
  *section = SharedSection{};
}

// A section keeps its size while mapped: there is never anything to restore.
bool RestoreSharedSectionSize(SharedSection*, bool* restored, std::string*) {
  *restored = false;
  return true;
}

void RemoveSharedSection(const std::string&) {}

}  // namespace framebus
