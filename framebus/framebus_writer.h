// The capture host's side of the frame bus: creates the section, publishes
// every finished NV12 frame into the next slot round-robin, and marks the
// bus stopped. Main thread only; it never waits for readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "framebus/framebus_layout.h"
#include "framebus/shared_section.h"

namespace framebus {

// Fills slot k of a mapped section with one frame and names it latest: the
// seq/copy/descriptor/seq/latest sequence of every publish. Exposed for
// tests that run writer and readers on one mapping.
void WriteFrameToSlot(uint8_t* view, int k, uint64_t frameNo, const uint8_t* nv12, uint32_t size,
                      uint32_t width, uint32_t height, int64_t timestamp);

class FrameBusWriter {
 public:
  // objectName: the per-user bus unless a test gives its own.
  explicit FrameBusWriter(std::string objectName = FrameBusObjectName());
  ~FrameBusWriter();
  FrameBusWriter(const FrameBusWriter&) = delete;
  FrameBusWriter& operator=(const FrameBusWriter&) = delete;

  // Creates or reopens the section and initialises its header page. The
  // BEAUTY_NOSHM switch is read here, once, like the other start-up switches.
  // On failure LastError says why (for example that another user holds the
  // name).
  bool Create(uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen);

  // Copies one packed NV12 frame into the next slot and names it latest.
  // Does nothing with BEAUTY_NOSHM or before Create; a frame that does not
  // fit a slot (FrameBusFrameFits) uses up a frame number and changes
  // nothing in the section. When another process has shrunk the object, the
  // writer gives it its size back and starts over with an empty bus (the
  // frame that met the shrinking is lost); LastError says so when it cannot.
  void Publish(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
               int64_t timestamp);

  // alive := 0, seen at once by readers that still map the section.
  void MarkStopped();

  // alive := 0, then unmaps and closes. The object itself stays.
  void Close();

  bool IsCreated() const { return section_.view != nullptr; }
  // The shared-memory name or file path of the bus, as the user finds it.
  const std::string& Name() const { return name_; }
  const std::string& LastError() const { return lastError_; }

 private:
  // The header page of Create, also after the object was cut short.
  bool InitialiseHeader();
  // Checks the object's size and restores it when it shrank.
  bool EnsureFullSize();

  std::string name_;
  std::string lastError_;
  SharedSection section_;
  FrameBusHeader nominal_{};
  bool publishDisabled_ = false;
  int nextSlot_ = 0;
  uint64_t frameCounter_ = 0;
};

}  // namespace framebus
