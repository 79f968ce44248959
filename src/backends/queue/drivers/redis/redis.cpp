#include "backends/queue/drivers/redis/redis.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "backends/queue/registry.h"

namespace tavmo::queue::redis {

namespace {

using ::tavmo::redis::Args;
using ::tavmo::redis::Reply;

constexpr int64_t kPriorityBand = int64_t{1} << 41;
constexpr int64_t kMaxSeq = kPriorityBand - 1;
constexpr int kSignalCap = 64;
constexpr int kDoneCap = 1000;
constexpr base::Duration kSignalWait = base::seconds(5);

const bool kRegistered = (Register(), true);

// KEYS: types set, ready set, scheduled set, data key, seq, signal.
// ARGV: dedup key name or "", scheduled score or "", clamped priority,
// 2^41, 2^41-1, doorbell cap, id, type, then field-value pairs.
constexpr std::string_view kEnqueueScript = R"lua(
if ARGV[1] ~= '' then
  if not redis.call('SET', ARGV[1], ARGV[7], 'NX') then return 0 end
end
local seq = redis.call('INCR', KEYS[5])
local cap = tonumber(ARGV[5])
if seq > cap then seq = cap end
local fields = {}
for i = 9, #ARGV do fields[#fields + 1] = ARGV[i] end
fields[#fields + 1] = 'seq'
fields[#fields + 1] = string.format('%.0f', seq)
redis.call('HSET', KEYS[4], unpack(fields))
redis.call('SADD', KEYS[1], ARGV[8])
if ARGV[2] ~= '' then
  redis.call('ZADD', KEYS[3], ARGV[2], ARGV[7])
else
  local score = -tonumber(ARGV[3]) * tonumber(ARGV[4]) + seq
  redis.call('ZADD', KEYS[2], string.format('%.0f', score), ARGV[7])
  redis.call('LPUSH', KEYS[6], '1')
  redis.call('LTRIM', KEYS[6], 0, tonumber(ARGV[6]) - 1)
end
return 1
)lua";

// KEYS: running list, then one ready set per type. ARGV: data-key prefix,
// dedup-key prefix, now, claimer, lease end. Takes the lowest-scored head
// over the sets, drops stale heads (no hash) on the way.
constexpr std::string_view kClaimScript = R"lua(
for guard = 1, 1000 do
  local best, bestScore, bestSet = nil, nil, nil
  for k = 2, #KEYS do
    local head = redis.call('ZRANGE', KEYS[k], 0, 0, 'WITHSCORES')
    if #head > 0 then
      local s = tonumber(head[2])
      if bestScore == nil or s < bestScore then best, bestScore, bestSet = head[1], s, KEYS[k] end
    end
  end
  if best == nil then return false end
  redis.call('ZREM', bestSet, best)
  local key = ARGV[1] .. best
  if redis.call('EXISTS', key) == 1 then
    redis.call('LPUSH', KEYS[1], best)
    redis.call('HSET', key, 'status', 'running', 'started_at', ARGV[3], 'finished_at', '', 'last_error', '',
               'claimed_by', ARGV[4], 'lease_until', ARGV[5])
    redis.call('HINCRBY', key, 'attempts', 1)
    local dk = redis.call('HGET', key, 'dedup_key')
    if dk and dk ~= '' and redis.call('GET', ARGV[2] .. dk) == best then redis.call('DEL', ARGV[2] .. dk) end
    return best
  end
end
return false
)lua";

// KEYS: running list. ARGV: data-key prefix, claimer, lease end. Extends
// the claimer's running ops.
constexpr std::string_view kRenewScript = R"lua(
local n = 0
for _, id in ipairs(redis.call('LRANGE', KEYS[1], 0, -1)) do
  local key = ARGV[1] .. id
  local f = redis.call('HMGET', key, 'status', 'claimed_by')
  if f[1] == 'running' and f[2] == ARGV[2] then
    redis.call('HSET', key, 'lease_until', ARGV[3])
    n = n + 1
  end
end
return n
)lua";

// KEYS: dedup key. ARGV: id. Deletes the key only while it names that op.
constexpr std::string_view kReleaseDedupScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua";

std::string formatTime(const std::optional<base::Time>& t) {
  if (!t || base::IsZero(*t)) return "";
  return base::FormatRFC3339Nano(*t);
}

std::optional<base::Time> parseTime(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

int64_t clampPriority(int64_t p) { return std::clamp<int64_t>(p, -2048, 2048); }

int64_t unixCeil(base::Time t) {
  int64_t s = base::UnixSeconds(t);
  return base::FromUnixSeconds(s) < t ? s + 1 : s;
}

int64_t scoreFromFields(std::string_view priority, std::string_view seq) {
  return PendingScore(parseInt(priority).value_or(0), parseInt(seq).value_or(0));
}

std::string str(const Reply& r) { return r.type == Reply::Type::kString || r.type == Reply::Type::kStatus ? r.str : ""; }

Op decodeOp(const std::string& id, const std::map<std::string, std::string>& f) {
  auto get = [&](const char* k) -> std::string {
    auto it = f.find(k);
    return it == f.end() ? "" : it->second;
  };
  Op op;
  op.ID = id.empty() ? get("id") : id;
  op.Type = get("type");
  op.Status = get("status");
  op.LastError = get("last_error");
  std::string payload = get("payload");
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_object()) {
    op.Payload = std::move(j);
  } else {
    op.Payload = nlohmann::json::object();
    op.Payload["_raw"] = payload;
  }
  if (auto v = parseInt(get("priority"))) op.Priority = *v;
  if (auto v = parseInt(get("attempts"))) op.Attempts = *v;
  if (auto v = parseInt(get("max_attempts"))) op.MaxAttempts = *v;
  if (auto t = parseTime(get("enqueued_at"))) op.EnqueuedAt = *t;
  op.StartedAt = parseTime(get("started_at"));
  op.FinishedAt = parseTime(get("finished_at"));
  op.NotBefore = parseTime(get("not_before"));
  return op;
}

std::map<std::string, std::string> hashFields(const Reply& r) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out[r.elements[i].str] = r.elements[i + 1].str;
  return out;
}

