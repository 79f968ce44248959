#include "kit/netfs/netfs.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::netfs {

void to_json(nlohmann::json& j, const Info& i) {
  j = nlohmann::json::object();
  if (!i.Type.empty()) j["type"] = i.Type;
  j["network"] = i.Network;
}

namespace {

constexpr auto kLifetime = std::chrono::minutes(5);

struct cached {
  Info info;
  bool ok = false;
  std::chrono::steady_clock::time_point at;
  bool done = false;
};

std::mutex mu;
std::condition_variable finished;
std::map<std::string, std::shared_ptr<cached>>& cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<cached>>();
  return *m;
}
std::function<base::Result<Probed>(const std::string&)>& probeHook() {
  static auto* f = new std::function<base::Result<Probed>(const std::string&)>();
  return *f;
}

std::string lower(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return base::ToLower(s);
}

// mountinfo escapes blanks and backslashes in its fields as \ooo.
std::string unescape(std::string_view f) {
  auto octal = [&](size_t k) { return f[k] >= '0' && f[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(f[i]);
  }
  return out;
}

}  // namespace

Info Classify(std::string_view name, bool local) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"nfs", "NFS"},     {"nfs4", "NFS"},    {"smbfs", "SMB"},  {"smb3", "SMB"},       {"cifs", "CIFS"},
      {"afpfs", "AFP"},   {"webdav", "WebDAV"}, {"davfs", "WebDAV"}, {"ftp", "FTP"},   {"macfuse", "FUSE"},
      {"osxfuse", "FUSE"}, {"fusefs", "FUSE"}};
  std::string n = lower(name);
  if (auto it = labels.find(n); it != labels.end()) return {it->second, true};
  if (n.starts_with("fuse") || n.starts_with("macfuse")) return {"FUSE", true};
  if (local || n.empty()) return {};
  return {n, true};
}

bool NetworkType(std::string_view name) {
  std::string n = lower(name);
  static const std::array<std::string_view, 14> network{"nfs",  "nfs4", "cifs",   "smb3",   "smbfs", "9p",
                                                        "ceph", "glusterfs", "lustre", "afs", "davfs",
                                                        "fuse", "fuseblk", "ncpfs"};
  for (auto t : network)
    if (n == t) return true;
  return n.starts_with("fuse.");
}

std::string MountType(std::string_view mountinfo, unsigned major, unsigned minor) {
  std::string want = std::to_string(major) + ":" + std::to_string(minor);
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source super
    std::istringstream f(line);
    std::string id, parent, dev;
    if (!(f >> id >> parent >> dev) || dev != want) continue;
    auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    std::string fstype;
    if (rest >> fstype) return unescape(fstype);
  }
  return "";
}

std::string MagicType(int64_t magic) {
  switch (static_cast<uint32_t>(magic)) {
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0xFE534D42: return "smb3";
    case 0x517B: return "smbfs";
    case 0x65735546: return "fuse";
    case 0x01021997: return "9p";
    case 0x00C36400: return "ceph";
    case 0x0BD00BD0: return "lustre";
    case 0x5346414F:
    case 0x6B414653: return "afs";
    case 0x564C: return "ncpfs";
    default: return "";
  }
}

base::Result<Probed> ProbeFS(const std::string& path) {
  struct statfs sf {};
  if (::statfs(path.c_str(), &sf) != 0) return base::Fail(base::Errorf("netfs: statfs {}: {}", path, std::strerror(errno)));
  Probed p;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // TAVMO_MOUNTINFO names a mount table read instead of the process's own
    // (how tests present a network mount on a machine that has none).
    const char* table = std::getenv("TAVMO_MOUNTINFO");
    std::ifstream in(table != nullptr && *table != '\0' ? table : "/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    p.Name = MountType(text.str(), major(st.st_dev), minor(st.st_dev));
  }
  std::string magic = MagicType(static_cast<int64_t>(sf.f_type));
  if (p.Name.empty()) p.Name = magic;
  p.Local = magic.empty() && !NetworkType(p.Name);
  return p;
}

void SetProbeForTest(std::function<base::Result<Probed>(const std::string&)> probe) {
  std::lock_guard lock(mu);
  probeHook() = std::move(probe);
  cache().clear();
}

std::pair<Info, bool> ProbeWithin(std::string_view path, base::Duration limit) {
  std::string key = std::filesystem::path(path).lexically_normal().string();
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  std::unique_lock lock(mu);
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<cached> c;
  if (auto it = cache().find(key); it != cache().end() && (!it->second->done || now - it->second->at < kLifetime))
    c = it->second;
  if (!c) {
    c = std::make_shared<cached>();
    cache()[key] = c;
    auto probe = probeHook() ? probeHook() : std::function<base::Result<Probed>(const std::string&)>(ProbeFS);
    std::thread([c, key, probe = std::move(probe)] {
      auto got = probe(key);
      Info info = got ? Classify(got->Name, got->Local) : Info{};
      {
        std::lock_guard l(mu);
        c->info = std::move(info);
        c->ok = got.has_value();
        c->at = std::chrono::steady_clock::now();
        c->done = true;
      }
      finished.notify_all();
    }).detach();
  }
  if (!finished.wait_for(lock, limit, [&] { return c->done; })) return {Info{}, false};
  if (!c->ok) return {Info{}, false};
  return {c->info, true};
}

}  // namespace tavmo::netfs
