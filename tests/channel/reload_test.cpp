// A host that unloads the driver and loads it again in the middle of a
// channel's life: the handle in its channel block still carries bytes,
// closes the port (lock and exclusive flag released), and the port opens
// again; the channel keeps its reply timeout, another program's exclusive
// flag stays set, and a port on a high descriptor is still served. The
// library is loaded with dlopen, as a host does.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivhnom/kivhnom.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

namespace {

using KivMainFunction = int32_t (*)(KivRequest*);

class Library {
 public:
  Library() {
    handle_ = dlopen(KIVHNOM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) main_ = reinterpret_cast<KivMainFunction>(dlsym(handle_, "KivMain"));
  }
  ~Library() { Unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return main_ != nullptr; }
  int32_t Call(ChannelContext* channel, uint32_t opcode, void* params = nullptr) {
    KivRequest request{channel, opcode, 1, 0, params};
    return main_(&request);
  }
  void Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    main_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
  KivMainFunction main_ = nullptr;
};

std::string Framed(const std::string& text) {
  unsigned fcs = 0;
  for (char c : text) fcs ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "%02X*\r", fcs);
  return text + tail;
}

TEST(Reload, AChannelBlockOutlivesAnUnloadOfTheLibrary) {
  kivtest::PtyPair pty;
  ChannelContext channel{};
  ColdStartParams start{};
  std::snprintf(start.port_name, sizeof start.port_name, "%s", pty.port_name().c_str());
  start.comm_enabled = 1;
  start.reply_timeout = 50;
  start.line = {9600, 7, 2, 2};
  {
    Library first;
    ASSERT_TRUE(first.loaded()) << dlerror();
    ASSERT_EQ(first.Call(&channel, KIV_OP_COLD_START, &start), KIV_OK);
  }
  ASSERT_EQ(dlopen(KIVHNOM_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library was really unloaded";
  ASSERT_NE(channel.port, 0u);

  Library second;
  ASSERT_TRUE(second.loaded()) << dlerror();
  // A write on the old block goes out and its reply comes in.
  uint16_t storage[2] = {0, 0x1234};
  GateIo gate{"w100", 0, {0, 'D', 100, -1, 16}, 0, 1, 0, storage, 0};
  int32_t result = -1;
  pty.Drain();
  std::thread driver([&] { result = second.Call(&channel, KIV_OP_SINGLE_WRITE, &gate); });
  EXPECT_EQ(pty.ReadUntil('\r', 2000), Framed("@00WD01001234"));
  pty.Write(Framed("@00WD00"));
  EXPECT_EQ(pty.ReadUntil('\r', 2000), Framed("@00XZ"));
  driver.join();
  EXPECT_EQ(result, KIV_OK);

  // It closes, releasing the lock and the exclusive flag.
  EXPECT_EQ(second.Call(&channel, KIV_OP_CLOSE_COM), KIV_OK);
  EXPECT_EQ(channel.port, 0u);
  pty.CloseSlave();
  const int slave = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  int exclusive = 1;
  EXPECT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the exclusive flag was cleared";
  close(slave);

  // Another channel can take the port, and then this one again.
  ChannelContext other{};
  ASSERT_EQ(second.Call(&other, KIV_OP_COLD_START, &start), KIV_OK);
  EXPECT_EQ(second.Call(&other, KIV_OP_END_KIV), KIV_OK);
  EXPECT_EQ(second.Call(&channel, KIV_OP_REOPEN_COM), KIV_OK);
  EXPECT_NE(channel.port, 0u);
  EXPECT_EQ(second.Call(&channel, KIV_OP_END_KIV), KIV_OK);
}

ColdStartParams StartOn(const kivtest::PtyPair& pty, int32_t reply_timeout) {
  ColdStartParams start{};
  std::snprintf(start.port_name, sizeof start.port_name, "%s", pty.port_name().c_str());
  start.comm_enabled = 1;
  start.reply_timeout = reply_timeout;
  start.line = {9600, 7, 2, 2};
  return start;
}

// A read of DM 100 on unit 0 through `library`, answered by the test as a
// PLC that takes `delay` before its reply. The driver's result; *word gets
// the value read.
int32_t SlowRead(Library& library, ChannelContext* channel, kivtest::PtyPair& pty, std::chrono::milliseconds delay,
                 uint16_t* word) {
  uint16_t storage[2] = {0, 0};
  GateIo gate{"slow", 0, {0, 'D', 100, -1, 16}, 0, 1, 0, storage, 0};
  int32_t result = -1;
  pty.Drain();
  std::thread driver([&] { result = library.Call(channel, KIV_OP_SINGLE_READ, &gate); });
  EXPECT_EQ(pty.ReadUntil('\r', 2000), Framed("@00RD01000001"));
  std::this_thread::sleep_for(delay);
  pty.Write(Framed("@00RD00BEEF"));
  driver.join();
  EXPECT_EQ(pty.Read(1, 300), "") << "neither an abort nor a second attempt";
  *word = storage[1];
  return result;
}

// A reply timeout of 5 s outlives the library that set it: a PLC that
// answers after 1.5 s (longer than the port's default) is answered at the
// first attempt, with no line about a failed reception.
TEST(Reload, TheChannelKeepsItsReplyTimeout) {
  kivtest::PtyPair pty;
  ChannelContext channel{};
  ColdStartParams start = StartOn(pty, 500);
  {
    Library first;
    ASSERT_TRUE(first.loaded()) << dlerror();
    ASSERT_EQ(first.Call(&channel, KIV_OP_COLD_START, &start), KIV_OK);
  }
  Library second;
  ASSERT_TRUE(second.loaded()) << dlerror();
  kivtest::LogCapture log;
  uint16_t word = 0;
  EXPECT_EQ(SlowRead(second, &channel, pty, std::chrono::milliseconds(1500), &word), KIV_OK);
  EXPECT_EQ(word, 0xBEEF);
  EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
  EXPECT_EQ(second.Call(&channel, KIV_OP_END_KIV), KIV_OK);
}

bool ExclusiveFlag(int fd) {
  int set = 0;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &set), 0);
  return set != 0;
}

