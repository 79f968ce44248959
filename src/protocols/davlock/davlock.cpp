#include "protocols/davlock/davlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "lib/crypto/random.h"
#include "lib/json/json.h"

namespace tavmo::davlock {

namespace {

// The zero time as the file writes it.
constexpr std::string_view kZeroExpiry = "0001-01-01T00:00:00Z";

bool lapsed(const Lock& l, base::Time now) {
  return l.Duration.count() >= 0 && !base::IsZero(l.Expiry) && l.Expiry <= now;
}

bool coversName(const Lock& l, std::string_view name) {
  if (l.Root == name) return true;
  if (l.ZeroDepth) return false;
  if (l.Root == "/") return true;
  return name.size() > l.Root.size() && name.starts_with(l.Root) && name[l.Root.size()] == '/';
}

// Whether below lies strictly inside root.
bool strictlyBelow(std::string_view below, std::string_view root) {
  if (root == "/") return below != "/";
  return below.size() > root.size() && below.starts_with(root) && below[root.size()] == '/';
}

webdav::LockDetails detailsOf(const Lock& l) {
  return {.Root = l.Root, .Duration = l.Duration, .OwnerXML = l.OwnerXML, .ZeroDepth = l.ZeroDepth,
          .Transient = l.transient};
}

base::Error fileError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Status writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fileError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(fileError("write", path, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return base::Fail(fileError("close", path, errno));
  return base::Ok();
}

}  // namespace

std::string SlashClean(std::string_view name) {
  std::string rooted = name.empty() || name.front() != '/' ? "/" + std::string(name) : std::string(name);
  return base::CleanPath(rooted);
}

System::System(std::string path, Limits limits, base::Logger log)
    : path_(std::move(path)), limits_(limits), log_(std::move(log)) {}

std::shared_ptr<System> System::Memory(Limits limits) {
  return std::shared_ptr<System>(new System("", limits, base::DefaultLogger()));
}

base::Result<std::shared_ptr<System>> System::New(std::string_view dir, Limits limits, base::Logger log) {
  if (dir.empty()) return base::Fail("davlock: no directory");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir), ec);
  if (ec) return base::Fail(base::Errorf("davlock: {}", ec.message()));
  ::chmod(std::string(dir).c_str(), 0700);
  auto s = std::shared_ptr<System>(new System((std::filesystem::path(dir) / kFileName).string(), limits, std::move(log)));
  s->load();
  return s;
}

std::string System::Encode(const std::vector<Lock>& locks) {
  json::Json arr = json::Json::array();
  for (const Lock& l : locks) {
    arr.push_back({{"token", l.Token},
                   {"root", l.Root},
                   {"duration_ns", l.Duration.count()},
                   {"owner_xml", l.OwnerXML},
                   {"zero_depth", l.ZeroDepth},
                   {"expiry", base::IsZero(l.Expiry) ? std::string(kZeroExpiry) : base::FormatRFC3339Nano(l.Expiry)}});
  }
  return json::Dump(arr);
}

base::Result<std::vector<Lock>> System::Decode(std::string_view text) {
  json::Json doc = TRY(json::Parse(text));
  if (!doc.is_array()) return base::Fail("davlock: the lock file does not hold a list");
  std::vector<Lock> out;
  for (const json::Json& e : doc) {
    if (!e.is_object()) continue;
    auto token = json::GetOptional<std::string>(e, "token");
    if (!token || !*token || (*token)->empty()) continue;
    Lock l;
    l.Token = **token;
    l.Root = SlashClean(TRY(json::GetOptional<std::string>(e, "root")).value_or("/"));
    l.Duration = base::Duration(TRY(json::GetOptional<int64_t>(e, "duration_ns")).value_or(-1));
    l.OwnerXML = TRY(json::GetOptional<std::string>(e, "owner_xml")).value_or("");
    l.ZeroDepth = TRY(json::GetOptional<bool>(e, "zero_depth")).value_or(false);
    std::string expiry = TRY(json::GetOptional<std::string>(e, "expiry")).value_or(std::string(kZeroExpiry));
    if (expiry != kZeroExpiry) {
      auto t = base::ParseRFC3339(expiry);
      if (!t) return base::Fail(base::Wrap(t.error(), "davlock: expiry"));
      l.Expiry = *t;
    }
    out.push_back(std::move(l));
  }
  return out;
}

void System::load() {
  auto text = base::ReadFile(path_);
  if (!text) return;
  auto locks = Decode(*text);
  if (!locks) {
    log_.Warn("davlock: lock file unreadable, starting empty", {{"path", path_}, {"err", locks.error()}});
    return;
  }
  base::Time now = base::Now();
  size_t n = 0;
  for (Lock& l : *locks) {
    if (lapsed(l, now)) continue;
    l.held = false;
    locks_[l.Token] = std::move(l);
    ++n;
  }
  stored_ = locks_.size();
  if (n > 0) log_.Info("davlock: restored WebDAV locks", {{"count", static_cast<int64_t>(n)}});
}

void System::save() {
  if (path_.empty()) return;
  std::vector<Lock> keep;
  keep.reserve(stored_);
  for (const auto& [token, l] : locks_) {
    if (!l.transient) keep.push_back(l);
  }
  std::string text;
  try {
    text = Encode(keep);
  } catch (const std::exception& e) {
    log_.Warn("davlock: cannot encode locks", {{"err", std::string(e.what())}});
    return;
  }
  std::string tmp = path_ + ".tmp";
  if (auto st = writeAll(tmp, text); !st) {
    log_.Warn("davlock: cannot write locks", {{"err", st.error()}});
    ::unlink(tmp.c_str());
    return;
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    log_.Warn("davlock: cannot replace lock file", {{"err", fileError("rename", tmp, errno)}});
    ::unlink(tmp.c_str());
  }
}

