#include <array>
#include <chrono>

#include "base/strings.h"
#include "edge/clientip/addr.h"
#include "httpapi/shortlink/shortlink.h"

namespace tavmo::shortlink {
namespace {

constexpr int kMaxKeys = 200000;
constexpr int kAlarmAt = 2000;
constexpr int kBurstLock = 20;
constexpr int kDailyLock = 100;

constexpr std::array<std::string_view, 41> kRobotWords = {
    "bot",          "crawler",      "spider",          "slurp",       "preview",
    "facebookexternalhit",          "facebot",         "embedly",     "iframely",
    "skypeuripreview",              "whatsapp",        "telegram",    "discord",
    "slack",        "linkedin",     "twitter",         "pinterest",   "mastodon",
    "pleroma",      "misskey",      "vkshare",         "viber",       "line-poker",
    "kakaotalk",    "snapchat",     "zalo",            "applebot",    "google-pagerenderer",
    "googleother",  "google-inspectiontool",           "yandex",      "bitly",
    "outbrain",     "nuzzel",       "quora link preview",             "redditbot",
    "mattermost",   "rocket.chat",  "synapse",         "element",     "signal"};

constexpr std::array<std::string_view, 4> kPurposeHeaders = {"Purpose", "Sec-Purpose", "X-Purpose", "X-Moz"};

}  // namespace

std::string ClientKey(std::string_view address) {
  auto a = clientip::ParseAddr(address);
  if (!a) return std::string(address);
  if (a->v4) return a->String();
  return clientip::Prefix{a->Masked(64), 64}.String();
}

bool MissLimiter::Miss(std::string_view key) {
  std::optional<int> alarm;
  bool locked = false;
  {
    std::lock_guard lock(mu_);
    if (!made_) {
      burst_.Span = std::chrono::minutes(10);
      burst_.Max = kMaxKeys;
      daily_.Span = std::chrono::hours(24);
      daily_.Max = kMaxKeys;
      made_ = true;
    }
    base::Time t = now();
    if (t > totalEnd_) {
      total_ = 0;
      totalEnd_ = t + std::chrono::hours(1);
      alarmed_ = false;
    }
    ++total_;
    if (total_ > kAlarmAt && !alarmed_) {
      alarmed_ = true;
      alarm = total_;
    }
    if (!key.empty()) {
      std::string k(key);
      if (auto n = daily_.Add(t, k, 1); n && *n >= kDailyLock) this->lock(k, t + std::chrono::hours(24), t);
      if (auto n = burst_.Add(t, k, 1); n && *n >= kBurstLock) {
        this->lock(k, t + std::chrono::minutes(30), t);
        burst_.Forget(k);
      }
      auto it = locks_.find(k);
      locked = it != locks_.end() && t < it->second;
    }
  }
  if (alarm && Alarm) Alarm(*alarm);
  return locked;
}

void MissLimiter::lock(const std::string& key, base::Time until, base::Time t) {
  if (t - locksAt_ > std::chrono::seconds(60)) {
    locksAt_ = t;
    std::erase_if(locks_, [&](const auto& kv) { return !(kv.second > t); });
  }
  auto it = locks_.find(key);
  if (it != locks_.end()) {
    if (it->second > until) return;
    it->second = until;
    return;
  }
  if (locks_.size() >= static_cast<size_t>(kMaxKeys)) return;
  locks_.emplace(key, until);
}

bool MissLimiter::Locked(std::string_view key) {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = locks_.find(std::string(key));
  return it != locks_.end() && now() < it->second;
}

bool RateLimiter::Allow(std::string_view key) {
  if (key.empty()) return true;
  std::lock_guard lock(mu_);
  if (!made_) {
    w_.Span = Window;
    w_.Max = kMaxKeys;
    made_ = true;
  }
  auto n = w_.Add(Now ? Now() : base::Now(), key, 1);
  // A window that cannot count stays open, as a full one does.
  return !n || *n <= Limit;
}

size_t Dedupe::pairHash::operator()(const std::pair<uint64_t, std::string>& p) const {
  return std::hash<uint64_t>{}(p.first) ^ (std::hash<std::string>{}(p.second) * 0x9e3779b97f4a7c15ULL);
}

bool Dedupe::First(uint64_t link, std::string_view client) {
  base::Time t = Now ? Now() : base::Now();
  base::Time minute = std::chrono::floor<std::chrono::minutes>(t);
  std::lock_guard lock(mu_);
  if (!made_) {
    gen_ = minute;
    made_ = true;
  }
  if (minute > gen_) {
    if (minute - gen_ == std::chrono::minutes(1)) {
      prev_ = std::move(cur_);
    } else {
      prev_.clear();
    }
    cur_ = pairSet();
    gen_ = minute;
  }
  std::pair<uint64_t, std::string> key{link, std::string(client)};
  if (cur_.count(key) || prev_.count(key)) return false;
  if (cur_.size() < static_cast<size_t>(kMaxKeys)) cur_.insert(std::move(key));
  return true;
}

bool Countable(const http::Request& r) {
  if (r.method != "GET") return false;
  for (std::string_view h : kPurposeHeaders) {
    std::string v = base::ToLower(r.header.Get(h));
    for (std::string_view word : {"prefetch", "preview", "prerender"}) {
      if (v.find(word) != std::string::npos) return false;
    }
  }
  std::string ua = base::ToLower(base::TrimSpace(r.header.Get("User-Agent")));
  if (ua.empty()) return false;
  for (std::string_view word : kRobotWords) {
    if (ua.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace tavmo::shortlink
