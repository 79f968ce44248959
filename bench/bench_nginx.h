// nginx as the reference server of the side-by-side benchmarks: started in
// its own prefix folder on a free loopback port, stopped and its folder
// removed when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench_net.h"

namespace benchnet {

struct Nginx {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path dir;
  int workers = 2;
  std::string events;  // lines inside the events block

  // Serves root with extra lines inside the server block; request bodies
  // wait in body_temp (its own folder when empty). True once ready(port)
  // holds, within five seconds.
  bool Start(const std::filesystem::path& root, const std::string& server_extra, const std::string& http_extra,
             const std::filesystem::path& body_temp, const std::function<bool(int)>& ready) {
    char tmpl[] = "/tmp/tavmo-bench-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    port = FreePort();
    std::string own = dir.string();
    std::string temp = body_temp.empty() ? own : body_temp.string();
    std::ofstream(dir / "nginx.conf") << "daemon off;\nworker_processes " << workers << ";\nuser root;\nerror_log "
                                      << own << "/error.log;\npid " << own << "/nginx.pid;\nevents {" << events
                                      << "}\nhttp {\n"
                                      << "  access_log off;\n" << http_extra << "  client_body_temp_path " << temp
                                      << ";\n  proxy_temp_path " << own << ";\n  fastcgi_temp_path " << own
                                      << ";\n  uwsgi_temp_path " << own << ";\n  scgi_temp_path " << own
                                      << ";\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
                                      << root.string() << ";\n" << server_extra << "  }\n}\n";
    pid = fork();
    if (pid == 0) {
      execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (ready(port)) return true;
    }
    return false;
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace benchnet