std::vector<std::string> strings(const Reply& r) {
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) out.push_back(e.str);
  return out;
}

base::Error wrap(const base::Error& e, std::string_view what) { return base::Wrapf(e, "queue/redis: {}", what); }

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { queue::Register("redis", [] { return std::make_unique<Driver>(); }); });
}

int64_t PendingScore(int64_t priority, int64_t seq) {
  return -clampPriority(priority) * kPriorityBand + std::clamp<int64_t>(seq, 0, kMaxSeq);
}

std::vector<Args> Driver::readyCmds(const std::string& id, const std::string& type, int64_t score) const {
  return {
      {"ZADD", readyKey(type), std::to_string(score), id},
      {"SADD", key(":types"), type},
      {"LPUSH", signalKey(type), "1"},
      {"LTRIM", signalKey(type), "0", std::to_string(kSignalCap - 1)},
  };
}

base::Status Driver::Init(const base::Context& ctx, const Config& cfg) {
  lease_ = ReadLeaseSettings(cfg);
  if (const base::Logger* l = ConfigValue<base::Logger>(cfg, "logger")) {
    logger_ = *l;
  } else {
    logger_ = base::DefaultLogger();
  }
  if (const std::string* p = ConfigValue<std::string>(cfg, "key_prefix")) {
    std::string_view v = base::TrimRight(*p, ":");
    if (!v.empty()) keyPrefix_ = std::string(v);
  }
  if (const ::tavmo::redis::Client* c = ConfigValue<::tavmo::redis::Client>(cfg, "client"); c && *c) {
    client_ = *c;
    ownedClient_ = false;
  } else {
    const std::string* url = ConfigValue<std::string>(cfg, "url");
    if (!url || url->empty()) {
      return base::Fail("queue/redis: url required (or pass a ready client under \"client\")");
    }
    auto opts = ::tavmo::redis::ParseURL(*url);
    if (!opts) return base::Fail(wrap(opts.error(), "parse url"));
    opts->max_idle = 64;
    client_ = ::tavmo::redis::Client::New(*opts);
    ownedClient_ = true;
  }
  auto fail = [&](base::Error e) -> base::Status {
    if (ownedClient_) client_.Close();
    client_ = {};
    return base::Fail(std::move(e));
  };
  if (auto r = client_.Do(ctx, {"PING"}); !r) return fail(wrap(r.error(), "ping"));
  if (auto st = migrateLegacyPendingList(ctx); !st) return fail(st.error());
  auto [pctx, cancel] = base::WithCancel(base::Background());
  promoterCtx_ = pctx;
  promoterCancel_ = cancel;
  started_ = true;
  promoter_.Go("queue/redis promoter", [this, pctx = pctx] { runPromoter(pctx); });
  return base::Ok();
}

