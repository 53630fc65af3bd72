// framebus_dump [--name <object>] [<file.nv12>]
// Prints the frame bus header and the three slot descriptors; with a file
// name also writes the newest complete frame there as raw packed NV12.
// Exit codes: 0 done, 1 no bus, 2 no frame to write, 3 file not written,
// 4 bad command line.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framebus/framebus_reader.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

// A busy writer can lap every slot during one copy; a few tries get a frame.
constexpr int kReadAttempts = 200;

// Prints the header and every slot; a slot with frameNo 0 is marked as never written and an odd
// seq as being written at that moment.
void PrintBus(const framebus::FrameBusReader& reader) {
  const framebus::FrameBusHeader h = reader.Header();
  platform::ConsolePrint("[i] 帧总线 %s\n", reader.ObjectName().c_str());
  platform::ConsolePrint("    magic=0x%08X (\"BFB1\") latest=%d alive=%u size=%ux%u reserved=%u fps=%u/%u\n",
               h.magic, h.latest, h.alive, h.width, h.height, h.reserved, h.fpsNum, h.fpsDen);
  for (int k = 0; k < framebus::kFrameBusSlotCount; ++k) {
    const framebus::FrameBusSlot s = reader.Slot(k);
    platform::ConsolePrint("    slot %d: seq=%" PRIu64 " frameNo=%" PRIu64 " timestamp=%" PRId64
                 " size=%u %ux%u flags=%u%s\n",
                 k, s.seq, s.frameNo, s.timestamp, s.size, s.width, s.height, s.flags,
                 s.frameNo == 0 ? "（从未写入）" : (s.seq & 1) ? "（正在写入）" : "");
  }
  // A latest index outside 0..slot count - 1 means no frame has been published yet.
  if (h.latest < 0 || h.latest >= framebus::kFrameBusSlotCount)
    platform::ConsolePrint("[i] 还没有发布任何帧（latest=%d）\n", h.latest);
  platform::ConsolePrint(h.alive ? "[i] 写入方正在运行（alive=1）\n" : "[i] 写入方已停止（alive=0）\n");
}

// Copies the newest complete frame and writes info.size bytes of it to path; returns 0, 2 when
// there is no usable frame, or 3 when the file fails.
int WriteNewest(const framebus::FrameBusReader& reader, const char* path) {
  std::vector<uint8_t> frame(framebus::kFrameBusSlotPayloadBytes);
  framebus::FrameBusFrameInfo info;
  framebus::FrameBusRead result = framebus::FrameBusRead::kNoCompleteSlot;
  // Retries only while every slot is incomplete, sleeping 1 ms between tries, so at most 200
  // tries; any other result stops the loop at once.
  for (int i = 0; i < kReadAttempts && result == framebus::FrameBusRead::kNoCompleteSlot; ++i) {
    result = reader.ReadNewest(frame.data(), frame.size(), &info);
    if (result == framebus::FrameBusRead::kNoCompleteSlot) platform::SleepMs(1);
  }
  switch (result) {
    case framebus::FrameBusRead::kFrame:
      break;
    // A complete frame with flags set is reported but not written.
    case framebus::FrameBusRead::kFlagged:
      platform::ConsolePrint("[!] 最新的完整帧 flags=%u，不写出\n", info.flags);
      return 2;
    case framebus::FrameBusRead::kNoFrameYet:
      platform::ConsolePrint("[!] 还没有发布任何帧，没有可写出的内容\n");
      return 2;
    default:
      platform::ConsolePrint("[!] 没有取到完整的帧（写入方一直在覆盖，或者槽位为空）\n");
      return 2;
  }
  FILE* f = std::fopen(path, "wb");
  // Writes only the frame's own size, not the whole slot buffer; a null f counts as not written.
  bool written = f && std::fwrite(frame.data(), 1, info.size, f) == info.size;
  // A failing fclose also counts, since buffered data is written out during the close.
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    // errno describes whichever of fopen, fwrite or fclose failed.
    platform::ConsolePrint("[!] 写不出 %s：%s\n", path, std::strerror(errno));
    return 3;
  }
  platform::ConsolePrint("[i] 已写出第 %" PRIu64 " 帧（槽 %d，%ux%u，%u 字节）到 %s\n", info.frameNo,
               info.slot, info.width, info.height, info.size, path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleInit();
  std::string name = framebus::FrameBusObjectName();
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // A trailing --name with no value falls to the usage branch; a later --name overrides an
    // earlier one.
    if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      platform::ConsolePrint("用法：framebus_dump [--name <对象名>] [<输出.nv12>]\n");
      return 4;
    }
  }
  framebus::FrameBusReader reader(name);
  if (!reader.Open()) {
    platform::ConsolePrint("[!] 打不开帧总线 %s：%s\n", name.c_str(), reader.LastError().c_str());
    platform::ConsolePrint("[!] Velora 没有在运行，或者还没有打开摄像头\n");
    return 1;
  }
  PrintBus(reader);
  // With no path the header dump alone counts as done.
  return path ? WriteNewest(reader, path) : 0;
}
