/*
 * Keeps one process-wide table of VertexTwin and PixelTwin values keyed by entry-point name, with
 * one mutex guarding both maps. Register stores a value under the name. Find looks it up and gives
 * nullptr when nothing was registered.
 */
#include "platform/gfx/twin.h"

#include <map>
#include <mutex>

namespace gfx {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, VertexTwin> vertex;
  std::map<std::string, PixelTwin> pixel;
};

Registry& TheRegistry() {
  // Built on first use, so a registration made during another file's static initialisation still
  // finds it constructed.
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterVertexTwin(const std::string& entryPoint, VertexTwin twin) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A second registration under the same name replaces the first.
  r.vertex[entryPoint] = twin;
}

void RegisterPixelTwin(const std::string& entryPoint, PixelTwin twin) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pixel[entryPoint] = twin;
}

VertexTwin FindVertexTwin(const std::string& entryPoint) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.vertex.find(entryPoint);
  return it == r.vertex.end() ? nullptr : it->second;
}

PixelTwin FindPixelTwin(const std::string& entryPoint) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.pixel.find(entryPoint);
  return it == r.pixel.end() ? nullptr : it->second;
}

}  // namespace gfx