base::Status Driver::Close() {
  base::Status st = base::Ok();
  std::call_once(promoterOnce_, [&] {
    if (!started_) return;
    promoterCancel_();
    promoter_.Wait();
    if (ownedClient_) client_.Close();
  });
  return st;
}

void Driver::runPromoter(const base::Context& ctx) {
  while (!ctx.WaitFor(base::seconds(1))) {
    if (auto st = PromoteOnce(ctx); !st && !ctx.Done()) {
      logger_.Warn("queue/redis: promoter sweep failed", {{"err", st.error()}});
    }
  }
}

base::Status Driver::PromoteOnce(const base::Context& ctx) {
  auto due = client_.Do(ctx, Args{"ZRANGE", key(":scheduled"), "-inf", std::to_string(base::UnixSeconds(base::Now())),
                                  "BYSCORE", "LIMIT", "0", "100"});
  if (!due) return base::Fail(base::Wrap(due.error(), "zrange byscore"));
  for (const std::string& id : strings(*due)) {
    auto f = client_.Do(ctx, Args{"HMGET", dataKey(id), "priority", "seq", "type"});
    if (!f) return base::Fail(base::Wrapf(f.error(), "promote {}", id));
    std::vector<Args> cmds = {{"ZREM", key(":scheduled"), id}};
    const std::string type = str(f->elements.at(2));
    if (!type.empty()) {
      cmds.push_back({"HSET", dataKey(id), "not_before", ""});
      for (auto& c : readyCmds(id, type, scoreFromFields(str(f->elements.at(0)), str(f->elements.at(1)))))
        cmds.push_back(std::move(c));
    }
    if (auto r = client_.Tx(ctx, cmds); !r) return base::Fail(base::Wrapf(r.error(), "promote {}", id));
  }
  return base::Ok();
}

base::Result<std::string> Driver::Enqueue(const base::Context& ctx, Op op) {
  TRY(ApplyEnqueueDefaults(op, "queue/redis"));
  std::string payload = TRY(MarshalPayload(op, "queue/redis"));
  base::Time now = base::Now();
  if (base::IsZero(op.EnqueuedAt)) op.EnqueuedAt = now;
  bool delayed = op.NotBefore && *op.NotBefore > now;
  Args keys = {key(":types"), readyKey(op.Type), key(":scheduled"), dataKey(op.ID), key(":seq"), signalKey(op.Type)};
  Args argv = {op.DedupKey.empty() ? "" : key(":dedup:") + op.DedupKey,
               delayed ? std::to_string(unixCeil(*op.NotBefore)) : "",
               std::to_string(clampPriority(op.Priority)),
               std::to_string(kPriorityBand),
               std::to_string(kMaxSeq),
               std::to_string(kSignalCap),
               op.ID,
               op.Type,
               "id", op.ID,
               "type", op.Type,
               "payload", payload,
               "status", op.Status,
               "priority", std::to_string(op.Priority),
               "attempts", std::to_string(op.Attempts),
               "max_attempts", std::to_string(op.MaxAttempts),
               "last_error", op.LastError,
               "enqueued_at", formatTime(op.EnqueuedAt),
               "started_at", formatTime(op.StartedAt),
               "finished_at", formatTime(op.FinishedAt),
               "not_before", delayed ? formatTime(op.NotBefore) : "",
               "dedup_key", op.DedupKey};
  auto r = client_.Eval(ctx, kEnqueueScript, keys, argv);
  if (!r) return base::Fail(wrap(r.error(), "enqueue"));
  if (r->integer == 0) return base::Fail(kErrDuplicate);
  return op.ID;
}

