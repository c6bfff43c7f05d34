// Loading and driving the driver as any supervision host does.
#include "driver.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kivhnom/morvek.h"
#include "log.h"

namespace gw {

namespace {

thread_local std::string t_message;
bool g_verbose = false;

void Sink(void*, int level, const char* line) {
  if (t_message.empty()) t_message = line;
  if (g_verbose || level >= KIV_LOG_NOTICE) Log(LogLevel::Debug, "driver[%d] %s", level, line);
}

}  // namespace

KivMainFn LoadDriver(std::string* error) {
  static std::mutex mutex;
  static KivMainFn loaded = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (loaded) return loaded;
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  const std::string candidates[] = {dir + "/../libkivhnom.so", dir + "/../lib/libkivhnom.so",
                                    dir + "/../" GW_INSTALL_LIBDIR "/libkivhnom.so", "libkivhnom.so"};
  // The first library that exists but fails to load names the real cause.
  for (const std::string& path : candidates) {
    if (path.front() == '/' && access(path.c_str(), F_OK) != 0) continue;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      if (error->empty()) *error = dlerror();
      continue;
    }
    if (auto* entry = reinterpret_cast<KivMainFn>(dlsym(library, "KivMain"))) return loaded = entry;
    if (error->empty()) *error = path + " has no KivMain";
  }
  if (error->empty()) *error = "libkivhnom.so not found";
  return nullptr;
}

void InstallDriverLog(bool verbose) {
  g_verbose = verbose;
  morvek_set_sink(Sink, nullptr);
}

std::string TakeDriverMessage() {
  std::string line;
  line.swap(t_message);
  return line;
}

DriverChannel::DriverChannel(KivMainFn entry) : entry_(entry), context_(std::make_unique<ChannelContext>()) {
  std::memset(context_.get(), 0, sizeof *context_);
}

DriverChannel::~DriverChannel() { End(); }

int32_t DriverChannel::Call(uint32_t opcode, void* params) {
  t_message.clear();  // each call's message is its own
  KivRequest request{context_.get(), opcode, params_.channel_number, 0, params};
  return entry_(&request);
}

int32_t DriverChannel::Open(const LineParams& params) {
  params_ = params;
  ColdStartParams start{};
  std::snprintf(start.port_name, sizeof start.port_name, "%s", params.port.c_str());
  start.comm_enabled = 1;
  start.reply_timeout = std::max(1, params.reply_timeout_ms / 10);
  start.line = params.line;
  // ColdStart keeps the host's open flags; DTR and RTS on, as Host Link
  // adapters expect.
  context_->port_config.open_flags = KIV_OPEN_DEFAULT;
  const int32_t result = Call(KIV_OP_COLD_START, &start);
  context_->frame_gap_ms = params.frame_gap_ms;
  return result;
}

int32_t DriverChannel::Close() {
  if (context_->port == 0) return KIV_OK;
  return Call(KIV_OP_CLOSE_COM, nullptr);
}

int32_t DriverChannel::Reopen(const std::string& port) {
  if (!port.empty() && port != params_.port) {
    params_.port = port;
    ChangeParams change{};
    std::snprintf(change.port_name, sizeof change.port_name, "%s", port.c_str());
    change.reply_timeout = 0;     // keep
    change.line.baud_rate = 0;    // keep all four line settings
    const int32_t result = Call(KIV_OP_CHANGE_KIV_PARAMS, &change);
    return result == KIV_OK && context_->port != 0 ? KIV_OK : KIV_FAILED;
  }
  Close();
  const int32_t result = Call(KIV_OP_REOPEN_COM, nullptr);
  return result == KIV_OK && context_->port != 0 ? KIV_OK : KIV_FAILED;
}

void DriverChannel::End() {
  if (context_->port != 0) Call(KIV_OP_END_KIV, nullptr);
}

bool DriverChannel::is_open() const { return context_->port != 0; }

void DriverChannel::SetFloatFormat(int unit, int format) {
  if (unit >= 0 && unit < KIV_PLC_COUNT) context_->float_format[unit] = uint8_t(format);
}

int32_t DriverChannel::Parse(const std::string& text, int32_t gate_type, int32_t count, ParsedGate* gate) {
  GateDefinition definition{text.c_str(), 0, gate_type, count, {}};
  const int32_t result = Call(count == 1 ? KIV_OP_SINGLE_ADDRESS_PARSER : KIV_OP_BLOCK_ADDRESS_PARSER, &definition);
  gate->address = definition.address;
  gate->gate_type = gate_type;
  gate->count = count;
  return result;
}

int32_t DriverChannel::Read(const ParsedGate& gate, void* data) {
  GateIo io{"gateway", 0, gate.address, gate.gate_type, gate.count, 0, data, 0};
  return Call(gate.count == 1 ? KIV_OP_SINGLE_READ : KIV_OP_BLOCK_READ, &io);
}

int32_t DriverChannel::Write(const ParsedGate& gate, void* data) {
  GateIo io{"gateway", 0, gate.address, gate.gate_type, gate.count, 0, data, 0};
  return Call(gate.count == 1 ? KIV_OP_SINGLE_WRITE : KIV_OP_BLOCK_WRITE, &io);
}

}  // namespace gw
