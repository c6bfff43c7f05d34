// A host that unloads the driver and loads it again in the middle of a
// channel's life: the handle in its channel block still carries bytes,
// closes the port (lock and exclusive flag released), and the port opens
// again. The library is loaded with dlopen, as a host does.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kivhnom/kivhnom.h"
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

}  // namespace