base::Result<std::vector<std::string>> Driver::knownTypes(const base::Context& ctx) const {
  auto r = client_.Do(ctx, Args{"SMEMBERS", key(":types")});
  if (!r) return base::Fail(r.error());
  std::vector<std::string> out = strings(*r);
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::optional<std::string>> Driver::claim(const base::Context& ctx,
                                                       const std::vector<std::string>& types) {
  std::vector<std::string> ts = types;
  if (ts.empty()) ts = TRY(knownTypes(ctx));
  if (ts.empty()) return std::optional<std::string>();
  std::sort(ts.begin(), ts.end());
  ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  Args keys = {key(":running")};
  for (const auto& t : ts) keys.push_back(readyKey(t));
  auto r = client_.Eval(ctx, kClaimScript, keys,
                        {dataKey(""), key(":dedup:"), formatTime(base::Now()), lease_.ServerID,
                         std::to_string(LeaseClock() + lease_.Seconds)});
  if (!r) {
    if (ctx.Done()) return std::optional<std::string>();
    return base::Fail(wrap(r.error(), "claim"));
  }
  if (r->IsNil() || r->type == Reply::Type::kInteger) return std::optional<std::string>();
  return std::optional<std::string>(r->str);
}

base::Status Driver::waitForSignal(const base::Context& ctx, const std::vector<std::string>& types) {
  std::vector<std::string> ts = types;
  if (ts.empty()) ts = TRY(knownTypes(ctx));
  Args cmd = {"BLPOP"};
  for (const auto& t : ts) cmd.push_back(signalKey(t));
  if (ts.empty()) cmd.push_back(key(":signal"));  // nothing queued yet: a key no one rings
  cmd.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSignalWait).count()));
  auto r = client_.Do(ctx, cmd);
  if (!r && !ctx.Done()) return base::Fail(wrap(r.error(), "wait"));
  return base::Ok();
}

base::Result<Op> Driver::Dequeue(const base::Context& ctx, const std::vector<std::string>& types) {
  std::optional<std::string> id;
  for (int attempt = 0; attempt < 2 && !id; ++attempt) {
    if (ctx.Done()) return base::Fail(kErrEmpty);
    if (attempt == 1) TRY(waitForSignal(ctx, types));
    if (ctx.Done()) return base::Fail(kErrEmpty);
    id = TRY(claim(ctx, types));
  }
  if (!id) return base::Fail(kErrEmpty);
  auto op = fetchOp(ctx, *id);
  if (!op && base::Is(op.error(), kErrNotFound)) {
    (void)client_.Do(ctx, Args{"LREM", key(":running"), "1", *id});
    return base::Fail(kErrEmpty);
  }
  return op;
}

base::Result<Op> Driver::fetchOp(const base::Context& ctx, const std::string& id) {
  auto r = client_.Do(ctx, Args{"HGETALL", dataKey(id)});
  if (!r) return base::Fail(wrap(r.error(), "hgetall"));
  if (r->elements.empty()) return base::Fail(kErrNotFound);
  return decodeOp(id, hashFields(*r));
}

