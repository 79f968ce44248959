#include "httpapi/webapp/spa.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "edge/basepath/basepath.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "lib/http/content.h"
#include "kit/version/version.h"

namespace tavmo::webapp {

namespace {

void plainError(http::ResponseWriter& w, std::string_view text, int code) { http::Error(w, text, code); }

void notFound(http::ResponseWriter& w) { plainError(w, "404 page not found", 404); }

std::string strongTag(std::string_view bytes) { return "\"" + crypto::Sha256Hex(bytes).substr(0, 24) + "\""; }

// Reads a view of bytes that outlive it.
class ViewReader final : public base::ReaderAt {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off < 0 || static_cast<size_t>(off) >= data_.size()) return size_t{0};
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::copy_n(data_.data() + off, k, buf);
    return k;
  }

 private:
  std::string_view data_;
};

// The forms in which a file of the tree is sent: its bytes and the
// compressed copies the build left beside it (name.br, name.gz), each with
// its own ETag. Made once when the routes are registered.
struct AssetForms {
  std::string etag;
  std::string_view br, gz;
  std::string br_etag, gz_etag;
};
using AssetIndex = std::map<std::string, AssetForms, std::less<>>;

std::shared_ptr<const AssetIndex> indexAssets(const SubTree& view) {
  auto index = std::make_shared<AssetIndex>();
  for (const std::string& name : view.Files()) {
    if (name.ends_with(".br") || name.ends_with(".gz")) continue;
    AssetForms f;
    f.etag = strongTag(*view.ReadFile(name));
    if (auto br = view.ReadFile(name + ".br")) {
      f.br = *br;
      f.br_etag = strongTag(*br);
    }
    if (auto gz = view.ReadFile(name + ".gz")) {
      f.gz = *gz;
      f.gz_etag = strongTag(*gz);
    }
    index->emplace(name, std::move(f));
  }
  return index;
}

// Answers with a file of the tree, or a document made from one (forms is
// then null: it has no compressed copies). A compressed copy goes to a
// client that takes its coding and asks for no range; ranges are always
// of the identity bytes. Conditional requests and ranges follow
// ServeContent.
void sendAsset(http::ResponseWriter& w, const http::Request& r, const std::string& name, std::string_view body,
               const AssetForms* forms, std::string_view cache_control) {
  http::Headers& h = w.Header();
  if (std::string ct = ContentTypeForName(name); !ct.empty()) h.Set("Content-Type", ct);
  h.Set("Cache-Control", cache_control);
  std::string_view bytes = body;
  std::string etag = forms ? forms->etag : strongTag(body);
  if (forms && (!forms->br.empty() || !forms->gz.empty())) {
    h.Set("Vary", "Accept-Encoding");
    std::string coding;
    if (!r.header.Has("Range")) {
      std::string accept = r.header.Get("Accept-Encoding");
      if (!forms->br.empty() && !forms->gz.empty()) coding = http::PickEncoding(accept, {"br", "gzip"});
      else if (!forms->br.empty()) coding = http::PickEncoding(accept, {"br"});
      else coding = http::PickEncoding(accept, {"gzip"});
    }
    if (coding == "br") {
      bytes = forms->br;
      etag = forms->br_etag;
    } else if (coding == "gzip") {
      bytes = forms->gz;
      etag = forms->gz_etag;
    }
    if (!coding.empty()) {
      h.Set("Content-Encoding", coding);
      h.Set("Content-Length", std::to_string(bytes.size()));
    }
  }
  h.Set("ETag", etag);
  ViewReader content(bytes);
  http::ServeContent(w, r, name, base::Time{}, content, static_cast<int64_t>(bytes.size()));
}

// The cookie the sign-in leaves for a session (the local sign-in driver's
// name for it).
constexpr std::string_view kSessionCookieName = "tavmo_session";
constexpr std::string_view kSignedOutMark = "<meta name=\"tavmo-signed-out\" content=\"1\" />";

// Whether a request carries no way of being signed in: no session cookie
// and no Authorization header. The start page then tells the application
// so, which goes straight to the sign-in page instead of asking the server
// who is there and being refused.
bool plainlySignedOut(const http::Request& r) {
  return !r.CookieNamed(kSessionCookieName) && r.header.Get("Authorization").empty();
}

std::string markSignedOut(std::string page) {
  size_t end = page.find("</head>");
  if (end == std::string::npos) return std::string(kSignedOutMark) + page;
  page.insert(end, std::string(kSignedOutMark));
  return page;
}

struct SPAHandler {
  SubTree root;
  std::string urlPrefix;
  std::shared_ptr<const ShellDocs> shell;
  std::shared_ptr<const ShellBrander> brand;
  std::shared_ptr<const AssetIndex> assets;
  ScriptSources scripts;

