// The reference storage plug-in (tests/plugins/dirplug.py) run for the
// plug-in benches: started under a Process over a folder of the bench's
// own, with an instance over its "root" folder, the plug-in's socket, and
// a curl header file holding the token (so it is on no command line).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storageplugin/process.h"
#include "base/strings.h"
#include "bench_net.h"
#include "big_file.h"
#include "lib/crypto/random.h"

namespace tavmo::bench {

struct PluginBench {
  TempDir tmp{"plugin"};
  std::filesystem::path root, headers;
  std::string socket, instance, token;
  std::shared_ptr<storageplugin::Client> client;
  storageplugin::Process proc;

  // Empty when it came up; else why not.
  std::string Start() {
    root = tmp.path / "root";
    std::filesystem::create_directories(root);
    auto b = crypto::RandomBytes(32);
    if (!b) return "no random bytes";
    token = base::HexEncode(*b);
    headers = tmp.path / "headers";
    {
      std::ofstream h(headers);
      h << "Authorization: Bearer " << token << "\n";
    }
    ::chmod(headers.c_str(), 0600);
    proc.Name = "dirplug";
    proc.Binary = (benchnet::SourceDir() / "tests" / "plugins" / "dirplug.py").string();
    proc.Token = crypto::Secret(token);
    proc.SockDir = (tmp.path / "run").string();
    proc.Start(base::Background());
    for (int i = 0; i < 2000 && !proc.Client() && !proc.Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client = proc.Client();
    if (!client) return proc.Err() ? proc.Err()->message() : "no handshake";
    for (const auto& e : std::filesystem::directory_iterator(tmp.path / "run"))
      if (e.path().extension() == ".sock") socket = e.path().string();
    auto id = client->CreateInstance(base::Background(), nlohmann::json{{"root", root.string()}});
    if (!id) return id.error().message();
    instance = *id;
    return "";
  }

  // curl of one endpoint of the instance, its body to /dev/null; whether
  // it succeeded.
  bool Curl(const std::string& endpoint) const {
    std::string cmd = "curl -sf --unix-socket '" + socket + "' -H @'" + headers.string() +
                      "' -o /dev/null 'http://plugin/v1/instances/" + instance + "/" + endpoint + "'; echo $?";
    return benchnet::Run(cmd) == "0\n";
  }
  ~PluginBench() { proc.Stop(); }
};

}  // namespace tavmo::bench
