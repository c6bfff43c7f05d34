#include "console.h"

#include <cstdio>

namespace hlpoll {

void Console::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holding_) {
    if (held_.size() < 10000) held_.push_back(line);  // a redraw comes at least once per poll
    return;
  }
  (void)std::fprintf(stderr, "%s\n", line.c_str());
  (void)std::fflush(stderr);
}

void Console::SetHolding(bool holding) {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = holding;
  if (!holding) {
    for (const std::string& line : held_) (void)std::fprintf(stderr, "%s\n", line.c_str());
    held_.clear();
    (void)std::fflush(stderr);
  }
}

std::vector<std::string> Console::TakeHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  lines.swap(held_);
  return lines;
}

Console& TheConsole() {
  static Console console;
  return console;
}

}  // namespace hlpoll
