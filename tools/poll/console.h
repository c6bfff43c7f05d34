// hostlink-poll's messages on stderr. While the live display redraws the
// screen in place, they are held and shown above it at the next redraw, so
// that no line is overwritten and none lands inside the display.
#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace hlpoll {

class Console {
 public:
  // A line for stderr (without its newline); any thread.
  void Note(const std::string& line);
  // "hostlink-poll: " + text.
  void Say(const std::string& text) { Note("hostlink-poll: " + text); }
  void SetHolding(bool holding);
  std::vector<std::string> TakeHeld();

 private:
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> held_;
};

Console& TheConsole();

}  // namespace hlpoll
