// A pane of a private tmux server, for what a real terminal shows: typing
// at a prompt, the echo setting, a line that overwrites itself. The server
// has a socket of its own in the test's folder and ends with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/command.h"

namespace tavmo::testtty {

class Pane {
 public:
  explicit Pane(const std::filesystem::path& dir) : socket_((dir / "tmux.sock").string()) {}
  ~Pane() { (void)testcmd::Run({"tmux", "-S", socket_, "kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  // Runs command under sh in a detached 160x50 pane.
  bool Start(const std::string& command) {
    return testcmd::Run({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50",
                         "sh", "-c", command})
               .code == 0;
  }
  void Type(const std::string& text) { (void)testcmd::Run({"tmux", "-S", socket_, "send-keys", "-l", text}); }
  void Key(const std::string& key) { (void)testcmd::Run({"tmux", "-S", socket_, "send-keys", key}); }
  std::string Screen() { return testcmd::Run({"tmux", "-S", socket_, "capture-pane", "-p", "-J"}).out; }
  // Appends everything the pane's program writes from now on, escape codes
  // and carriage returns included, to file.
  bool PipeTo(const std::filesystem::path& file) {
    return testcmd::Run({"tmux", "-S", socket_, "pipe-pane", "-o", "cat >> '" + file.string() + "'"}).code == 0;
  }
  // Waits for text on the screen, for at most a minute.
  bool WaitFor(const std::string& text) {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string socket_;
};

}  // namespace tavmo::testtty
