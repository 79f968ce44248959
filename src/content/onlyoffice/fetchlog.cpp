// The fetch log: per node, when its editor was last opened and how the
// document server's last fetch of its link went, kept in this process
// only, and the diagnosis of a blank editor drawn from it.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {

struct Service::FetchLog {
  struct Entry {
    base::Time opened{};  // zero: never opened
    std::optional<FetchOutcome> last;
    base::Time touched{};
    // The order of the last opening and the last fetch, from one counter:
    // two events in one tick of the clock still tell which came first.
    uint64_t openedSeq = 0, lastSeq = 0;
  };
  uint64_t seq = 0;
  static constexpr size_t kCapacity = 512;
  std::mutex mu;
  std::map<int64_t, Entry> entries;

  // Under mu.
  Entry* get(int64_t node, bool create) {
    auto it = entries.find(node);
    if (it != entries.end()) return &it->second;
    if (!create) return nullptr;
    if (entries.size() >= kCapacity) {
      auto oldest = entries.begin();
      for (auto e = entries.begin(); e != entries.end(); ++e)
        if (e->second.touched < oldest->second.touched) oldest = e;
      entries.erase(oldest);
    }
    return &entries[node];
  }
};

void to_json(nlohmann::json& j, const FetchOutcome& v) {
  j = nlohmann::json{{"at", base::FormatRFC3339Nano(v.At)}, {"status", v.Status}};
  if (!v.Code.empty()) j["reason_code"] = v.Code;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
}

void to_json(nlohmann::json& j, const Diagnosis& v) {
  j = nlohmann::json{{"verdict", v.Verdict}, {"scope", v.Scope}};
  if (v.OpenedAt) j["opened_at"] = base::FormatRFC3339Nano(*v.OpenedAt);
  if (v.Fetch) j["fetch"] = *v.Fetch;
}

Service::FetchLog& Service::fetchLog() const {
  std::call_once(fetchOnce_, [this] { fetchLog_ = std::make_shared<FetchLog>(); });
  return *fetchLog_;
}

void Service::noteOpened(int64_t node) {
  if (node <= 0) return;
  FetchLog& log = fetchLog();
  std::lock_guard lock(log.mu);
  FetchLog::Entry* e = log.get(node, true);
  e->opened = e->touched = base::Now();
  e->openedSeq = ++log.seq;
}

void Service::NoteFetch(int64_t node, int status, std::string_view code, std::string_view reason, bool create) {
  if (node <= 0) return;
  FetchLog& log = fetchLog();
  std::lock_guard lock(log.mu);
  FetchLog::Entry* e = log.get(node, create);
  if (e == nullptr) return;
  base::Time now = base::Now();
  e->last = FetchOutcome{now, status, std::string(code), std::string(reason)};
  e->touched = now;
  e->lastSeq = ++log.seq;
}

Diagnosis Service::Diagnose(int64_t node) const {
  Diagnosis d;
  d.Verdict = "not_requested";
  FetchLog& log = fetchLog();
  std::lock_guard lock(log.mu);
  FetchLog::Entry* e = log.get(node, false);
  if (e == nullptr) return d;
  if (!base::IsZero(e->opened)) d.OpenedAt = e->opened;
  if (!e->last) return d;
  d.Fetch = e->last;
  if (d.OpenedAt && e->lastSeq < e->openedSeq) d.Verdict = "not_requested";
  else d.Verdict = e->last->Status >= 200 && e->last->Status <= 299 ? "served" : "refused";
  return d;
}

}  // namespace tavmo::onlyoffice
