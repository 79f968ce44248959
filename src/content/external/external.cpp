#include "content/external/external.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"

namespace tavmo::external {
namespace {

std::string trimAddress(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

// The options as an object; none for a blank text or one that is not an
// object.
std::optional<nlohmann::json> readOptions(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string optionOf(std::string_view options, const char* key) {
  auto j = readOptions(options);
  if (!j) return "";
  auto it = j->find(key);
  if (it == j->end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

base::Result<std::string> withOption(std::string_view options, const char* key, const std::string& value) {
  nlohmann::json j = nlohmann::json::object();
  if (!base::TrimSpace(options).empty()) {
    try {
      j = nlohmann::json::parse(options);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("external: options_json is not an object: {}", e.what()));
    }
    if (j.is_null()) j = nlohmann::json::object();
    if (!j.is_object())
      return base::Fail(base::Errorf("external: options_json is not an object: a JSON {} cannot hold keys",
                                     j.type_name()));
  }
  if (value.empty()) j.erase(key);
  else j[key] = value;
  // nlohmann::json keeps its keys sorted.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Settings settingsOf(const db::ExternalService& row) {
  Settings s;
  s.URL = trimAddress(row.URL);
  s.Enabled = row.Enabled && !s.URL.empty();
  s.Secret = row.SecretEnc;
  s.CallbackURL = CallbackURLFromOptions(row.OptionsJSON);
  s.InternalURL = InternalURLFromOptions(row.OptionsJSON);
  s.EditorLang = EditorLangFromOptions(row.OptionsJSON);
  return s;
}

bool browserLoads(std::string_view kind) { return kind == "onlyoffice" || kind == "drawio"; }
bool callsBack(std::string_view kind) { return kind == "onlyoffice"; }

std::string hostOf(std::string_view url) {
  std::string_view t = base::TrimSpace(url);
  if (t.empty()) return "";
  auto u = base::ParseURL(t);
  if (!u) return "";
  return base::ToLower(u->Hostname());
}

}  // namespace

Resolver::Resolver(std::shared_ptr<db::Store> store, base::Duration ttl) : store_(std::move(store)), ttl_(ttl) {}

Settings Resolver::entry(const Map& m, std::string_view kind) {
  auto it = m.find(kind);
  return it == m.end() ? Settings{} : it->second;
}

Settings Resolver::Get(const base::Context& ctx, std::string_view kind) {
  if (!store_) return {};
  auto fresh = [this] {
    return haveLoaded_ && !invalid_ && std::chrono::steady_clock::now() - loaded_ < ttl_;
  };
  {
    std::shared_lock lock(mu_);
    if (fresh()) return entry(cache_, kind);
  }
  std::unique_lock load(loadMu_, std::try_to_lock);
  if (!load.owns_lock()) {
    // Another task is reading the rows: a stale snapshot serves meanwhile,
    // unless there is none or the settings were changed since.
    {
      std::shared_lock lock(mu_);
      if (haveLoaded_ && !invalid_) return entry(cache_, kind);
    }
    load.lock();
    std::shared_lock lock(mu_);
    if (fresh()) return entry(cache_, kind);
  }
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    gen = gen_;
  }
  auto rows = store_->ListExternalServices(ctx);
  if (!rows) {
    std::shared_lock lock(mu_);
    return entry(cache_, kind);
  }
  Map m;
  for (const auto& row : *rows) m[row.Name] = settingsOf(row);
  Settings out = entry(m, kind);
  std::unique_lock lock(mu_);
  cache_ = std::move(m);
  haveLoaded_ = true;
  // A change announced while the rows were being read is read again next
  // time.
  if (gen == gen_) {
    loaded_ = std::chrono::steady_clock::now();
    invalid_ = false;
  }
  return out;
}

std::string Resolver::URL(const base::Context& ctx, std::string_view kind) { return Get(ctx, kind).URL; }

void Resolver::Invalidate() {
  std::unique_lock lock(mu_);
  invalid_ = true;
  ++gen_;
}

Settings Get(Resolver* r, const base::Context& ctx, std::string_view kind) {
  return r ? r->Get(ctx, kind) : Settings{};
}
void Invalidate(Resolver* r) {
  if (r) r->Invalidate();
}

std::string CallbackURLFromOptions(std::string_view o) { return trimAddress(optionOf(o, "callback_url")); }
std::string InternalURLFromOptions(std::string_view o) { return trimAddress(optionOf(o, "internal_url")); }
std::string EditorLangFromOptions(std::string_view o) { return optionOf(o, "editor_lang"); }

base::Result<std::string> WithCallbackURL(std::string_view o, std::string_view address) {
  return withOption(o, "callback_url", trimAddress(address));
}
base::Result<std::string> WithInternalURL(std::string_view o, std::string_view address) {
  return withOption(o, "internal_url", trimAddress(address));
}
base::Result<std::string> WithEditorLang(std::string_view o, std::string_view lang) {
  std::string v(base::TrimSpace(lang));
  if (base::EqualFold(v, "auto")) v.clear();
  return withOption(o, "editor_lang", v);
}

std::string ServerAddress(std::string_view url, std::string_view options_json) {
  std::string internal = InternalURLFromOptions(options_json);
  return internal.empty() ? trimAddress(url) : internal;
}

std::string HostClass(std::string_view url) {
  std::string host = hostOf(url);
  if (host.empty()) return "";
  if (host == "localhost" || host.ends_with(".localhost")) return "loopback";
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    if (buf[0] == 127) return "loopback";
    if (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0) return "unspecified";
    return "ip";
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char zero[16] = {};
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, one)) return "loopback";
    if (std::equal(buf, buf + 16, zero)) return "unspecified";
    // An IPv4-mapped address is classed as the IPv4 address it maps.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, mapped)) {
      if (buf[12] == 127) return "loopback";
      if (buf[12] == 0 && buf[13] == 0 && buf[14] == 0 && buf[15] == 0) return "unspecified";
    }
    return "ip";
  }
  if (host.find('.') == std::string::npos) return "bare";
  return "dotted";
}

