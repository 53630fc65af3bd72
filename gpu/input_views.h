// The views a GPU stage made of its last few input textures. A camera that
// decodes its frames into a few textures in turn then costs the stage no new
// view per frame.
#pragma once

#include <array>
#include <cstddef>

#include "platform/gfx/gfx.h"

namespace gpu {

// How many input textures a stage keeps views of: as many as the camera
// source lends, which covers the frames the reader has in flight (the one
// being decoded, the rate adapter's, the sink's queue of two, the one in
// hand) and one being mapped again.
inline constexpr size_t kInputViewsKept = 6;

template <class View>
class InputViews {
 public:
  // The view of texture; on a miss make(texture, &view) makes one, which
  // replaces the oldest. Null when make fails.
  template <class Make>
  View* Find(gfx::Texture2D* texture, Make make) {
    for (Entry& e : entries_)
      if (e.texture == texture && e.view) return e.view.get();
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kInputViewsKept;
    e = Entry{};
    if (!make(texture, &e.view)) {
      e = Entry{};
      return nullptr;
    }
    e.texture = texture;
    return e.view.get();
  }

  void Clear() { entries_ = {}; }

 private:
  struct Entry {
    const gfx::Texture2D* texture = nullptr;  // identity only: the view keeps it alive
    gfx::Ref<View> view;
  };
  std::array<Entry, kInputViewsKept> entries_;
  size_t next_ = 0;
};

}  // namespace gpu