bool System::expire(base::Time now) {
  bool gone = false;
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (!it->second.held && lapsed(it->second, now)) {
      if (!it->second.transient) {
        --stored_;
        gone = true;
      }
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool System::canCreate(const std::string& root, bool zeroDepth) const {
  for (const auto& [token, l] : locks_) {
    if (l.Root == root) return false;
    if (!zeroDepth && strictlyBelow(l.Root, root)) return false;
    if (!l.ZeroDepth && strictlyBelow(root, l.Root)) return false;
  }
  return true;
}

base::Result<std::string> System::Create(base::Time now, webdav::LockDetails& details) {
  std::lock_guard lk(mu_);
  if (expire(now)) save();
  std::string root = SlashClean(details.Root);
  if (!canCreate(root, details.ZeroDepth)) return base::Fail(webdav::ErrLocked);
  if (!details.Transient) {
    if (stored_ >= limits_.MaxLocks) return base::Fail(webdav::ErrLockLimit);
    if (details.Duration.count() < 0 || details.Duration > limits_.MaxTimeout) details.Duration = limits_.MaxTimeout;
  }
  auto raw = crypto::RandomBytes(16);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "davlock: token"));
  Lock l;
  l.Token = "opaquelocktoken:" + base::HexEncode(*raw);
  l.Root = root;
  l.Duration = details.Duration;
  l.OwnerXML = details.OwnerXML;
  l.ZeroDepth = details.ZeroDepth;
  l.transient = details.Transient;
  if (l.Duration.count() >= 0) l.Expiry = now + l.Duration;
  details.Root = root;
  std::string token = l.Token;
  locks_[token] = std::move(l);
  if (!details.Transient) {
    ++stored_;
    save();
  }
  return token;
}

base::Result<webdav::LockDetails> System::Refresh(base::Time now, std::string_view token, base::Duration d) {
  std::lock_guard lk(mu_);
  if (expire(now)) save();
  auto it = locks_.find(token);
  if (it == locks_.end()) return base::Fail(webdav::ErrNoSuchLock);
  Lock& l = it->second;
  if (l.held) return base::Fail(webdav::ErrLocked);
  if (!l.transient && (d.count() < 0 || d > limits_.MaxTimeout)) d = limits_.MaxTimeout;
  l.Duration = d;
  l.Expiry = d.count() >= 0 ? now + d : base::kZeroTime;
  if (!l.transient) save();
  return detailsOf(l);
}

base::Status System::Unlock(base::Time now, std::string_view token) {
  std::lock_guard lk(mu_);
  if (expire(now)) save();
  auto it = locks_.find(token);
  if (it == locks_.end()) return base::Fail(webdav::ErrNoSuchLock);
  if (it->second.held) return base::Fail(webdav::ErrLocked);
  bool wasStored = !it->second.transient;
  locks_.erase(it);
  if (wasStored) {
    --stored_;
    save();
  }
  return base::Ok();
}

base::Result<std::function<void()>> System::Confirm(base::Time now, std::string_view name0, std::string_view name1,
                                                    const std::vector<webdav::Condition>& conditions) {
  std::lock_guard lk(mu_);
  if (expire(now)) save();
  auto find = [&](std::string_view name) -> Lock* {
    std::string clean = SlashClean(name);
    for (const webdav::Condition& c : conditions) {
      auto it = locks_.find(c.Token);
      if (it == locks_.end() || it->second.held) continue;
      if (coversName(it->second, clean)) return &it->second;
    }
    return nullptr;
  };
  Lock* l0 = nullptr;
  Lock* l1 = nullptr;
  if (!name0.empty() && (l0 = find(name0)) == nullptr) return base::Fail(webdav::ErrConfirmationFailed);
  if (!name1.empty() && (l1 = find(name1)) == nullptr) return base::Fail(webdav::ErrConfirmationFailed);
  std::vector<std::string> tokens;
  if (l1 != nullptr) {
    l1->held = true;
    tokens.push_back(l1->Token);
  }
  if (l0 != nullptr && l0 != l1) {
    l0->held = true;
    tokens.push_back(l0->Token);
  }
  std::weak_ptr<System> self = weak_from_this();
  return std::function<void()>([self, tokens = std::move(tokens)] {
    if (auto s = self.lock()) s->release(tokens);
  });
}

void System::release(const std::vector<std::string>& tokens) {
  std::lock_guard lk(mu_);
  for (const std::string& t : tokens) {
    if (auto it = locks_.find(t); it != locks_.end()) it->second.held = false;
  }
}

std::vector<webdav::ActiveLock> System::Discover(base::Time now, std::string_view name) {
  std::lock_guard lk(mu_);
  std::string clean = SlashClean(name);
  std::vector<webdav::ActiveLock> out;
  for (const auto& [token, l] : locks_) {
    if (l.transient || lapsed(l, now) || !coversName(l, clean)) continue;
    webdav::LockDetails d = detailsOf(l);
    // What is left of the lock's time.
    if (d.Duration.count() >= 0) d.Duration = std::max(base::Duration(0), l.Expiry - now);
    out.push_back({token, std::move(d)});
  }
  return out;
}

void System::Forget(base::Time now, std::string_view name) {
  std::lock_guard lk(mu_);
  std::string clean = SlashClean(name);
  bool gone = expire(now);
  for (auto it = locks_.begin(); it != locks_.end();) {
    const Lock& l = it->second;
    if (!l.held && !l.transient && (l.Root == clean || strictlyBelow(l.Root, clean))) {
      --stored_;
      gone = true;
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone) save();
}

size_t System::Len() {
  std::lock_guard lk(mu_);
  return locks_.size();
}

}  // namespace tavmo::davlock
