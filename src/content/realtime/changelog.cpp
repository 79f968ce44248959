#include "content/realtime/changelog.h"

#include <charconv>

#include "base/strings.h"
#include "base/time.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/random.h"

namespace tavmo::realtime {

namespace {

constexpr int kDefaultCapacity = 4096;

std::string newEpoch() {
  auto raw = crypto::RandomBytes(8);
  if (raw) return base::HexEncode(*raw);
  // No random bytes: the clock still tells one start from another.
  auto now = static_cast<uint64_t>(base::Now().time_since_epoch().count());
  return base::HexEncode(std::string(reinterpret_cast<const char*>(&now), sizeof now));
}

// Changes of the server's own folders, or naming only its own names.
bool ownChange(const std::string& dir, const ChangeEvent& ev) {
  if (!dir.empty() && syspath::Hidden(dir)) return true;
  if (ev.Name.empty() && ev.NewName.empty()) return false;
  return (ev.Name.empty() || syspath::IsName(ev.Name)) && (ev.NewName.empty() || syspath::IsName(ev.NewName));
}

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The entry changed something at or below asked, or on the way down to it.
bool touches(const std::string& dir, const std::string& name, const std::string& newName, const std::string& asked) {
  if (asked.empty()) return true;
  if (dir == asked || (dir.size() > asked.size() && dir.starts_with(asked) && dir[asked.size()] == '/')) return true;
  std::string_view rest;
  if (dir.empty()) {
    rest = asked;
  } else if (asked.size() > dir.size() && asked.starts_with(dir) && asked[dir.size()] == '/') {
    rest = std::string_view(asked).substr(dir.size() + 1);
  } else {
    return false;
  }
  std::string_view seg = rest.substr(0, rest.find('/'));
  return name.empty() || name == seg || newName == seg;
}

}  // namespace

std::string cleanChangeDir(std::string_view folder) {
  std::string_view t = base::Trim(base::TrimSpace(folder), "/");
  if (t.empty() || t == ".") return {};
  std::string c = base::CleanPath("/" + std::string(t));
  return c == "/" ? std::string() : c.substr(1);
}

ChangeLog::ChangeLog(int capacity)
    : epoch_(newEpoch()), capacity_(static_cast<size_t>(capacity < 1 ? kDefaultCapacity : capacity)) {}

std::shared_ptr<ChangeLog> NewChangeLog(int capacity) { return std::make_shared<ChangeLog>(capacity); }

void ChangeLog::EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) {
  if (storage_id < 1 || ev.Derived) return;
  std::string dir = cleanChangeDir(folder);
  if (ownChange(dir, ev)) return;
  std::lock_guard lk(mu_);
  storageLog& log = logs_[storage_id];
  log.seq++;
  entry e{log.seq, std::move(dir), ev.Name, ev.NewName};
  if (log.entries.size() < capacity_) {
    log.entries.push_back(std::move(e));
    return;
  }
  log.entries[log.head] = std::move(e);
  log.head = (log.head + 1) % log.entries.size();
}

std::pair<bool, std::string> ChangeLog::ChangedSince(int64_t storage_id, std::string_view folder,
                                                     std::string_view cursor) {
  return ChangedSinceFor(storage_id, folder, cursor, nullptr);
}

std::pair<bool, std::string> ChangeLog::ChangedSinceFor(int64_t storage_id, std::string_view folder,
                                                        std::string_view cursor, const VisibleFunc& visible) {
  const std::string asked = cleanChangeDir(folder);
  std::lock_guard lk(mu_);
  auto it = logs_.find(storage_id);
  const uint64_t seq = it == logs_.end() ? 0 : it->second.seq;
  std::string current = epoch_ + "." + std::to_string(seq);
  auto changed = [&](bool c) { return std::pair<bool, std::string>{c, current}; };

  auto dot = cursor.find('.');
  if (dot == std::string_view::npos || cursor.substr(0, dot) != epoch_) return changed(true);
  std::string_view num = cursor.substr(dot + 1);
  uint64_t c = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), c);
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return changed(true);
  if (it == logs_.end()) return changed(c != 0);
  if (c > seq) return changed(true);
  if (c == seq) return changed(false);

  const storageLog& log = it->second;
  const size_t n = log.entries.size();
  if (n == 0 || log.entries[log.head].seq > c + 1) return changed(true);
  for (size_t i = 0; i < n; i++) {
    const entry& e = log.entries[(log.head + i) % n];
    if (e.seq <= c || !touches(e.dir, e.name, e.newName, asked)) continue;
    if (!visible) return changed(true);
    bool seen = e.name.empty() ? visible(e.dir) : visible(joinRel(e.dir, e.name));
    if (!seen && !e.name.empty() && !e.newName.empty()) seen = visible(joinRel(e.dir, e.newName));
    if (seen) return changed(true);
  }
  return changed(false);
}

std::string ChangeLog::String() const { return "changelog(epoch=" + epoch_ + ")"; }

namespace {

class recordingEmitter final : public Emitter {
 public:
  recordingEmitter(std::shared_ptr<ChangeLog> log, std::shared_ptr<Emitter> inner)
      : log_(std::move(log)), inner_(std::move(inner)) {}
  void EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) override {
    if (log_) log_->EmitChange(storage_id, folder, ev);
    if (inner_) inner_->EmitChange(storage_id, folder, ev);
  }

 private:
  std::shared_ptr<ChangeLog> log_;
  std::shared_ptr<Emitter> inner_;
};

}  // namespace

std::shared_ptr<Emitter> ChangeLog::Wrap(std::shared_ptr<Emitter> inner) {
  return std::make_shared<recordingEmitter>(shared_from_this(), std::move(inner));
}

}  // namespace tavmo::realtime