// Another program holds the port with its exclusive flag set (root gets
// past it). The driver's close never clears that flag, neither by the
// library that opened the port nor by one loaded since.
TEST(Reload, AnotherProgramsExclusiveFlagIsNeverCleared) {
  if (geteuid() != 0) GTEST_SKIP() << "only root opens a port whose exclusive flag is set";
  kivtest::PtyPair pty;
  const int other = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(ioctl(other, TIOCEXCL), 0);
  ChannelContext channel{};
  ColdStartParams start = StartOn(pty, 50);
  {
    Library first;
    ASSERT_TRUE(first.loaded()) << dlerror();
    ASSERT_EQ(first.Call(&channel, KIV_OP_COLD_START, &start), KIV_OK);
  }
  {
    Library second;
    ASSERT_TRUE(second.loaded()) << dlerror();
    EXPECT_EQ(second.Call(&channel, KIV_OP_CLOSE_COM), KIV_OK);
    EXPECT_TRUE(ExclusiveFlag(other)) << "closed by a library loaded since the open";
    ASSERT_EQ(second.Call(&channel, KIV_OP_REOPEN_COM), KIV_OK);
  }
  Library third;
  ASSERT_TRUE(third.loaded()) << dlerror();
  EXPECT_EQ(third.Call(&channel, KIV_OP_END_KIV), KIV_OK);
  EXPECT_TRUE(ExclusiveFlag(other)) << "reopened, reloaded, ended";
  ASSERT_EQ(ioctl(other, TIOCNXCL), 0);
  close(other);
}

// Descriptors 0-4999 are taken, so the port opens on 5000: it carries a
// read before and after a reload, and its close frees it.
TEST(Reload, APortOnAHighDescriptorIsServed) {
  constexpr int kTarget = 5000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit before = limit;
  if (limit.rlim_cur <= rlim_t(kTarget)) {
    if (limit.rlim_max <= rlim_t(kTarget)) GTEST_SKIP() << "the hard limit holds no descriptor " << kTarget;
    limit.rlim_cur = kTarget + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  struct Restore {
    rlimit limit;
    std::vector<int> fillers;
    ~Restore() {
      for (int fd : fillers) close(fd);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } restore{before, {}};

  kivtest::PtyPair pty;
  const int filler = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  restore.fillers.push_back(filler);
  for (;;) {
    const int fd = dup(filler);
    ASSERT_GE(fd, 0) << "filling the descriptors below " << kTarget;
    if (fd >= kTarget) {
      close(fd);
      break;
    }
    restore.fillers.push_back(fd);
  }
  // The lowest free descriptor is now kTarget, unless one below came free.
  const int probe = dup(filler);
  ASSERT_EQ(probe, kTarget);
  close(probe);

  ChannelContext channel{};
  ColdStartParams start = StartOn(pty, 100);
  uint16_t word = 0;
  {
    Library first;
    ASSERT_TRUE(first.loaded()) << dlerror();
    ASSERT_EQ(first.Call(&channel, KIV_OP_COLD_START, &start), KIV_OK);
    EXPECT_EQ(fcntl(kTarget, F_GETFD), FD_CLOEXEC) << "the port holds descriptor " << kTarget;
    EXPECT_EQ(SlowRead(first, &channel, pty, std::chrono::milliseconds(0), &word), KIV_OK);
    EXPECT_EQ(word, 0xBEEF);
  }
  Library second;
  ASSERT_TRUE(second.loaded()) << dlerror();
  word = 0;
  EXPECT_EQ(SlowRead(second, &channel, pty, std::chrono::milliseconds(0), &word), KIV_OK);
  EXPECT_EQ(word, 0xBEEF);
  EXPECT_EQ(second.Call(&channel, KIV_OP_END_KIV), KIV_OK);
  EXPECT_EQ(fcntl(kTarget, F_GETFD), -1) << "closed";
}

}  // namespace
