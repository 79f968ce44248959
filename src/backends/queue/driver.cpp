#include "backends/queue/driver.h"

#include "base/strings.h"
#include "lib/crypto/random.h"
#include "lib/json/json.h"

namespace tavmo::queue {

namespace {

void putTime(nlohmann::json& j, const char* key, const std::optional<base::Time>& t) {
  if (t) j[key] = base::FormatRFC3339Nano(*t);
}

std::optional<base::Time> getTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void to_json(nlohmann::json& j, const Op& op) {
  j = nlohmann::json::object();
  j["id"] = op.ID;
  j["type"] = op.Type;
  j["payload"] = op.Payload->is_null() ? nlohmann::json::object() : *op.Payload;
  j["status"] = op.Status;
  j["priority"] = op.Priority;
  j["attempts"] = op.Attempts;
  j["max_attempts"] = op.MaxAttempts;
  if (!op.LastError.empty()) j["last_error"] = op.LastError;
  j["enqueued_at"] = base::FormatRFC3339Nano(op.EnqueuedAt);
  putTime(j, "started_at", op.StartedAt);
  putTime(j, "finished_at", op.FinishedAt);
  putTime(j, "not_before", op.NotBefore);
}

void from_json(const nlohmann::json& j, Op& op) {
  op = Op{};
  op.ID = j.value("id", "");
  op.Type = j.value("type", "");
  if (auto it = j.find("payload"); it != j.end() && it->is_object()) op.Payload = *it;
  op.Status = j.value("status", "");
  op.Priority = j.value("priority", int64_t{0});
  op.Attempts = j.value("attempts", int64_t{0});
  op.MaxAttempts = j.value("max_attempts", int64_t{0});
  op.LastError = j.value("last_error", "");
  op.EnqueuedAt = getTime(j, "enqueued_at").value_or(base::kZeroTime);
  op.StartedAt = getTime(j, "started_at");
  op.FinishedAt = getTime(j, "finished_at");
  op.NotBefore = getTime(j, "not_before");
}

void to_json(nlohmann::json& j, const Stats& s) {
  j = nlohmann::json::object();
  j["pending"] = s.Pending;
  j["running"] = s.Running;
  j["failed"] = s.Failed;
  j["done_24h"] = s.Done24h;
  j["cancelled"] = s.Cancelled;
}

base::Result<std::string> NewID() {
  std::string raw = TRY(crypto::RandomBytes(16));
  return base::HexEncode(raw);
}

base::Status ApplyEnqueueDefaults(Op& op, std::string_view prefix) {
  if (op.Type.empty()) return base::Fail(base::Errorf("{}: op.Type required", prefix));
  if (op.MaxAttempts == 0) op.MaxAttempts = 3;
  if (op.Status.empty()) op.Status = std::string(StatusPending);
  if (op.ID.empty()) op.ID = TRY(NewID());
  if (op.Payload->is_null()) op.Payload = nlohmann::json::object();
  return base::Ok();
}

base::Result<std::string> MarshalPayload(const Op& op, std::string_view prefix) {
  try {
    return op.Payload->is_null() ? std::string("{}") : json::Dump(*op.Payload);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}: marshal payload: {}", prefix, e.what()));
  }
}

void ClampPage(int& limit, int& offset) {
  if (limit < 1 || limit > 500) limit = 100;
  if (offset < 0) offset = 0;
}

bool AttemptsSpent(int64_t attempts, int64_t max_attempts) { return max_attempts > 0 && attempts >= max_attempts; }

LeaseSettings ReadLeaseSettings(const Config& cfg) {
  LeaseSettings out;
  if (const std::string* id = ConfigValue<std::string>(cfg, "server_id")) out.ServerID = *id;
  if (const base::Duration* d = ConfigValue<base::Duration>(cfg, "lease")) {
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    if (secs >= 1) out.Seconds = secs;
  }
  return out;
}

int64_t LeaseClock() { return base::UnixSeconds(base::Now()); }

}  // namespace tavmo::queue