base::Result<std::vector<Op>> Driver::fetchOps(const base::Context& ctx, const std::vector<std::string>& ids) {
  std::vector<Args> cmds;
  cmds.reserve(ids.size());
  for (const auto& id : ids) cmds.push_back({"HGETALL", dataKey(id)});
  auto rs = client_.Pipeline(ctx, cmds);
  if (!rs) return base::Fail(wrap(rs.error(), "fetchOps pipeline"));
  std::vector<Op> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const Reply& r = rs->at(i);
    if (r.IsError()) return base::Fail(base::Errorf("queue/redis: fetchOps result: {}", r.str));
    if (r.elements.empty()) continue;
    out.push_back(decodeOp(ids[i], hashFields(r)));
  }
  return out;
}

bool Driver::held(const base::Context& ctx, const std::string& id) {
  if (lease_.ServerID.empty()) {
    auto ex = client_.Do(ctx, Args{"EXISTS", dataKey(id)});
    return ex && ex->integer != 0;
  }
  auto f = client_.Do(ctx, Args{"HMGET", dataKey(id), "status", "claimed_by"});
  return f && f->elements.size() == 2 && str(f->elements[0]) == StatusRunning && str(f->elements[1]) == lease_.ServerID;
}

base::Status Driver::Ack(const base::Context& ctx, const std::string& id) {
  if (!held(ctx, id)) return base::Fail(kErrNotFound);
  auto r = client_.Tx(ctx, {{"LREM", key(":running"), "1", id},
                            {"HSET", dataKey(id), "status", "done", "finished_at", formatTime(base::Now()),
                             "last_error", ""},
                            {"LPUSH", key(":done"), id},
                            {"LTRIM", key(":done"), "0", std::to_string(kDoneCap - 1)}});
  if (!r) return base::Fail(wrap(r.error(), "ack"));
  return base::Ok();
}

base::Status Driver::Fail(const base::Context& ctx, const std::string& id, std::string_view err, bool retry) {
  if (!held(ctx, id)) return base::Fail(kErrNotFound);
  base::Time now = base::Now();
  if (retry) {
    base::Time nb = now + RetryDelay;
    auto r = client_.Tx(ctx, {{"LREM", key(":running"), "1", id},
                              {"HSET", dataKey(id), "status", "pending", "last_error", std::string(err), "started_at",
                               "", "finished_at", "", "not_before", formatTime(nb), "claimed_by", "", "lease_until",
                               "0"},
                              {"ZADD", key(":scheduled"), std::to_string(unixCeil(nb)), id}});
    if (!r) return base::Fail(wrap(r.error(), "requeue"));
    return base::Ok();
  }
  auto r = client_.Tx(ctx, {{"LREM", key(":running"), "1", id},
                            {"HSET", dataKey(id), "status", "failed", "last_error", std::string(err), "started_at", "",
                             "finished_at", formatTime(now)},
                            {"LPUSH", key(":failed"), id}});
  if (!r) return base::Fail(wrap(r.error(), "fail"));
  return base::Ok();
}

