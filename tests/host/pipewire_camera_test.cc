// A camera that only PipeWire offers, as laptop cameras behind libcamera and
// cameras in a sandbox are: a PipeWire video source made of GStreamer's test
// source in a private PipeWire session (testing/pw_session). The real Velora
// lists it under its description, opens it, publishes its frames, and gets it
// back after it went away and came again.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/capture/capture.h"
#include "platform/virtual_camera_name.h"
#include "testing/pw_session.h"
#include "testing/velora_process.h"

namespace {

constexpr char kNodeName[] = "velora_test_camera";
constexpr char kDescription[] = "PipeWire Test Camera";
constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr int kNodeWaitMs = 15000;

// Velora gives up on a silent camera after some seconds, then looks for it
// once a second.
constexpr int kReconnectWaitMs = 60000;

class PipeWireCameraTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.Start()); }
  void TearDown() override {
    camera_.Terminate();
    ownCamera_.Terminate();
    session_.Stop();
  }

  // GStreamer's test source as a PipeWire node of class Video/Source.
  bool StartNode(test_support::ChildProcess* node, const std::string& name, const std::string& description) {
    const std::string props = "stream-properties=\"props,media.class=Video/Source,node.name=" + name +
                              ",node.description=\\\"" + description + "\\\"\"";
    const std::string caps = "video/x-raw,format=NV12,width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) + ",framerate=30/1";
    return node->Start({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!", caps, "!",
                        "pipewiresink", "mode=provide", props},
                       session_.dir() + "/" + name + "." + std::to_string(++nodeRuns_) + ".log") &&
           session_.WaitForNode(name, kNodeWaitMs);
  }

  bool StartCamera() { return StartNode(&camera_, kNodeName, kDescription); }

  test_support::PwSession session_;
  test_support::ChildProcess camera_;
  // A node under the name of Velora's own camera, as velora-pwcam publishes
  // it: never an input, and never where the input goes when its camera goes.
  test_support::ChildProcess ownCamera_;
  int nodeRuns_ = 0;
};

// The index --list-cameras gives the line "index\tname\tlink"; -1 when absent.
int ListedIndex(const std::string& list, const std::string& nameAndLink) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == nameAndLink) return std::stoi(line.substr(0, tab));
  }
  return -1;
}

TEST_F(PipeWireCameraTest, VeloraListsOpensPublishesAndGetsItBack) {
  ASSERT_TRUE(StartNode(&ownCamera_, platform::kVirtualCameraNodeName, platform::kVirtualCameraNodeName)) << ownCamera_.Output();
  ASSERT_TRUE(StartCamera()) << camera_.Output();

  test_support::VeloraProcess list;
  ASSERT_TRUE(list.Start({}, {"--list-cameras"}));
  ASSERT_EQ(list.WaitForExit(60000), 0) << list.Output();
  const int index = ListedIndex(list.Output(), std::string(kDescription) + "\tpipewire:" + kNodeName);
  ASSERT_GE(index, 0) << list.Output();
  EXPECT_EQ(list.Output().find(std::string("pipewire:") + platform::kVirtualCameraNodeName + "\n"), std::string::npos)
      << list.Output();

  test_support::VeloraProcess velora;
  ASSERT_TRUE(velora.Start({}, {"2", std::to_string(index), std::to_string(kWidth) + "x" + std::to_string(kHeight)}));
  ASSERT_TRUE(velora.WaitForOutput(std::string("[i] 采集：") + kDescription + " 320x240")) << velora.Output();
  test_support::BusFrame frame;
  ASSERT_TRUE(velora.ReadBusFrame(&frame)) << velora.Output();
  EXPECT_EQ(frame.width, kWidth);
  EXPECT_EQ(frame.height, kHeight);
  ASSERT_TRUE(velora.ReadBusFrame(&frame, frame.frameNo)) << "frames keep coming";

  // The camera goes away: Velora keeps running and waits for it, rather than
  // being led to another camera.
  camera_.Terminate();
  ASSERT_TRUE(velora.WaitForOutput("按断开处理", kReconnectWaitMs)) << velora.Output();
  const uint64_t before = frame.frameNo;
  ASSERT_TRUE(StartCamera()) << camera_.Output();
  ASSERT_TRUE(velora.ReadBusFrame(&frame, before, kReconnectWaitMs)) << velora.Output() << velora.Log();
  EXPECT_EQ(frame.width, kWidth);
  EXPECT_TRUE(velora.WaitForOutput("[i] 采集已恢复\n")) << velora.Output();
  EXPECT_EQ(velora.Terminate(), 0) << velora.Output();
}

// The list is a moment old when a camera is opened: a node gone by then is
// not found at once, rather than after pipewiresrc's own wait for it.
// Velora's own node is never an input, whatever the link.
TEST_F(PipeWireCameraTest, ReaderOpensOnlyACameraNodeThatIsThere) {
  ASSERT_TRUE(StartNode(&ownCamera_, platform::kVirtualCameraNodeName, platform::kVirtualCameraNodeName)) << ownCamera_.Output();
  ASSERT_TRUE(StartCamera()) << camera_.Output();
  struct Case {
    std::string node;
    HRESULT hr;
  };
  for (const Case& c : {Case{kNodeName, S_OK}, Case{"velora_no_such_camera", capture::kCaptureNotFound},
                        Case{platform::kVirtualCameraNodeName, capture::kCaptureNotFound}}) {
    capture::CaptureReader reader;
    EXPECT_EQ(reader.CreateSource(capture::kCapturePipeWirePrefix + c.node), c.hr) << c.node;
  }
}

}  // namespace