std::vector<Advisory> Advise(const AdviseInput& in) {
  std::vector<Advisory> out;
  if (base::TrimSpace(in.ServiceURL).empty()) return out;
  std::string serviceClass = HostClass(in.ServiceURL);
  std::string serviceHost = hostOf(in.ServiceURL);
  std::string callback = trimAddress(in.CallbackURL);
  std::string fetch = callback.empty() ? std::string(base::TrimSpace(in.PublicURL)) : callback;
  std::string fetchClass = HostClass(fetch);

  if (browserLoads(in.Kind)) {
    if (serviceClass == "bare") {
      out.push_back({"browser_bare_host", "url", "warning", serviceHost,
                     fmt::format("{} is a single-label host name. tavmo can reach it from inside the container "
                                 "network, but the browser loads this service directly and cannot resolve it. Use an "
                                 "address the browser can open.",
                                 base::Quote(serviceHost))});
    } else if (serviceClass == "loopback" && !fetchClass.empty() && fetchClass != "loopback") {
      out.push_back({"browser_loopback_host", "url", "warning", serviceHost,
                     fmt::format("This is a loopback address, but tavmo is published at {} - the people who open it "
                                 "are not on this host, and to their browser {} means their own machine.",
                                 fetch, base::Quote(serviceHost))});
    }
  }
  if (in.Kind == "onlyoffice" && base::TrimSpace(in.AppUIOrigin).empty() && base::TrimSpace(in.FrameOrigin).empty()) {
    out.push_back({"editor_same_origin", "url", "note", "",
                   "The editor's script (api.js) runs inside tavmo's own pages, with the signed-in person's session. "
                   "Set TAVMO_ONLYOFFICE_FRAME_ORIGIN to the document server's origin, and send /tavmo-frame/ on that "
                   "host to tavmo, and tavmo runs it in a frame there, out of reach of tavmo's session storage and "
                   "pages."});
  }
  if (callsBack(in.Kind)) {
    std::string fetchHost = hostOf(fetch);
    if (fetchClass == "bare" && callback.empty()) {
      std::string pub(base::TrimSpace(in.PublicURL));
      out.push_back({"public_url_bare_host", "public_url", "note", pub,
                     fmt::format("TAVMO_PUBLIC_URL is {}, a container-network name. The document server can reach "
                                 "it, but every share link and email tavmo builds from it will not open in a browser "
                                 "outside that network. Put the browser's address here and the container's address "
                                 "in the callback URL.",
                                 pub)});
    } else if (fetchClass == "dotted" && in.Lookup && in.Lookup(fetchHost)) {
      out.push_back({"public_url_unresolved", "public_url", "note", fetchHost,
                     fmt::format("tavmo itself cannot resolve {}. That is expected if your document server uses a "
                                 "different DNS view; otherwise TAVMO_PUBLIC_URL points at a name nothing can look up.",
                                 base::Quote(fetchHost))});
    } else if (fetchClass == "loopback" || fetchClass == "unspecified") {
      if (serviceClass == "loopback") {
        out.push_back({"public_url_loopback", "public_url", "note", fetch,
                       fmt::format("Both tavmo ({}) and the document server are on loopback. That works only while "
                                   "they share one network namespace - host networking, or a single pod. If the "
                                   "document server runs in its own container, the save callback will not reach tavmo.",
                                   fetch)});
      } else if (!callback.empty() || in.PublicURLSet) {
        out.push_back({"public_url_loopback", "public_url", "warning", fetch,
                       fmt::format("The document server fetches the document from tavmo and posts the save back to "
                                   "{}. Inside its own container that address is the document server, not tavmo. Set "
                                   "the callback URL - or TAVMO_PUBLIC_URL - to an address the document server can "
                                   "reach.",
                                   fetch)});
      } else {
        out.push_back({"public_url_loopback", "public_url", "warning", fetch,
                       fmt::format("TAVMO_PUBLIC_URL was never set, so it defaulted to {}. The document server "
                                   "fetches the document from tavmo and posts the save back to that address - inside "
                                   "its own container it is the document server, not tavmo.",
                                   fetch)});
      }
    }
  }
  return out;
}

