// Small files PUT through WebDAV the way a client that does not pace its
// calls sends them: curl on eight keep-alive connections, each sending its
// next PUT as soon as the last is answered.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavmo::testproc {

// PUTs n copies of 4 KiB to dav + folder + "/f<i>.bin" (dav ends with "/"),
// signed in with user and password; the folder must exist. The curl
// configuration and the body are written into dir. True when every PUT
// was answered with success.
inline bool PutBurst(const std::filesystem::path& dir, const std::string& dav, const std::string& user,
                     const std::string& password, const std::string& folder, int n) {
  std::filesystem::path body = dir / "burst-body.bin", cfg = dir / "burst.curl";
  std::ofstream(body, std::ios::binary) << std::string(4096, 'p');
  {
    std::ofstream out(cfg);
    for (int i = 0; i < n; ++i)
      out << "url = \"" << dav << folder << "/f" << i << ".bin\"\nupload-file = \"" << body.string()
          << "\"\noutput = \"/dev/null\"\n";
  }
  std::string cmd = "curl -s -f -Z --parallel-max 8 -u '" + user + ":" + password + "' -K '" + cfg.string() +
                    "' >/dev/null 2>&1";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace tavmo::testproc
