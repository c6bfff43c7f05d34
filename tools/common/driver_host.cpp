#include "driver_host.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hltools {

KivMainFn LoadDriver(std::string* error) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string(".");
  if (const size_t slash = dir.find_last_of('/'); slash != std::string::npos) dir.resize(slash);
  // The build tree, then the driver's installed directory below the prefix.
  const std::string candidates[] = {dir + "/../libkivhnom.so", dir + "/../" KIV_DRIVER_DIR "/libkivhnom.so",
                                    "libkivhnom.so"};
  error->clear();
  for (const std::string& path : candidates) {
    if (path.front() == '/' && access(path.c_str(), F_OK) != 0) continue;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      if (error->empty()) *error = dlerror();
      continue;
    }
    if (auto* entry = reinterpret_cast<KivMainFn>(dlsym(library, "KivMain"))) {
      error->clear();
      return entry;
    }
    if (error->empty()) *error = path + " has no KivMain";
  }
  if (error->empty()) *error = "libkivhnom.so not found";
  return nullptr;
}

LineSettings ToDriverLine(const SerialLine& line) {
  return LineSettings{uint16_t(line.baud), uint16_t(line.data_bits), uint16_t(line.stop_bits == 1 ? 0 : 2),
                      uint16_t(line.parity)};
}

Channel::Channel(KivMainFn entry, uint32_t number)
    : entry_(entry), number_(number), context_(std::make_unique<ChannelContext>()) {
  std::memset(context_.get(), 0, sizeof *context_);
}

Channel::~Channel() {
  if (started_) End();
}

int32_t Channel::Call(uint32_t opcode, void* params) {
  KivRequest request{context_.get(), opcode, number_, 0, params};
  BeginThreadLog(int(number_));
  const int32_t result = entry_(&request);
  last_log_ = TakeThreadLog();
  BeginThreadLog(-1);
  last_opcode_ = opcode;
  last_result_ = result;
  return result;
}

int32_t Channel::ColdStart(const std::string& port, const SerialLine& line, int reply_timeout_ms, uint16_t open_flags) {
  ColdStartParams start{};
  std::strncpy(start.port_name, port.c_str(), sizeof start.port_name - 1);
  start.comm_enabled = 1;
  start.reply_timeout = std::max(1, (reply_timeout_ms + 9) / 10);
  start.line = ToDriverLine(line);
  context_->port_config.open_flags = open_flags;
  const int32_t result = Call(KIV_OP_COLD_START, &start);
  started_ = started_ || result == KIV_OK;
  return result;
}

int32_t Channel::End() {
  started_ = false;
  return Call(KIV_OP_END_KIV, nullptr);
}

int32_t Channel::CloseCom() { return Call(KIV_OP_CLOSE_COM, nullptr); }
int32_t Channel::ReOpenCom() { return Call(KIV_OP_REOPEN_COM, nullptr); }

int32_t Channel::ChangePort(const std::string& port) {
  ChangeParams change{};
  std::strncpy(change.port_name, port.c_str(), sizeof change.port_name - 1);
  change.reply_timeout = 0;   // keep
  change.line.baud_rate = 0;  // keep all line settings
  return Call(KIV_OP_CHANGE_KIV_PARAMS, &change);
}

int32_t Channel::Parse(GateDefinition& definition) {
  return Call(definition.block_size > 1 ? KIV_OP_BLOCK_ADDRESS_PARSER : KIV_OP_SINGLE_ADDRESS_PARSER, &definition);
}

int32_t Channel::Read(GateIo& gate) { return Call(gate.count > 1 ? KIV_OP_BLOCK_READ : KIV_OP_SINGLE_READ, &gate); }

int32_t Channel::Write(GateIo& gate) { return Call(gate.count > 1 ? KIV_OP_BLOCK_WRITE : KIV_OP_SINGLE_WRITE, &gate); }

std::string Channel::last_message() const {
  if (last_log_.empty()) return "";
  // A failed read or write always ends with one closing line of its own
  // operation ("SingleRead() , ret val is 2") unless it logged a single
  // refusal; the line before the closing one says why. The choice is by
  // position only: nothing here reads meaning into the words.
  const bool transfer = last_opcode_ == KIV_OP_SINGLE_READ || last_opcode_ == KIV_OP_BLOCK_READ ||
                        last_opcode_ == KIV_OP_SINGLE_WRITE || last_opcode_ == KIV_OP_BLOCK_WRITE;
  size_t index = last_log_.size() - 1;
  if (transfer && last_result_ != KIV_OK && index > 0) --index;
  std::string text = last_log_[index].text;
  const std::string tag = "DUVAD> ";
  if (text.rfind(tag, 0) == 0) text.erase(0, tag.size());
  return text;
}

}  // namespace hltools
