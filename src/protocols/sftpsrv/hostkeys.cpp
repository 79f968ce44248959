#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "base/io.h"
#include "lib/crypto/keygen.h"
#include "lib/ssh/server.h"
#include "protocols/sftpsrv/internal.h"

namespace tavmo::sftpsrv {

namespace {

struct hostKeyFile {
  const char* name;
  std::function<base::Result<crypto::Secret>()> generate;
};

}  // namespace

base::Result<std::vector<crypto::Secret>> hostKeys(const std::string& dir, base::Logger& log) {
  if (dir.empty()) return base::Fail(base::Error("sftpsrv: HostKeyDir is required"));
  namespace fsys = std::filesystem;
  std::error_code ec;
  if (!fsys::exists(dir, ec)) {
    fsys::create_directories(dir, ec);
    if (ec) return base::Fail(base::Errorf("sftpsrv: host key dir: {}", ec.message()));
    ::chmod(dir.c_str(), 0700);
  } else if (!fsys::is_directory(dir, ec)) {
    return base::Fail(base::Errorf("sftpsrv: host key dir: {} is not a folder", dir));
  }
  const hostKeyFile files[] = {
      {"ssh_host_ed25519_key", [] { return crypto::GenerateEd25519PEM(); }},
      {"ssh_host_rsa_key", [] { return crypto::GenerateRSAPEM(3072); }},
  };
  std::vector<crypto::Secret> keys;
  for (const auto& f : files) {
    fsys::path path = fsys::path(dir) / f.name;
    crypto::Secret text;
    if (!fsys::exists(path, ec)) {
      auto made = f.generate();
      if (!made) return base::Fail(base::Wrapf(made.error(), "sftpsrv: generate {}", f.name));
      if (auto st = base::WriteFileAtomic(path, made->view(), 0600); !st) {
        return base::Fail(base::Wrapf(st.error(), "sftpsrv: write {}", f.name));
      }
      log.Info("sftp: generated a host key", {{"file", path.string()}});
      text = std::move(*made);
    } else {
      auto read = base::ReadFile(path);
      if (!read) return base::Fail(base::Wrapf(read.error(), "sftpsrv: read {}", f.name));
      text = crypto::Secret::Take(std::move(*read));
    }
    if (auto st = ssh::ParsePrivateKey(text.view()); !st) {
      return base::Fail(base::Wrapf(st.error(), "sftpsrv: parse {}", f.name));
    }
    keys.push_back(std::move(text));
  }
  return keys;
}

}  // namespace tavmo::sftpsrv