std::string AdvisoryJSON(const Advisory& a) {
  nlohmann::ordered_json j;
  j["code"] = a.Code;
  j["field"] = a.Field;
  j["severity"] = a.Severity;
  if (!a.Detail.empty()) j["detail"] = a.Detail;
  j["message"] = a.Message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LookupFunc SystemLookup(const base::Context& ctx, base::Duration timeout) {
  std::optional<base::Time> ctxDeadline = ctx.Deadline();
  return [timeout, ctxDeadline](std::string_view host) -> bool {
    if (host.empty()) return false;
    auto wait = timeout;
    if (ctxDeadline) wait = std::min(wait, std::chrono::duration_cast<base::Duration>(*ctxDeadline - base::Now()));
    if (wait <= base::Duration::zero()) return false;
    // getaddrinfo cannot be told to give up: it runs on a thread of its own
    // that outlives a caller who stopped waiting.
    struct answer {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
    };
    auto a = std::make_shared<answer>();
    std::thread([a, name = std::string(host)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
      if (res) ::freeaddrinfo(res);
      std::lock_guard lock(a->mu);
      a->rc = rc;
      a->done = true;
      a->cv.notify_all();
    }).detach();
    std::unique_lock lock(a->mu);
    if (!a->cv.wait_for(lock, wait, [&] { return a->done; })) return false;
    return a->rc == EAI_NONAME;
  };
}

}  // namespace tavmo::external