// Ready ids of every type merged in claim order, the first `end` of them
// (all when end < 0); total gets the number of ready ops.
base::Result<std::vector<std::string>> Driver::readyInClaimOrder(const base::Context& ctx, int64_t end,
                                                                 int64_t& total) {
  std::vector<std::string> types = TRY(knownTypes(ctx));
  total = 0;
  if (types.empty()) return std::vector<std::string>{};
  std::vector<Args> cmds;
  for (const auto& t : types) cmds.push_back({"ZCARD", readyKey(t)});
  for (const auto& t : types) cmds.push_back({"ZRANGE", readyKey(t), "0", std::to_string(end < 0 ? -1 : end - 1), "WITHSCORES"});
  auto rs = client_.Pipeline(ctx, cmds);
  if (!rs) return base::Fail(wrap(rs.error(), "zrange"));
  std::vector<std::pair<int64_t, std::string>> all;
  for (size_t i = 0; i < types.size(); ++i) {
    total += rs->at(i).integer;
    const Reply& r = rs->at(types.size() + i);
    for (size_t k = 0; k + 1 < r.elements.size(); k += 2) {
      all.emplace_back(static_cast<int64_t>(std::stod(r.elements[k + 1].str)), r.elements[k].str);
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> ids;
  for (auto& [s, id] : all) {
    if (end >= 0 && static_cast<int64_t>(ids.size()) >= end) break;
    ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<Page> Driver::List(const base::Context& ctx, std::string_view status, int limit, int offset) {
  ClampPage(limit, offset);
  int64_t end = int64_t{offset} + limit;
  Page page;
  std::vector<std::string> ids;
  auto listKey = [&](std::string_view s) -> std::string {
    if (s == StatusRunning) return key(":running");
    if (s == StatusDone) return key(":done");
    if (s == StatusFailed) return key(":failed");
    if (s == StatusCancelled) return key(":cancelled");
    return "";
  };
  if (status == StatusPending) {
    ids = TRY(readyInClaimOrder(ctx, end, page.Total));
    ids.erase(ids.begin(), ids.begin() + std::min<size_t>(ids.size(), offset));
  } else if (!status.empty()) {
    std::string k = listKey(status);
    if (k.empty()) return base::Fail(base::Errorf("queue/redis: unknown status {}", base::Quote(status)));
    auto n = client_.Do(ctx, Args{"LLEN", k});
    if (!n) return base::Fail(wrap(n.error(), "llen"));
    page.Total = n->integer;
    if (page.Total > 0) {
      auto r = client_.Do(ctx, Args{"LRANGE", k, std::to_string(offset), std::to_string(end - 1)});
      if (!r) return base::Fail(wrap(r.error(), "lrange"));
      ids = strings(*r);
    }
  } else {
    int64_t ready = 0;
    std::vector<std::string> all = TRY(readyInClaimOrder(ctx, -1, ready));
    std::vector<Args> cmds;
    for (std::string_view s : {StatusRunning, StatusFailed, StatusCancelled, StatusDone})
      cmds.push_back({"LRANGE", listKey(s), "0", "-1"});
    auto rs = client_.Pipeline(ctx, cmds);
    if (!rs) return base::Fail(wrap(rs.error(), "list lrange"));
    for (const auto& r : *rs) {
      if (r.IsError()) return base::Fail(base::Errorf("queue/redis: list lrange: {}", r.str));
      for (auto& id : strings(r)) all.push_back(std::move(id));
    }
    page.Total = static_cast<int64_t>(all.size());
    for (int64_t i = offset; i < end && i < page.Total; ++i) ids.push_back(all[i]);
  }
  page.Ops = TRY(fetchOps(ctx, ids));
  return page;
}

base::Result<Op> Driver::Get(const base::Context& ctx, const std::string& id) { return fetchOp(ctx, id); }

base::Result<queue::Stats> Driver::Stats(const base::Context& ctx) {
  queue::Stats s;
  std::vector<std::string> types = TRY(knownTypes(ctx));
  std::vector<Args> cmds = {{"LLEN", key(":running")}, {"LLEN", key(":failed")}, {"LLEN", key(":cancelled")}};
  for (const auto& t : types) cmds.push_back({"ZCARD", readyKey(t)});
  auto rs = client_.Pipeline(ctx, cmds);
  if (!rs) return base::Fail(wrap(rs.error(), "stats"));
  s.Running = rs->at(0).integer;
  s.Failed = rs->at(1).integer;
  s.Cancelled = rs->at(2).integer;
  for (size_t i = 3; i < rs->size(); ++i) s.Pending += rs->at(i).integer;
  auto done = client_.Do(ctx, Args{"LRANGE", key(":done"), "0", "-1"});
  if (!done) return base::Fail(wrap(done.error(), "done24h scan"));
  std::vector<Args> gets;
  for (const auto& id : strings(*done)) gets.push_back({"HGET", dataKey(id), "finished_at"});
  auto fin = client_.Pipeline(ctx, gets);
  if (!fin) return base::Fail(wrap(fin.error(), "done24h hget"));
  base::Time since = base::Now() - base::hours(24);
  for (const auto& r : *fin) {
    if (r.IsError()) return base::Fail(base::Errorf("queue/redis: done24h hget: {}", r.str));
    if (auto t = parseTime(str(r)); t && *t > since) ++s.Done24h;
  }
  return s;
}

base::Status Driver::Cancel(const base::Context& ctx, const std::string& id) {
  Op op = TRY(fetchOp(ctx, id));
  if (op.Status != StatusPending) {
    return base::Fail(base::Errorf("queue/redis: cancel: op already in status {}", base::Quote(op.Status)));
  }
  auto r = client_.Tx(ctx, {{"ZREM", readyKey(op.Type), id},
                            {"ZREM", key(":scheduled"), id},
                            {"HSET", dataKey(id), "status", "cancelled", "finished_at", formatTime(base::Now()),
                             "not_before", ""},
                            {"LPUSH", key(":cancelled"), id}});
  if (!r) return base::Fail(wrap(r.error(), "cancel"));
  // Release the dedup key, but only while it still names this op.
  if (auto dk = client_.Do(ctx, Args{"HGET", dataKey(id), "dedup_key"}); dk && !str(*dk).empty()) {
    (void)client_.Eval(ctx, kReleaseDedupScript, {key(":dedup:") + str(*dk)}, {id});
  }
  return base::Ok();
}

base::Status Driver::Retry(const base::Context& ctx, const std::string& id) {
  Op op = TRY(fetchOp(ctx, id));
  if (op.Status != StatusFailed) return base::Fail(kErrNotFound);
  std::string seq;
  if (auto r = client_.Do(ctx, Args{"HGET", dataKey(id), "seq"})) seq = str(*r);
  std::vector<Args> cmds = {{"LREM", key(":failed"), "1", id},
                            {"HSET", dataKey(id), "status", "pending", "last_error", "", "started_at", "",
                             "finished_at", "", "not_before", ""}};
  for (auto& c : readyCmds(id, op.Type, scoreFromFields(std::to_string(op.Priority), seq))) cmds.push_back(std::move(c));
  if (auto r = client_.Tx(ctx, cmds); !r) return base::Fail(wrap(r.error(), "retry"));
  return base::Ok();
}

Recovered Driver::recover(const base::Context& ctx, const std::function<bool(const Claim&)>& take) {
  Recovered out;
  auto running = client_.Do(ctx, Args{"LRANGE", key(":running"), "0", "-1"});
  if (!running) {
    out.Err = base::Fail(wrap(running.error(), "recover lrange"));
    return out;
  }
  for (const std::string& id : strings(*running)) {
    auto f = client_.Do(ctx, Args{"HMGET", dataKey(id), "status", "started_at", "priority", "seq", "attempts",
                                  "max_attempts", "type", "claimed_by", "lease_until"});
    if (!f) {
      out.Err = base::Fail(wrap(f.error(), "recover hmget"));
      return out;
    }
    const auto& e = f->elements;
    if (str(e.at(0)) != StatusRunning) {
      (void)client_.Do(ctx, Args{"LREM", key(":running"), "1", id});
      continue;
    }
    if (!take(Claim{parseTime(str(e.at(1))), str(e.at(7)), parseInt(str(e.at(8))).value_or(0)})) continue;
    int64_t attempts = parseInt(str(e.at(4))).value_or(0);
    int64_t max = parseInt(str(e.at(5))).value_or(0);
    if (!AttemptsSpent(attempts, max)) {
      std::vector<Args> cmds = {{"LREM", key(":running"), "1", id},
                                {"HSET", dataKey(id), "status", "pending", "started_at", "", "claimed_by", "",
                                 "lease_until", "0"}};
      for (auto& c : readyCmds(id, str(e.at(6)), scoreFromFields(str(e.at(2)), str(e.at(3))))) cmds.push_back(std::move(c));
      if (auto r = client_.Tx(ctx, cmds); !r) {
        out.Err = base::Fail(wrap(r.error(), "recover requeue"));
        return out;
      }
    } else {
      auto r = client_.Tx(ctx, {{"LREM", key(":running"), "1", id},
                                {"HSET", dataKey(id), "status", "failed", "last_error", std::string(InterruptedError),
                                 "started_at", "", "finished_at", formatTime(base::Now()), "claimed_by", "",
                                 "lease_until", "0"},
                                {"LPUSH", key(":failed"), id}});
      if (!r) {
        out.Err = base::Fail(wrap(r.error(), "recover spent"));
        return out;
      }
    }
    ++out.Count;
  }
  return out;
}

Recovered Driver::RecoverOrphans(const base::Context& ctx, base::Duration grace) {
  base::Time cutoff = base::Now() - grace;
  int64_t now = LeaseClock();
  // Own and run-out claims at once; claims of no server by age.
  return recover(ctx, [&](const Claim& c) {
    if (!c.ClaimedBy.empty()) return c.ClaimedBy == lease_.ServerID || c.LeaseUntil < now;
    return !c.StartedAt || *c.StartedAt < cutoff;
  });
}

Recovered Driver::RecoverExpired(const base::Context& ctx) {
  int64_t now = LeaseClock();
  return recover(ctx, [&](const Claim& c) {
    return !c.ClaimedBy.empty() && c.ClaimedBy != lease_.ServerID && c.LeaseUntil < now;
  });
}

base::Status Driver::Renew(const base::Context& ctx) {
  if (lease_.ServerID.empty()) return base::Ok();
  auto r = client_.Eval(ctx, kRenewScript, {key(":running")},
                        {dataKey(""), lease_.ServerID, std::to_string(LeaseClock() + lease_.Seconds)});
  if (!r) return base::Fail(wrap(r.error(), "renew"));
  return base::Ok();
}

base::Status Driver::migrateLegacyPendingList(const base::Context& ctx) {
  const std::string legacy = key(":pending");
  auto t = client_.Do(ctx, Args{"TYPE", legacy});
  if (!t) return base::Fail(wrap(t.error(), "pending type"));
  if (t->str != "list") return base::Ok();
  auto items = client_.Do(ctx, Args{"LRANGE", legacy, "0", "-1"});
  if (!items) return base::Fail(wrap(items.error(), "pending migrate lrange"));
  struct Legacy {
    std::string id, type;
    int64_t priority;
  };
  std::vector<Legacy> kept;
  std::vector<std::string> ids = strings(*items);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {  // oldest first
    auto f = client_.Do(ctx, Args{"HMGET", dataKey(*it), "type", "priority"});
    if (!f) return base::Fail(wrap(f.error(), "pending migrate hmget"));
    std::string type = str(f->elements.at(0));
    if (type.empty()) continue;
    kept.push_back({*it, type, parseInt(str(f->elements.at(1))).value_or(0)});
  }
  std::vector<Args> cmds = {{"DEL", legacy}};
  if (!kept.empty()) {
    auto seq = client_.Do(ctx, Args{"INCRBY", key(":seq"), std::to_string(kept.size())});
    if (!seq) return base::Fail(wrap(seq.error(), "pending migrate seq"));
    int64_t first = seq->integer - static_cast<int64_t>(kept.size()) + 1;
    for (size_t i = 0; i < kept.size(); ++i) {
      int64_t s = first + static_cast<int64_t>(i);
      cmds.push_back({"HSET", dataKey(kept[i].id), "seq", std::to_string(s)});
      for (auto& c : readyCmds(kept[i].id, kept[i].type, PendingScore(kept[i].priority, s))) cmds.push_back(std::move(c));
    }
  }
  if (auto r = client_.Tx(ctx, cmds); !r) return base::Fail(wrap(r.error(), "pending migrate"));
  logger_.Info("queue/redis: converted the pending list to a priority-ordered set",
               {{"ops", static_cast<int64_t>(kept.size())}});
  return base::Ok();
}

}  // namespace tavmo::queue::redis
