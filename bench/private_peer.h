// A private peer for a benchmark: started by its project script
// (scripts/<name>-private.sh start DIR) in a folder of its own under the
// temporary folder, the folder told to the peer's testing helpers through
// an environment variable, and stopped and removed when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavmo::bench {

// The source tree: TAVMO_SOURCE_DIR, else two levels above build/bench.
inline std::filesystem::path SourceDir() {
  if (const char* s = std::getenv("TAVMO_SOURCE_DIR")) return s;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

class PrivatePeer {
 public:
  // script: e.g. "slapd-private.sh"; env: the variable that names the
  // peer's folder to its helpers.
  PrivatePeer(const std::string& script, const char* env, const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / ("tavmo-" + name + "-bench-" + std::to_string(getpid()))),
        script_((SourceDir() / "scripts" / script).string()) {
    std::filesystem::create_directories(dir_);
    run("start");
    setenv(env, peer().c_str(), 1);
  }
  ~PrivatePeer() {
    run("stop");
    std::filesystem::remove_all(dir_);
  }
  PrivatePeer(const PrivatePeer&) = delete;
  PrivatePeer& operator=(const PrivatePeer&) = delete;

  // A scratch folder beside the peer's own.
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  std::filesystem::path peer() const { return dir_ / "peer"; }
  void run(const char* cmd) const {
    (void)std::system(("bash " + script_ + " " + cmd + " " + peer().string() + " >/dev/null 2>&1").c_str());
  }
  std::filesystem::path dir_;
  std::string script_;
};

}  // namespace tavmo::bench