  void operator()(http::ResponseWriter& w, http::Request& r) const {
    std::string_view path = r.url.path;
    if (!urlPrefix.empty() && path.starts_with(urlPrefix)) path.remove_prefix(urlPrefix.size());
    if (path.starts_with("/")) path.remove_prefix(1);
    std::string name = path.empty() ? "index.html" : std::string(path);
    if (brand && name.starts_with("brand-icons/")) {
      brand->ServeIcon(w, r, std::string_view(name).substr(12));
      return;
    }
    std::string_view file;
    if (auto f = root.ReadFile(name)) {
      file = *f;
    } else {
      if (HasAssetExt(name)) return notFound(w);
      auto index = root.ReadFile("index.html");
      if (!index) return plainError(w, "admin SPA missing index.html", 500);
      name = "index.html";
      file = *index;
    }
    std::string_view cache =
        name.starts_with("assets/") ? "public, max-age=31536000, immutable" : std::string_view("no-cache");
    // The shell's documents are made for the base path and the branding:
    // those are sent as made, never from the build's compressed copies.
    bool shellDoc = name == "index.html" || name == "manifest.webmanifest" || name == "sw.js";
    bool signedOut = name == "index.html" && plainlySignedOut(r);
    std::vector<std::string> origins;
    if (name == "index.html" && scripts) origins = scripts(r);
    if (!shellDoc || (!shell && !brand && !signedOut && origins.empty())) {
      auto it = assets->find(name);
      return sendAsset(w, r, name, file, it == assets->end() ? nullptr : &it->second, cache);
    }
    std::string body(file);
    if (shell) {
      if (name == "index.html" && shell->index) body = *shell->index;
      if (name == "manifest.webmanifest" && shell->manifest) body = *shell->manifest;
    }
    if (brand) {
      if (name == "sw.js") body = brand->ServiceWorker(body, r);
      else if (name == "index.html") body = brand->Index(body, r);
      else if (name == "manifest.webmanifest") body = brand->Manifest(body, r);
    }
    if (signedOut) body = markSignedOut(std::move(body));
    if (!origins.empty()) body = WithScriptSources(body, origins);
    sendAsset(w, r, name, body, nullptr, cache);
  }
};

http::Handler redirectUnderBase(std::string target) {
  return [target = std::move(target)](http::ResponseWriter& w, http::Request& r) {
    http::Redirect(w, r, basepath::Path(r.Context(), target), 301);
  };
}

http::Handler webFile(const SubTree& view, std::shared_ptr<const AssetIndex> assets,
                      std::function<std::string(const http::Request&)> name_of, std::string cache_control) {
  return [view, assets = std::move(assets), name_of = std::move(name_of), cache_control = std::move(cache_control)](
             http::ResponseWriter& w, http::Request& r) {
    std::string name = name_of(r);
    if (name.empty()) return notFound(w);
    auto f = view.ReadFile(name);
    if (!f) return notFound(w);
    // The embeddable component loads as a module script into pages of any
    // origin, whatever the API's CORS origins are; it holds nothing private
    // and is fetched without credentials.
    w.Header().Set("Access-Control-Allow-Origin", "*");
    w.Header().Del("Access-Control-Allow-Credentials");
    auto it = assets->find(name);
    sendAsset(w, r, name, *f, it == assets->end() ? nullptr : &it->second, cache_control);
  };
}

http::Handler catalogueContext(const SubTree& view) {
  return [view](http::ResponseWriter& w, http::Request&) {
    auto f = view.ReadFile("i18n/tavmo-catalogue-context.json");
    if (!f) return notFound(w);
    std::string body = StampCatalogueContext(*f, ReleaseVersion(version::Version()));
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

}  // namespace

std::string ContentTypeForName(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext = base::ToLower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> types[] = {
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  for (const auto& [e, t] : types)
    if (e == ext) return std::string(t);
  return "";
}

bool HasAssetExt(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (std::string_view ext : {".js", ".css", ".map", ".json", ".webmanifest", ".png", ".jpg", ".jpeg", ".svg", ".webp",
                               ".ico", ".woff", ".woff2", ".ttf"})
    if (lower.ends_with(ext)) return true;
  return false;
}

std::string ReleaseVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.starts_with("v")) v.remove_prefix(1);
  if (v.empty() || base::Contains(v, "dev") || base::Contains(v, "snapshot")) return "";
  return std::string(v);
}

std::string StampCatalogueContext(std::string_view doc, std::string_view release) {
  if (release.empty()) return std::string(doc);
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string(doc);
  j["tavmo"] = std::string(release);
  try {
    return j.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return std::string(doc);
  }
}

std::string ShellIndex(std::string_view page, std::string_view base_path) {
  std::string out;
  const std::string needle = "=\"/admin/";
  size_t pos = 0;
  for (;;) {
    size_t at = page.find(needle, pos);
    if (at == std::string_view::npos) {
      out.append(page.substr(pos));
      break;
    }
    out.append(page.substr(pos, at - pos + 2));
    out.append(base_path);
    out.append("/admin/");
    pos = at + needle.size();
  }
  std::string tag = "<meta name=\"tavmo-base\" content=\"" + http::HTMLEscape(base_path) + "\" />";
  size_t head = out.find("<head>");
  if (head == std::string::npos) return tag + out;
  out.insert(head + 6, "\n    " + tag);
  return out;
}

