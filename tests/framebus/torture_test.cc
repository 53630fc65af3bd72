// One writer process and several reader processes on one frame bus for a few
// seconds: every reader must accept frames, and none of them torn, mixed or
// older than one it already had (each peer checks its own frames).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kReaders = 3;
constexpr const char* kWriterSeconds = "4";

struct Peer {
  pid_t pid = -1;
  std::string log;
};

Peer Spawn(const std::vector<std::string>& args, const std::string& log) {
  const std::string exe = std::string(std::getenv("VELORA_BIN_DIR")) + "/framebus_torture_peer";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Peer peer{-1, log};
  if (posix_spawn(&peer.pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) peer.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return peer;
}

int WaitExit(const Peer& peer) {
  int status = 0;
  if (waitpid(peer.pid, &status, 0) != peer.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FrameBusTorture, ReadersInOtherProcessesNeverAcceptATornFrame) {
  ASSERT_NE(std::getenv("VELORA_BIN_DIR"), nullptr);
  char dirTemplate[] = "/tmp/framebus_torture.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string name = "/BeautyFrameBus.torture." + std::to_string(getpid());

  // Readers first: they must cope with a bus that does not exist yet.
  std::vector<Peer> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(Spawn({"reader", name}, dir + "/reader" + std::to_string(i) + ".log"));
    ASSERT_GT(readers.back().pid, 0);
  }
  Peer writer = Spawn({"writer", name, kWriterSeconds}, dir + "/writer.log");
  ASSERT_GT(writer.pid, 0);

  EXPECT_EQ(WaitExit(writer), 0) << ReadAll(writer.log);
  std::printf("%s", ReadAll(writer.log).c_str());
  for (const Peer& r : readers) {
    EXPECT_EQ(WaitExit(r), 0) << ReadAll(r.log);
    std::printf("%s", ReadAll(r.log).c_str());
  }
  shm_unlink(name.c_str());
  for (int i = 0; i < kReaders; ++i) unlink((dir + "/reader" + std::to_string(i) + ".log").c_str());
  unlink((dir + "/writer.log").c_str());
  rmdir(dir.c_str());
}

}  // namespace
