#include "edge/secheaders/secheaders.h"

#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/multipart.h"
#include "lib/http/sniff.h"

namespace tavmo::secheaders {
namespace {

struct Framing {
  std::atomic<bool> open{false};
};
const base::ValueKey<std::shared_ptr<Framing>> kFramingKey{"secheaders.framing"};

const RE2& OwnPattern() {
  static const RE2 re(R"(^([a-z0-9]([a-z0-9.-]*[a-z0-9])?|\[[0-9a-f:.]+\])(:[0-9]{1,5})?(/[A-Za-z0-9_~-][A-Za-z0-9._~-]*)*/$)");
  return re;
}

// The media type before any parameters, as a parse of the header would
// give it (trimmed, letter case ignored).
bool IsHTML(std::string_view ct) {
  std::string_view mt = base::TrimSpace(base::Cut(ct, ";").before);
  return base::EqualFold(mt, "text/html") || base::EqualFold(mt, "application/xhtml+xml");
}

base::Result<std::string> Derive(std::string_view item) {
  if (item == "*") return std::string("*");
  if (item.find_first_of("'\";,") != std::string_view::npos)
    return base::Fail("is not an origin (no quotes, semicolons or commas)");
  auto u = base::ParseURL(item);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::Fail("is not an http(s) origin");
  if (u->has_user || (!u->path.empty() && u->path != "/") || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || item.find('#') != std::string_view::npos)
    return base::Fail("carries more than an origin (a path, a query or a user)");
  std::string host = u->Hostname();
  std::string_view rest = host;
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  if (rest.empty() || rest.find('*') != std::string_view::npos)
    return base::Fail("has a wildcard that is not a whole leading label (such as https://*.example.com)");
  return base::ToLower(u->scheme) + "://" + base::ToLower(u->host);
}

class Writer final : public http::ResponseWriter, public http::Flusher {
 public:
  Writer(http::ResponseWriter& w, const std::string& policy, const Options& opts, const http::Request& req,
         std::shared_ptr<Framing> framing)
      : w_(w), policy_(policy), opts_(opts), req_(req), framing_(std::move(framing)) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (status < 100 || status > 199) Decide();
    w_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override {
    if (!decided_ && !data.empty() && !w_.Header().Has("Content-Type"))
      w_.Header().Set("Content-Type", http::DetectContentType(data));
    Decide();
    return w_.Write(data);
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    if (!decided_ && len > 0 && !w_.Header().Has("Content-Type")) {
      // Typed from the file's first bytes, as Write would from its data.
      char head[512];
      ssize_t n = ::pread(fd, head, static_cast<size_t>(std::min<int64_t>(len, sizeof head)), off);
      if (n > 0) w_.Header().Set("Content-Type", http::DetectContentType(std::string_view(head, static_cast<size_t>(n))));
    }
    Decide();
    return w_.WriteFile(fd, off, len);
  }
  base::Status Flush() override {
    Decide();
    return http::Flush(w_);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }

 private:
  void Decide() {
    if (decided_) return;
    decided_ = true;
    auto& h = w_.Header();
    if (!IsHTML(h.Get("Content-Type"))) return;
    std::string csp(base::TrimSpace(h.Get("Content-Security-Policy")));
    if (framing_->open && !csp.empty()) return;
    if (!csp.empty()) {
      if (base::ToLower(csp).find("frame-ancestors") != std::string::npos) return;
      std::string cut(base::TrimRight(csp, "; "));
      h.Set("Content-Security-Policy", cut + "; " + policy_);
      return;
    }
    std::vector<std::string> own = opts_.own ? opts_.own(req_) : std::vector<std::string>{};
    std::vector<std::string> frames = opts_.frames ? opts_.frames(req_) : std::vector<std::string>{};
    h.Set("Content-Security-Policy", policy_ + "; " + FrameSrc(own, frames));
  }

  http::ResponseWriter& w_;
  const std::string& policy_;
  const Options& opts_;
  const http::Request& req_;
  std::shared_ptr<Framing> framing_;
  bool decided_ = false;
};

}  // namespace

Option WithFrameSources(RequestList fn) {
  return [fn = std::move(fn)](Options& o) { o.frames = fn; };
}
Option WithOwnFrames(RequestList fn) {
  return [fn = std::move(fn)](Options& o) { o.own = fn; };
}

std::vector<std::string> Split(std::string_view s) { return base::FieldsAny(s, ", \t\n\r\v\f"); }

base::Result<std::vector<std::string>> Normalize(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string_view t = base::TrimSpace(item);
    if (t.empty()) continue;
    auto src = Derive(t);
    if (!src)
      return base::Fail(base::Errorf(
          "frame_ancestors: {} {} - write an origin such as https://app.example.com, https://*.example.com or *",
          base::Quote(t), src.error().message()));
    if (std::find(out.begin(), out.end(), *src) == out.end()) out.push_back(*src);
  }
  return out;
}

std::string FrameAncestors(const std::vector<std::string>& sources) {
  std::string out = "frame-ancestors 'self'";
  for (const auto& s : sources) out += " " + s;
  return out;
}

std::string FrameSrc(const std::vector<std::string>& own, const std::vector<std::string>& origins) {
  std::vector<std::string> list = {"frame-src"};
  std::vector<std::string> taken;
  auto take = [&](std::string s) {
    if (std::find(taken.begin(), taken.end(), s) != taken.end()) return;
    taken.push_back(s);
    list.push_back(std::move(s));
  };
  size_t own_taken = 0;
  for (const auto& o : own) {
    if (!RE2::FullMatch(o, OwnPattern())) continue;
    if (o.find("/../") != std::string::npos || o.find("/./") != std::string::npos) continue;
    size_t before = taken.size();
    take(o);
    if (taken.size() > before) own_taken++;
  }
  if (own_taken == 0) list.emplace_back("'self'");
  for (const auto& raw : origins) {
    std::string_view o = base::TrimSpace(raw);
    if (o.empty() || o.find_first_of("'\";, *") != std::string_view::npos) continue;
    auto u = base::ParseURL(o);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) continue;
    take(base::ToLower(u->scheme) + "://" + u->host);
  }
  return base::Join(list, " ");
}

http::Middleware Middleware(const std::vector<std::string>& sources, std::vector<Option> options) {
  auto policy = std::make_shared<const std::string>(FrameAncestors(sources));
  auto opts = std::make_shared<Options>();
  for (const auto& o : options) o(*opts);
  return [policy, opts](http::Handler next) -> http::Handler {
    return [policy, opts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.Header().Set("Referrer-Policy", "strict-origin-when-cross-origin");
      auto framing = std::make_shared<Framing>();
      http::ScopedContext scoped(r, base::WithValue(r.Context(), kFramingKey, framing));
      Writer sw(w, *policy, *opts, r, framing);
      next(sw, r);
    };
  };
}

void OpenFraming(const http::Request& r) {
  if (const auto* f = base::Value(r.Context(), kFramingKey)) (*f)->open = true;
}

}  // namespace tavmo::secheaders
