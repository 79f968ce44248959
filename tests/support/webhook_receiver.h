// A webhook receiver for the tests: python3's http.server on 127.0.0.1 and
// a free port, logging each request's headers and body as one JSON line;
// in mode "fail" it answers 500. It stops with the object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavmo::testproc {

class WebhookReceiver {
 public:
  WebhookReceiver(const std::filesystem::path& dir, const std::string& mode) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "hook.py") << R"PY(
import http.server, json, sys, time
log, portfile, mode = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8")
        with open(log, "a") as f:
            f.write(json.dumps({"t": time.time(), "headers": dict(self.headers), "body": body}) + "\n")
        self.send_response(500 if mode == "fail" else 200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(portfile + ".tmp", "w").write(str(s.server_address[1]))
import os; os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)PY";
    std::string script = (dir_ / "hook.py").string(), log = (dir_ / "log.jsonl").string(),
                port = (dir_ / "port").string();
    const char* argv[] = {"python3", script.c_str(), log.c_str(), port.c_str(), mode.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, const_cast<char**>(argv), ::environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !std::filesystem::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(dir_ / "port");
    in >> port_;
  }
  ~WebhookReceiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::vector<nlohmann::json> Hits() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tavmo::testproc
