#include "kit/pluginlog/pluginlog.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::pluginlog {

nlohmann::ordered_json ToJSON(const Line& line) {
  nlohmann::ordered_json j;
  j["id"] = line.ID;
  j["seq"] = line.Seq;
  j["ts"] = base::FormatRFC3339Nano(line.TS);
  if (line.Last) j["last"] = base::FormatRFC3339Nano(*line.Last);
  j["count"] = line.Count;
  j["level"] = line.Level;
  j["msg"] = line.Msg;
  return j;
}

std::string Clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string_view t = base::TrimSpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += ": ";
    out += t;
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;  // a C1 control character (U+0080 to U+009F)
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Log::Log(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return base::Now(); })) {}

Log& Log::Mirror(base::Logger logger, std::vector<base::LogAttr> attrs) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
  attrs_ = std::move(attrs);
  every_ = kMirrorEvery;
  return *this;
}

std::optional<int64_t> Log::mirrorLocked(std::string_view level, const std::string& text, base::Time t) {
  if (!logger_ || (level != "warn" && level != "error")) return std::nullopt;
  std::string key = std::string(level) + '\0' + text;
  auto it = seen_.find(key);
  if (it != seen_.end() && t - it->second.at < every_) {
    ++it->second.suppressed;
    return std::nullopt;
  }
  int64_t held = it != seen_.end() ? it->second.suppressed : 0;
  if (it == seen_.end() && seen_.size() >= kMirrorKeys) {
    std::erase_if(seen_, [&](const auto& e) { return t - e.second.at >= every_; });
  }
  seen_[key] = sent{t, 0};
  return held;
}

void Log::Add(std::string_view level, std::string_view text) {
  std::string msg = Clip(text, kMaxText);
  std::optional<int64_t> mirror;
  std::optional<base::Logger> logger;
  std::vector<base::LogAttr> attrs;
  {
    std::lock_guard lock(mu_);
    base::Time t = clock_();
    int64_t seq = ++seq_;
    size_t from = lines_.size() > kFoldWindow ? lines_.size() - kFoldWindow : 0;
    auto found = std::find_if(lines_.rbegin(), lines_.rend() - static_cast<std::ptrdiff_t>(from),
                              [&](const Line& l) { return l.Level == level && l.Msg == msg; });
    if (found != lines_.rend() - static_cast<std::ptrdiff_t>(from)) {
      Line l = std::move(*found);
      lines_.erase(std::next(found).base());
      ++l.Count;
      l.Seq = seq;
      l.Last = t;
      lines_.push_back(std::move(l));
    } else {
      lines_.push_back(Line{seq, seq, t, std::nullopt, 1, std::string(level), msg});
      if (lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.end() - kMaxLines);
    }
    mirror = mirrorLocked(level, msg, t);
    if (mirror) {
      logger = logger_;
      attrs = attrs_;
    }
  }
  if (!mirror) return;
  if (*mirror > 0) attrs.push_back({"repeated", *mirror});
  logger->LogAttrs(level == "error" ? base::Level::kError : base::Level::kWarn, OneLine(msg), attrs);
}

Page Log::After(int64_t cursor) const {
  std::lock_guard lock(mu_);
  Page p;
  p.Seq = seq_;
  // Lines are in order of their latest sequence number.
  for (const Line& l : lines_) {
    if (l.Seq > cursor) p.Lines.push_back(l);
  }
  return p;
}

}  // namespace tavmo::pluginlog