std::string WithScriptSources(std::string_view page, const std::vector<std::string>& origins) {
  std::vector<std::string> taken;
  std::string add;
  for (const auto& raw : origins) {
    std::string_view o = base::TrimSpace(raw);
    if (o.empty() || o.find_first_of("'\";,* \t\r\n<>&") != std::string_view::npos) continue;
    auto u = base::ParseURL(o);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->has_user) continue;
    std::string origin = base::ToLower(u->scheme) + "://" + base::ToLower(u->host);
    if (std::find(taken.begin(), taken.end(), origin) != taken.end()) continue;
    add += " " + origin;
    taken.push_back(std::move(origin));
  }
  std::string out(page);
  if (add.empty()) return out;
  static constexpr std::string_view kTag = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  size_t tag = out.find(kTag);
  if (tag == std::string::npos) return out;
  size_t start = tag + kTag.size();
  size_t end = out.find('"', start);
  if (end == std::string::npos) return out;
  size_t script = out.find("script-src", start);
  if (script == std::string::npos || script > end) return out;
  size_t stop = out.find(';', script);
  if (stop == std::string::npos || stop > end) stop = end;
  out.insert(stop, add);
  return out;
}

std::shared_ptr<const ShellDocs> NewShellDocs(const SubTree* view, std::string_view base_path, const base::Logger& log) {
  if (base_path.empty() || view == nullptr) return nullptr;
  auto docs = std::make_shared<ShellDocs>();
  if (auto page = view->ReadFile("index.html")) docs->index = ShellIndex(*page, base_path);
  if (auto m = view->ReadFile("manifest.webmanifest")) {
    nlohmann::json j = nlohmann::json::parse(*m, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      log.Error("spa: manifest.webmanifest is not JSON; installing the app under the base path will not work",
                {{"base_path", std::string(base_path)}, {"err", std::string(j.is_discarded() ? "invalid JSON" : "not an object")}});
    } else {
      for (const char* k : {"id", "start_url", "scope"}) {
        if (j.contains(k) && j[k].is_string() && j[k].get<std::string>().starts_with("/"))
          j[k] = std::string(base_path) + j[k].get<std::string>();
      }
      docs->manifest = j.dump();
    }
  }
  return docs;
}

void WireStatic(http::Router& r, const std::shared_ptr<const Tree>& tree, const std::string& base_path,
                std::shared_ptr<const ShellBrander> brand, ScriptSources scripts) {
  if (auto admin = StripPrefix(tree, "admin"); admin) {
    auto shell = NewShellDocs(&*admin, base_path);
    auto assets = indexAssets(*admin);
    auto spa = [&](std::string prefix) -> http::Handler {
      return SPAHandler{*admin, std::move(prefix), shell, brand, assets, scripts};
    };
    r.Get("/admin/i18n/tavmo-catalogue-context.json", catalogueContext(*admin));
    r.Handle("/admin", redirectUnderBase("/admin/"));
    r.Handle("/admin/*", spa("/admin"));
    // The hosted sign-up's pages (they say so when this server has none).
    r.Get("/signup", spa(""));
    r.Get("/signup/verify", spa(""));
    r.Handle("/files/edit", spa(""));
    r.Handle("/files/edit/*", spa(""));
    r.Handle("/drive", redirectUnderBase("/drive/"));
    r.Handle("/drive/*", spa("/drive"));
  } else {
    r.Get("/admin/*", [](http::ResponseWriter& w, http::Request&) {
      plainError(w, "admin SPA not bundled - frontend build missing", 404);
    });
  }
  if (auto web = StripPrefix(tree, "web"); web) {
    auto assets = indexAssets(*web);
    r.Get("/embed.js", webFile(*web, assets, [](const http::Request&) { return std::string("tavmo.js"); }, "public, max-age=300"));
    r.Get("/embed.css", webFile(*web, assets, [](const http::Request&) { return std::string("style.css"); }, "public, max-age=300"));
    r.Get("/embed/*", webFile(
                          *web, assets,
                          [](const http::Request& req) {
                            std::string_view rest = req.url.path;
                            if (rest.starts_with("/embed/")) rest.remove_prefix(7);
                            else rest = {};
                            if (rest.empty() || base::Contains(rest, "..")) return std::string();
                            return std::string(rest);
                          },
                          "public, max-age=86400"));
    r.Get("/{chunk:[A-Za-z0-9_]+-[A-Za-z0-9_-]+\\.(js|css)}",
          webFile(*web, assets, [](const http::Request& req) { return req.PathValue("chunk"); }, "public, max-age=86400"));
  } else {
    r.Get("/embed.js", [](http::ResponseWriter& w, http::Request&) {
      plainError(w, "embed.js not bundled - packages/webcomponent build missing", 404);
    });
  }
}

}  // namespace tavmo::webapp
