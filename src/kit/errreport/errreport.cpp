#include "kit/errreport/errreport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crash.h"
#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/random.h"
#include "lib/http/client.h"

namespace tavmo::errreport {

namespace {

constexpr size_t kMaxQueued = 100;

std::string valueText(const base::LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, base::Time>) return base::FormatRFC3339Nano(x);
        else if constexpr (std::is_same_v<T, base::Duration>) return base::FormatDuration(x);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else return std::to_string(x);
      },
      v.storage());
}

// The reporting client: a queue and one sender thread.
class Client {
 public:
  Client(std::string endpoint, std::string auth, std::string environment, std::string release)
      : endpoint_(std::move(endpoint)), auth_(std::move(auth)), environment_(std::move(environment)),
        release_(std::move(release)) {
    http::ClientOptions o;
    o.timeout = base::seconds(10);
    o.redirects = http::RedirectMode::kNone;
    http_ = std::make_unique<http::Client>(std::move(o));
    thread_ = std::thread([this] { run(); });
  }
  ~Client() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Capture(const Event& e) {
    nlohmann::json j;
    auto id = crypto::RandomBytes(16);
    j["event_id"] = id ? base::HexEncode(*id) : std::string(32, '0');
    j["timestamp"] = base::FormatRFC3339(base::Now());
    j["platform"] = "native";
    j["logger"] = "tavmo";
    j["level"] = e.level;
    j["message"] = {{"formatted", e.message}};
    if (!release_.empty()) j["release"] = release_;
    if (!environment_.empty()) j["environment"] = environment_;
    j["tags"] = e.tags;
    if (e.log) j["contexts"]["log"] = *e.log;
    j["extra"]["stack"] = base::CurrentStack();
    std::lock_guard lock(mu_);
    if (queue_.size() >= kMaxQueued) return;  // the service is behind: drop
    queue_.push_back(j.dump());
    cv_.notify_all();
  }

  bool Flush(base::Duration timeout) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty() && stop_) return;
      std::string body = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      send(body);
      lock.lock();
      sending_ = false;
      idle_cv_.notify_all();
    }
  }
  void send(const std::string& body) {
    auto req = http::ClientRequest::WithBody("POST", endpoint_, body);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Sentry-Auth", auth_);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    if (auto resp = http_->Do(ctx, std::move(req)); resp) (void)resp->ReadBody(64 << 10);
    cancel();
  }

  std::string endpoint_, auth_, environment_, release_;
  std::unique_ptr<http::Client> http_;
  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool stop_ = false;
  std::thread thread_;
};

std::mutex& clientMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Client>& current() {
  static std::shared_ptr<Client> c;
  return c;
}
std::shared_ptr<Client> hub() {
  std::lock_guard lock(clientMu());
  return current();
}

class ReportingHandler final : public base::LogHandler {
 public:
  explicit ReportingHandler(std::shared_ptr<base::LogHandler> inner) : inner_(std::move(inner)) {}
  bool Enabled(base::Level level) const override { return inner_->Enabled(level); }
  void Handle(const base::LogRecord& record) override {
    if (static_cast<int>(record.level) >= static_cast<int>(base::Level::kWarn)) {
      if (auto e = EventFor(record)) {
        if (auto c = hub()) c->Capture(*e);
      }
    }
    inner_->Handle(record);
  }

 private:
  std::shared_ptr<base::LogHandler> inner_;
};

}  // namespace

bool SensitiveKey(std::string_view key) {
  std::string k = base::ToLower(key);
  for (std::string_view w : {"token", "password", "passwd", "secret", "authorization", "cookie", "credential", "private"})
    if (base::Contains(k, w)) return true;
  if (k == "key") return true;
  for (std::string_view s : {"_key", "-key", ".key", "apikey", "accesskey", "secretkey"})
    if (k.ends_with(s)) return true;
  return false;
}

std::optional<std::string> TagForm(std::string_view text) {
  std::string_view t = text.substr(0, text.find_first_of("\r\n"));
  t = base::TrimSpace(t);
  if (t.empty() || t.size() > 120) return std::nullopt;
  return std::string(t);
}

std::optional<Event> EventFor(const base::LogRecord& record) {
  std::map<std::string, std::string> attrs, tags;
  bool hasErr = false;
  auto visit = [&](const base::LogAttr& a) {
    if (a.key.empty()) return;
    if (a.key == "err" || a.key == "error") hasErr = true;
    std::string text = SensitiveKey(a.key) ? std::string(kFiltered) : valueText(a.value);
    if (auto tag = TagForm(text)) tags[a.key] = *tag;
    else tags.erase(a.key);
    attrs[a.key] = std::move(text);
  };
  if (record.fixed)
    for (const auto& a : *record.fixed) visit(a);
  for (const auto& a : record.attrs) visit(a);
  if (static_cast<int>(record.level) < static_cast<int>(base::Level::kError) && !hasErr) return std::nullopt;
  Event e;
  e.message = std::string(record.message);
  e.level = static_cast<int>(record.level) >= static_cast<int>(base::Level::kError) ? "error" : "warning";
  e.tags = std::move(tags);
  if (!attrs.empty()) e.log = std::move(attrs);
  return e;
}

bool Init(std::string_view dsn, std::string_view environment, std::string_view release, const base::Logger& log) {
  std::string_view d = base::TrimSpace(dsn);
  if (d.empty()) return false;
  auto refuse = [&](std::string why) {
    log.Warn("observability: sentry init failed", {{"err", std::move(why)}});
    return false;
  };
  auto u = base::ParseURL(d);
  if (!u) return refuse("invalid DSN: " + u.error().message());
  if (u->scheme != "http" && u->scheme != "https") return refuse("invalid DSN: unsupported scheme");
  if (!u->has_user || u->username.empty()) return refuse("invalid DSN: no public key");
  if (u->host.empty()) return refuse("invalid DSN: no host");
  std::string path = u->path;
  size_t slash = path.rfind('/');
  std::string project = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash);
  if (project.empty()) return refuse("invalid DSN: no project id");
  std::string endpoint = u->scheme + "://" + u->host + prefix + "/api/" + project + "/store/";
  std::string auth = "Sentry sentry_version=7, sentry_client=tavmo/" + std::string(release) + ", sentry_key=" + u->username;
  if (u->password && !u->password->empty()) auth += ", sentry_secret=" + *u->password;
  auto c = std::make_shared<Client>(std::move(endpoint), std::move(auth), std::string(environment), std::string(release));
  std::lock_guard lock(clientMu());
  current() = std::move(c);
  return true;
}

bool Flush() {
  auto c = hub();
  if (!c) return true;
  return c->Flush(base::seconds(2));
}

void Shutdown() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(clientMu());
    c = std::move(current());
  }
}

std::shared_ptr<base::LogHandler> Wrap(std::shared_ptr<base::LogHandler> inner) {
  return std::make_shared<ReportingHandler>(std::move(inner));
}

}  // namespace tavmo::errreport
