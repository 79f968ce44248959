#include "server/server_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "server/firstrun.h"

namespace tavmo::server {
namespace {

constexpr const char* kServerIDFile = "server-id";

bool usableServerID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<std::string> readServerID(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string id(base::TrimSpace(ss.str()));
  if (!usableServerID(id))
    return base::Fail(base::Errorf("server: {} does not hold a server identity (16 to 64 lower-case hex digits)",
                                   base::Quote(path)));
  return id;
}

}  // namespace

base::Result<std::string> LoadServerID(const std::string& data_dir) {
  const std::string path = data_dir + "/" + kServerIDFile;
  if (::access(path.c_str(), F_OK) == 0) return readServerID(path);
  std::string id = TRY(RandomHex(16));
  // Written in full under a name of its own, then linked into place: a
  // process starting at the same moment reads either nothing or all of it.
  const std::string tmp = path + ".tmp-" + id;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("server: create {}: {}", base::Quote(tmp), std::strerror(errno)));
  std::string line = id + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  ::unlink(tmp.c_str());
  if (!ok) {
    if (err == EEXIST) return readServerID(path);  // another process made it first
    return base::Fail(base::Errorf("server: write {}: {}", base::Quote(path), std::strerror(err)));
  }
  return id;
}

}  // namespace tavmo::server
