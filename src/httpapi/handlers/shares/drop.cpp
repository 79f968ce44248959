#include "httpapi/handlers/kit/file_events.h"
#include "httpapi/handlers/shares/drop.h"

#include <unicode/uchar.h>

#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "backends/storage/storage.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "content/notify/event.h"
#include "content/quota/quota.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "kit/diskfree/diskfree.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "lib/http/multipart.h"
#include "signin/auth/scope.h"
#include "signin/confine/confine.h"
#include "signin/principal/principal.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace tavmo::handlers::shares {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;
// What a request may carry beside its files: form fields and part headers.
constexpr int64_t kDropFieldBytes = 1 << 20;
constexpr int64_t kDropPartOverhead = 4096;
constexpr size_t kDropFieldMax = 64 << 10;
constexpr auto kDropDeadline = std::chrono::hours(2);

// The code table of the upload's refusals: the text key of each code.
const std::map<std::string, std::string, std::less<>>& dropTextKeys() {
  static const std::map<std::string, std::string, std::less<>> keys{
      {"rate_limited", "drop_err_rate"},
      {"locked", "pin_locked"},
      {"bad_pin", "drop_err_bad_pin"},
      {"not_found", "err_drop_notfound_body"},
      {"folder_missing", "err_drop_notfound_body"},
      {"not_a_drop_link", "err_drop_notdrop_body"},
      {"expired", "err_drop_expired_body"},
      {"no_files", "drop_err_no_files"},
      {"too_many_files", "drop_err_too_many"},
      {"exceeds_remaining", "drop_err_too_many"},
      {"file_too_large", "drop_err_large_any"},
      {"ext_not_allowed", "drop_err_ext_any"},
      {"storage_error", "drop_err_storage"},
      {"storage_unavailable", "drop_err_storage"},
      {"quota_exceeded", "drop_err_quota"},
      {"name_too_long", "drop_err_name_long"},
      {"bad_name", "drop_err_bad_name"},
      {"file_name_too_long", "drop_err_file_name_long"},
      {"e2e_not_allowed", "drop_err_ext_any"},
  };
  return keys;
}

// A refusal: the code, its fields and the message in the caller's language.
void dropRefuse(http::ResponseWriter& w, const http::Request& r, std::string_view locale, int status,
                std::string_view code, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
  std::string lang = kit::PublicLocale(&r, locale);
  auto it = dropTextKeys().find(code);
  std::string key = "server.public." + (it == dropTextKeys().end() ? std::string("drop_err_generic") : it->second);
  std::string message;
  if (code == "too_many_files" || code == "exceeds_remaining") {
    int64_t n = fields.value(code == "too_many_files" ? "max_files" : "remaining", int64_t{0});
    message = srvtext::Plural(lang, key, n);
  } else if (code == "name_too_long") {
    message = srvtext::Text(lang, key, {{"max", std::to_string(fields.value("name_max", kDropNameMax))}});
  } else if (code == "file_too_large") {
    message = srvtext::Text(lang, key, {{"mb", std::to_string(fields.value("max_file_size_mb", int64_t{0}))}});
  } else {
    message = srvtext::Text(lang, key);
  }
  nlohmann::ordered_json j{{"error", std::string(code)}};
  for (auto& [k, v] : fields.items()) j[k] = v;
  j["message"] = message;
  w.Header().Set("Cache-Control", "no-store");
  kit::WriteJSON(w, status, j);
}

// The link of a token at the file-request door, judged: a code and a
// status when it does not open.
struct dropFound {
  std::optional<model::Share> link;
  std::string page;  // the error page key
  std::string code;  // the upload's refusal code
  int status = 0;
};

dropFound findDrop(const base::Context& ctx, db::Store* store, acl::Resolver* access, bool multi_tenant,
                   std::string_view token) {
  dropFound f;
  auto link = linkAt(ctx, store, token, model::DropDoor);
  if (!link) {
    bool otherKind = base::Is(link.error(), kErrLinkDoor);
    return {std::nullopt, otherKind ? "drop_notdrop" : "drop_notfound", otherKind ? "not_a_drop_link" : "not_found", 404};
  }
  if (link->IsExpired(base::Now())) return {std::nullopt, "drop_expired", "expired", 410};
  if (!linkCreatorAllows(ctx, access, store, *link, multi_tenant)) return {std::nullopt, "drop_notfound", "not_found", 404};
  f.link = std::move(*link);
  return f;
}

bool dropHTTPS(const http::Request& r) {
  return r.tls || base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
}

void setDropUnlockCookie(http::ResponseWriter& w, const http::Request& r, const share::Service& svc,
                         std::string_view token) {
  http::Cookie c;
  c.name = share::UnlockCookieName(token);
  c.value = svc.MintUnlock(token);
  c.path = basepath::CookiePath(r.Context());
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = dropHTTPS(r);
  c.max_age = 43200;
  http::SetCookie(w.Header(), c);
}

// YYYY-MM-DD_HHMMSS in the server's local time.
std::string dropStamp(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

size_t dropRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += base::DecodeRune(s, i).width;
  return n;
}

// One file part spooled to disk.
struct dropFile {
  std::string field;  // "file[]" or "file"
  std::string filename;
  int64_t size = 0;
  fs::path path;
  std::unique_ptr<tempfile::Remover> remover;
};

// The 22 script texts and their plural variants.
nlohmann::json dropScriptStrings(const std::map<std::string, std::string>& table) {
  static constexpr std::string_view keys[] = {
      "drop_send",          "drop_sending",       "drop_remove_aria",   "drop_limit_files",     "drop_limit_size",
      "drop_limit_ext",     "drop_done_heading",  "drop_done_sub",      "drop_err_too_many",    "drop_err_too_large",
      "drop_err_ext",       "drop_err_ext_any",   "drop_err_large_any", "drop_err_bad_pin",     "drop_err_expired",
      "drop_err_rate",      "drop_err_no_files",  "drop_err_storage",   "drop_err_quota",       "drop_err_bad_name",
      "drop_err_file_name_long", "drop_err_generic"};
  nlohmann::json t = nlohmann::json::object();
  for (std::string_view k : keys) {
    std::string key(k);
    auto it = table.find(key);
    t[key] = it == table.end() ? std::string() : it->second;
    for (const char* suffix : {"zero", "one", "two", "few", "many"}) {
      if (auto p = table.find(key + "_" + suffix); p != table.end()) t[key + "_" + suffix] = p->second;
    }
  }
  return t;
}

// The uploader page's script; __CONFIG__ is the configuration.
constexpr std::string_view kDropScript = R"JS((function(){
var C=__CONFIG__;var T=C.t||{};var picked=[];
function $(id){return document.getElementById(id);}
function fill(s,v){return String(s||'').replace(/\{([A-Za-z0-9_]+)\}/g,function(m,k){return v&&v[k]!==undefined?v[k]:m;});}
function plural(k,n,v){var c='other';try{c=new Intl.PluralRules(document.documentElement.lang||'en').select(n);}catch(e){c=n===1?'one':'other';}
var key=(c!=='other'&&T[k+'_'+c])?k+'_'+c:k;var vv=v||{};vv.count=n;return fill(T[key],vv);}
function size(b){if(b<1024)return b+' B';var u=['KB','MB','GB','TB'],i=-1;do{b/=1024;i++;}while(b>=1024&&i<3);return b.toFixed(1)+' '+u[i];}
function msg(t){var m=$('msg');if(m){m.textContent=t;}}
function ext(n){var i=n.lastIndexOf('.');return i<0?'':n.slice(i+1).toLowerCase();}
if(C.askName&&$('nameField')){$('nameField').hidden=false;}
var foot=[plural('drop_limit_files',C.maxFiles),fill(T.drop_limit_size,{mb:C.maxFileSizeMB})];
if(C.allowedExt){foot.push(fill(T.drop_limit_ext,{types:C.allowedExt.join(', ')}));if($('file')){$('file').accept=C.allowedExt.map(function(e){return '.'+e;}).join(',');}}
if($('foot')){$('foot').textContent=foot.join(' · ');}
function list(){var ul=$('files');if(!ul)return;ul.textContent='';picked.forEach(function(f,i){var li=document.createElement('li');
li.textContent=f.name+' ('+size(f.size)+') ';var b=document.createElement('button');b.type='button';b.textContent='×';
b.setAttribute('aria-label',fill(T.drop_remove_aria,{name:f.name}));b.onclick=function(){picked.splice(i,1);list();};li.appendChild(b);ul.appendChild(li);});}
function add(files){for(var i=0;i<files.length;i++){var f=files[i];if(picked.length>=C.maxFiles){msg(plural('drop_err_too_many',C.maxFiles));break;}
if(f.size>C.maxFileSizeMB*1048576){msg(fill(T.drop_err_too_large,{name:f.name,mb:C.maxFileSizeMB}));continue;}
if(C.allowedExt&&C.allowedExt.indexOf(ext(f.name))<0){msg(fill(T.drop_err_ext,{name:f.name}));continue;}picked.push(f);}list();}
var d=$('drop'),fi=$('file');
if(d&&fi){d.onclick=function(){fi.click();};d.onkeydown=function(e){if(e.key==='Enter'||e.key===' '){e.preventDefault();fi.click();}};
d.ondragover=function(e){e.preventDefault();};d.ondrop=function(e){e.preventDefault();add(e.dataTransfer.files);};fi.onchange=function(){add(fi.files);fi.value='';};}
var codes={too_many_files:'drop_err_too_many',ext_not_allowed:'drop_err_ext_any',bad_pin:'drop_err_bad_pin',expired:'drop_err_expired',
rate_limited:'drop_err_rate',no_files:'drop_err_no_files',storage_unavailable:'drop_err_storage',quota_exceeded:'drop_err_quota',
bad_name:'drop_err_bad_name',file_name_too_long:'drop_err_file_name_long'};
var send=$('send');if(send){send.onclick=function(){if(!picked.length){msg(T.drop_err_no_files);return;}
var fd=new FormData();if(C.pin){fd.append('pin',C.pin);}if($('uploaderName')&&C.askName){fd.append('uploader_name',$('uploaderName').value);}
fd.append('note',$('note')?$('note').value:'');picked.forEach(function(f){fd.append('name[]',f.name);});picked.forEach(function(f){fd.append('file[]',f,f.name);});
var x=new XMLHttpRequest();x.open('POST',C.action);send.disabled=true;send.textContent=T.drop_sending;
x.upload.onprogress=function(e){if(e.lengthComputable&&$('barfill')){$('bar').hidden=false;$('barfill').style.width=(100*e.loaded/e.total)+'%';}};
x.onload=function(){var j={};try{j=JSON.parse(x.responseText);}catch(e){}send.disabled=false;send.textContent=T.drop_send;
if(x.status>=200&&x.status<300&&j.ok){var c=$('card');if(c){c.textContent='';var h=document.createElement('h1');h.textContent=T.drop_done_heading;
var p=document.createElement('p');p.textContent=plural('drop_done_sub',j.count);c.appendChild(h);c.appendChild(p);}return;}
var k=j.error==='file_too_large'?null:codes[j.error];msg(j.error==='file_too_large'?fill(T.drop_err_large_any,{mb:C.maxFileSizeMB}):
(j.error==='too_many_files'?plural('drop_err_too_many',C.maxFiles):(k?T[k]:T.drop_err_generic)));};
x.onerror=function(){send.disabled=false;send.textContent=T.drop_send;msg(T.drop_err_generic);};x.send(fd);};}
})();)JS";

}  // namespace

std::vector<std::string> normalizeExts(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string_view t = base::TrimSpace(e);
    if (t.starts_with(".")) t.remove_prefix(1);
    std::string low = base::ToLower(base::TrimSpace(t));
    if (!low.empty()) out.push_back(std::move(low));
  }
  return out;
}

DropSettings ParseDropSettings(const std::optional<std::string>& text) {
  DropSettings s;
  if (!text || base::TrimSpace(*text).empty()) return s;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  auto num = [&](const char* key, int64_t def) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return def;
    int64_t v = it->get<int64_t>();
    return v < 1 ? def : v;
  };
  s.max_files = num("max_files", 20);
  s.max_file_size_mb = num("max_file_size_mb", 500);
  auto ask = j.find("ask_name");
  s.ask_name = ask != j.end() && ask->is_boolean() && ask->get<bool>();
  if (auto ext = j.find("allowed_ext"); ext != j.end() && ext->is_array()) {
    std::vector<std::string> raw;
    for (const auto& e : *ext) {
      if (e.is_string()) raw.push_back(e.get<std::string>());
    }
    auto norm = normalizeExts(raw);
    if (!norm.empty()) s.allowed_ext = std::move(norm);
  }
  return s;
}

bool extAllowed(std::string_view name, const std::vector<std::string>& list) {
  std::string leaf = base::PathBase(name);
  size_t dot = leaf.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base::ToLower(leaf.substr(dot + 1));
  if (ext.empty()) return false;
  return std::find(list.begin(), list.end(), ext) != list.end();
}

std::string sanitizeSubName(std::string_view raw) {
  std::string_view in = base::TrimSpace(raw);
  std::string kept;
  for (size_t i = 0; i < in.size();) {
    base::DecodedRune d = base::DecodeRune(in, i);
    i += d.width;
    UChar32 c = static_cast<UChar32>(d.rune);
    int8_t type = u_charType(c);
    bool mark = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
    if (u_isalpha(c) || u_isdigit(c) || mark || c == ' ' || c == '-' || c == '_') base::AppendRune(kept, d.rune);
  }
  std::string t(base::Trim(base::TrimSpace(kept), "-_ "));
  if (dropRunes(t) > static_cast<size_t>(kDropNameMax)) {
    std::string cut;
    size_t n = 0;
    for (size_t i = 0; i < t.size() && n < static_cast<size_t>(kDropNameMax); n++) {
      base::DecodedRune d = base::DecodeRune(t, i);
      cut.append(t, i, d.width);
      i += d.width;
    }
    t = std::string(base::TrimSpace(cut));
  }
  return t;
}

webapp::PageRenderer* Drop::pages() const {
  static const std::shared_ptr<webapp::PageRenderer> builtin = NewDefaultPages(nullptr);
  return Templates ? Templates.get() : builtin.get();
}

std::shared_ptr<Drop> NewDrop(std::shared_ptr<db::Store> store, std::shared_ptr<const callerfs::Services> layer,
                              std::shared_ptr<share::Service> svc, std::shared_ptr<notify::Service> notify,
                              std::string_view public_url) {
  auto d = std::make_shared<Drop>();
  d->Store = std::move(store);
  d->Layer = std::move(layer);
  d->Service = std::move(svc);
  d->Notify = std::move(notify);
  d->PublicURL = std::string(base::TrimRight(public_url, "/"));
  return d;
}

void RegisterDrop(routes::HandlerSet& set, std::shared_ptr<Drop> h) {
  set.Set("Drop.Page", [h](http::ResponseWriter& w, http::Request& r) { h->Page(w, r); });
  set.Set("Drop.Upload", [h](http::ResponseWriter& w, http::Request& r) { h->Upload(w, r); });
}

void Drop::renderUploader(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                          std::string_view pin) const {
  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  DropSettings s = ParseDropSettings(link.DropSettings);
  std::string folder;
  if (auto node = Store->GetNode(r.Context(), link.NodeID)) folder = node->Name;
  std::string action = basepath::Path(r.Context(), "/d/" + link.Token);
  nlohmann::json config{{"token", link.Token},
                        {"action", action},
                        {"askName", s.ask_name},
                        {"maxFiles", s.max_files},
                        {"maxFileSizeMB", s.max_file_size_mb},
                        {"allowedExt", s.allowed_ext ? nlohmann::json(*s.allowed_ext) : nlohmann::json(nullptr)},
                        {"pin", std::string(pin)},
                        {"folder", folder},
                        {"requiresPin", !link.PinHash.empty()},
                        {"t", dropScriptStrings(p.Texts)}};
  std::string title = PublicPageText(p, "drop_title");
  std::string visible = leafname::Visible(folder);
  if (!folder.empty()) title += " - " + visible;
  nlohmann::json vars = PublicPageVars(p);
  vars["folder"] = {{"name", visible}};
  vars["form"] = {{"name_max", kDropNameMax}};
  pageInline inl;
  inl.Script = std::string(kDropScript);
  inl.Script.replace(inl.Script.find("__CONFIG__"), 10, kit::EncodeJSON(config));
  webapp::TemplateTarget t{link.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages(), t, "page.file_request", 200, title, &vars, &inl);
}

void Drop::Page(http::ResponseWriter& w, http::Request& r) const {
  if (wantsPublicShell(r, Shell)) {
    http::Request shelled = withShellPage(r, Store.get(), ACL.get(), Tenants.MultiTenant, DefaultLocale, "file_request");
    Shell(w, shelled);
    return;
  }
  const base::Context& ctx = r.Context();
  auto found = findDrop(ctx, Store.get(), ACL.get(), Tenants.MultiTenant, PathParam(r, "token"));
  if (!found.link) return RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, found.status, found.page);
  const model::Share& link = *found.link;
  bool needsPIN = !link.PinHash.empty() && !shareUnlocked(Service.get(), r, &link);
  if (CaptchaProtected &&
      (CaptchaProtected(ctx, "file_request") || (needsPIN && CaptchaProtected(ctx, "share_password")))) {
    return RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, 422, "captcha_js");
  }
  if (needsPIN) {
    return renderPINPage(w, r, pages(), Branding.get(), DefaultLocale, link.TenantID,
                         basepath::Path(r.Context(), base::CleanPath("/d/" + link.Token)), "file_request", "");
  }
  renderUploader(w, r, link, "");
}

void Drop::Upload(http::ResponseWriter& w, http::Request& r) const {
  std::string token = PathParam(r, "token");
  if (base::ToLower(r.header.Get("Content-Type")).starts_with("multipart/")) return handleDrop(w, r, token);
  const base::Context& ctx = r.Context();
  auto found = findDrop(ctx, Store.get(), ACL.get(), Tenants.MultiTenant, token);
  if (!found.link) return RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, found.status, found.page);
  model::Share link = *found.link;
  if (!link.PinHash.empty() && CaptchaProtected && CaptchaProtected(ctx, "share_password")) {
    return RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, 422, "captcha_js");
  }
  std::string pin;
  if (auto body = http::ReadBody(r, 64 << 10)) pin = base::ParseQueryLenient(*body).Get("pin");
  std::string action = basepath::Path(ctx, base::CleanPath("/d/" + link.Token));
  if (!link.PinHash.empty()) {
    if (auto ok = Service->CheckPIN(ctx, &link, pin); !ok) {
      return renderPINPage(w, r, pages(), Branding.get(), DefaultLocale, link.TenantID, action, "file_request",
                           base::Is(ok.error(), share::ErrTooManyPINs) ? "pin_locked" : "pin_wrong");
    }
  }
  setDropUnlockCookie(w, r, *Service, link.Token);
  renderUploader(w, r, link, pin);
}

namespace {

// Where a submission goes: the link's folder and storage, the files chosen
// with the names they take, and the submission's own folder.
struct dropPlace {
  model::Node node;
  model::Storage st;
  std::vector<dropFile*> chosen;
  std::vector<std::string> names;
  std::string who;  // the uploader's name as given, sanitised
  std::string subName, subPath;
  std::optional<model::User> creator;
  // The writes' caller: the link's creator held to the link's folder.
  std::unique_ptr<callerfs::Session> layer;
};

// The caller file system's faults in the file request's words: a status
// and a code.
std::pair<int, std::string_view> dropWords(const base::Error& err) {
  switch (callerfs::FaultOf(err)) {
    case callerfs::Fault::kNameTooLong: return {400, "file_name_too_long"};
    case callerfs::Fault::kBadName: return {400, "bad_name"};
    case callerfs::Fault::kTooLarge: return {413, "file_too_large"};
    case callerfs::Fault::kQuota:
      if (quota::IsFileTooLarge(err)) return {413, "file_too_large"};
      return {507, "quota_exceeded"};
    case callerfs::Fault::kDenied:
      if (base::Is(err, callerfs::ErrEncryptionRefused)) return {403, "e2e_not_allowed"};
      // What the link's creator may not do there, the link does not do.
      return {404, "not_found"};
    case callerfs::Fault::kNotFound: return {404, "folder_missing"};
    default: return {503, "storage_unavailable"};
  }
}

// One upload through a file request, in its steps. A step that stops the
// upload has answered the request and returns false (or nothing).
class dropRun {
 public:
  dropRun(const Drop& d, http::ResponseWriter& w, http::Request& r, std::string_view token)
      : d_(d), w_(w), r_(r), token_(token), rctx_(r.Context()) {}

  void Run() {
    if (!admit()) return;
    if (!readForm()) return;
    if (!pinChecked_ && !checkPIN()) return;

    auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(rctx_), kDropDeadline);
    base::Defer cancelGuard{[&] { cancel(); }};
    base::Context ctx = wctx;
    if (link_.CreatedBy && *link_.CreatedBy > 0) ctx = quota::WithOwner(ctx, *link_.CreatedBy);
    ctx = quota::WithExternalUpload(ctx, true);
    auto place = placeFiles(ctx);
    if (!place) return;
    store(ctx, *place);
  }

 private:
  void refuse(int status, std::string_view code,
              nlohmann::ordered_json fields = nlohmann::ordered_json::object()) const {
    dropRefuse(w_, r_, d_.DefaultLocale, status, code, std::move(fields));
  }
  void tooLarge() const { refuse(413, "file_too_large", {{"max_file_size_mb", s_.max_file_size_mb}}); }

  // Everything about the link is judged before the body is read.
  bool admit() {
    if (!d_.limiter.allow(clientip::Of(r_))) {
      refuse(429, "rate_limited");
      return false;
    }
    if (d_.GateUpload && d_.GateUpload(w_, r_, token_)) return false;
    auto found = findDrop(rctx_, d_.Store.get(), d_.ACL.get(), d_.Tenants.MultiTenant, token_);
    if (!found.link) {
      refuse(found.status, found.code);
      return false;
    }
    link_ = *found.link;
    s_ = ParseDropSettings(link_.DropSettings);
    maxSize_ = s_.max_file_size_mb * kMiB;
    maxBody_ = s_.max_files * (maxSize_ + kDropPartOverhead) + kDropFieldBytes;
    if (r_.content_length > maxBody_) {
      tooLarge();
      return false;
    }
    if (link_.MaxUploads && *link_.MaxUploads - link_.UploadCount <= 0) {
      refuse(410, "expired");
      return false;
    }
    spool_ = d_.SpoolDir.empty() ? fs::temp_directory_path() : fs::path(d_.SpoolDir);
    if (r_.content_length > 0) {
      auto free = diskfree::Free(spool_.string());
      if (!free || static_cast<uint64_t>(r_.content_length) > *free) {
        refuse(503, "storage_unavailable");
        return false;
      }
    }
    pinChecked_ = shareUnlocked(d_.Service.get(), r_, &link_);
    if (!pinChecked_ && d_.CaptchaProtected && d_.CaptchaProtected(rctx_, "share_password")) {
      kit::WriteError(w_, r_, 422, "captcha_required");
      return false;
    }
    auto boundary = http::MultipartBoundary(r_.header.Get("Content-Type"));
    if (!boundary) {
      refuse(400, "bad multipart");
      return false;
    }
    boundary_ = *boundary;
    return true;
  }

  // The PIN comes from the unlock cookie or a "pin" field before the first
  // file: no file is read for a link still locked.
  bool checkPIN() {
    pinChecked_ = true;
    auto it = values_.find("pin");
    auto ok = d_.Service->CheckPIN(rctx_, &link_, it == values_.end() ? std::string() : it->second);
    if (ok) return true;
    if (base::Is(ok.error(), share::ErrTooManyPINs)) {
      refuse(429, "locked");
    } else {
      refuse(401, "bad_pin");
    }
    return false;
  }

  // Reads the form's fields and spools its file parts.
  bool readForm() {
    base::LimitReader bodyCap(r_.Body(), maxBody_ + 1);
    http::MultipartReader form(bodyCap, boundary_);
    for (;;) {
      auto part = form.NextPart();
      if (!part) {
        if (bodyCap.Left() <= 0) {
          tooLarge();
        } else {
          refuse(400, "bad multipart");
        }
        return false;
      }
      if (*part == nullptr) return true;
      std::string name = (*part)->FormName(), filename = (*part)->FileName();
      if (filename.empty() && name != "file[]" && name != "file") {
        if (!readField(**part, std::move(name))) return false;
        continue;
      }
      if (!pinChecked_ && !checkPIN()) return false;
      if (name != "file[]" && name != "file") continue;
      if (!spoolFile(**part, name, filename, bodyCap)) return false;
    }
  }

  // A form field, held to the field limits.
  bool readField(http::Part& part, std::string name) {
    std::string value;
    char buf[4096];
    for (;;) {
      auto n = part.Read(buf, sizeof buf);
      if (!n) {
        refuse(400, "bad multipart");
        return false;
      }
      if (*n == 0) break;
      value.append(buf, *n);
      fieldBytes_ += static_cast<int64_t>(*n);
      if (value.size() > kDropFieldMax || fieldBytes_ > kDropFieldBytes) {
        refuse(400, "bad multipart");
        return false;
      }
    }
    values_.emplace(std::move(name), std::move(value));
    return true;
  }

  // A file part, spooled to a temporary file and held to the size limit.
  bool spoolFile(http::Part& part, const std::string& name, const std::string& filename,
                 const base::LimitReader& bodyCap) {
    if (static_cast<int64_t>(files_.size()) >= s_.max_files) {
      refuse(422, "too_many_files", {{"max_files", s_.max_files}});
      return false;
    }
    auto tmp = tempfile::Create(spool_, "tavmo-drop-", "");
    if (!tmp) {
      refuse(503, "storage_unavailable");
      return false;
    }
    dropFile f;
    f.field = name;
    f.filename = filename;
    f.path = tmp->Path;
    f.remover = std::make_unique<tempfile::Remover>(tmp->Path);
    base::LimitReader capped(part, maxSize_ + 1);
    auto copied = base::Copy(rctx_, *tmp->File, capped);
    if (auto closed = tmp->File->Close(); !copied || !closed) {
      if (bodyCap.Left() <= 0) {
        tooLarge();
      } else {
        refuse(copied ? 503 : 400, copied ? "storage_unavailable" : "bad multipart");
      }
      return false;
    }
    if (*copied > maxSize_) {
      tooLarge();
      return false;
    }
    f.size = *copied;
    files_.push_back(std::move(f));
    return true;
  }

  // The link's folder, the files chosen and their names, each checked
  // against the link's rules and its creator's, the uploads left, and the
  // submission's folder.
  std::optional<dropPlace> placeFiles(const base::Context& ctx) {
    dropPlace p;
    auto node = d_.Store->GetNode(ctx, link_.NodeID);
    if (!node || node->Type != "dir") return refused(404, "folder_missing");
    p.node = *node;
    auto st = d_.Store->GetStorage(ctx, node->StorageID);
    if (!st) return refused(500, "storage_error");
    if (st->ReadOnly) return refused(403, "read_only");
    p.st = *st;

    for (auto& f : files_) {
      if (f.field == "file[]") p.chosen.push_back(&f);
    }
    if (p.chosen.empty()) {
      for (auto& f : files_) p.chosen.push_back(&f);
    }
    if (p.chosen.empty()) return refused(400, "no_files");
    if (static_cast<int64_t>(p.chosen.size()) > s_.max_files) {
      return refused(422, "too_many_files", {{"max_files", s_.max_files}});
    }
    std::vector<std::string> nameValues, partNames;
    for (auto [it, end] = values_.equal_range("name[]"); it != end; ++it) nameValues.push_back(it->second);
    for (const auto* f : p.chosen) partNames.push_back(f->filename);
    auto names = kit::UploadNames(nameValues, partNames, nullptr);
    if (!names) {
      const auto* le = base::As<leafname::Error>(names.error());
      return refused(400, "bad_name", {{"reason", le != nullptr ? le->Reason : std::string()}});
    }
    p.names = std::move(*names);
    std::string folderPath(base::Trim(p.node.Path, "/"));
    for (size_t i = 0; i < p.chosen.size(); i++) {
      const std::string& n = p.names[i];
      if (p.chosen[i]->size > maxSize_) {
        tooLarge();
        return std::nullopt;
      }
      if (syspath::IsName(n)) return refused(403, "reserved_name");
      if (s_.allowed_ext && !extAllowed(n, *s_.allowed_ext)) {
        return refused(415, "ext_not_allowed", {{"allowed_ext", *s_.allowed_ext}});
      }
      std::string blocked =
          linkCreatorBlocksName(ctx, d_.ACL.get(), d_.Store.get(), link_, &p.st, folderPath + "/" + n);
      if (!blocked.empty()) return refused(415, "ext_not_allowed", {{"extension", blocked}});
    }
    const int64_t count = static_cast<int64_t>(p.chosen.size());
    if (link_.MaxUploads && *link_.MaxUploads - link_.UploadCount < count) {
      overCap(*link_.MaxUploads - link_.UploadCount);
      return std::nullopt;
    }
    std::string rawName;
    if (auto it = values_.find("uploader_name"); it != values_.end()) rawName = it->second;
    if (dropRunes(base::TrimSpace(rawName)) > static_cast<size_t>(kDropNameMax)) {
      return refused(400, "name_too_long", {{"name_max", kDropNameMax}});
    }
    p.who = sanitizeSubName(rawName);
    p.subName = dropStamp(base::Now()) + "_" + (p.who.empty() ? std::string("anon") : p.who);
    auto joined = [&](std::string_view name) {
      return folderPath.empty() ? std::string(name) : folderPath + "/" + std::string(name);
    };
    p.subPath = joined(p.subName);
    if (auto taken = d_.Store->GetNodeByPath(ctx, p.st.ID, pathkey::Hash(p.st.ID, "/" + p.subPath));
        taken && !taken->DeletedAt) {
      auto suffix = crypto::RandomBytes(3);
      if (!suffix) return refused(503, "storage_unavailable");
      p.subName += "-" + base::HexEncode(*suffix);
      p.subPath = joined(p.subName);
    }
    if (link_.CreatedBy && *link_.CreatedBy > 0) {
      if (auto u = d_.Store->GetUser(ctx, *link_.CreatedBy)) p.creator = *u;
    }
    if (!admitWrites(ctx, p)) return std::nullopt;
    return std::optional<dropPlace>(std::move(p));
  }

  std::nullopt_t refused(int status, std::string_view code,
                         nlohmann::ordered_json fields = nlohmann::ordered_json::object()) const {
    refuse(status, code, std::move(fields));
    return std::nullopt;
  }

  // The uploads the link has left are fewer than the files.
  void overCap(int64_t remaining) const {
    if (remaining > 0) return refuse(422, "exceeds_remaining", {{"remaining", remaining}});
    refuse(410, "expired");
  }

  // The submission's writes go through the caller's file system as the
  // link's creator, held to the link's folder: each file is judged there
  // (the creator's rights, its name, the encryption policy) before any is
  // written, so a refused file sends none of them.
  bool admitWrites(const base::Context& ctx, dropPlace& p) const {
    if (!d_.Layer || !p.creator) {
      refuse(404, "not_found");
      return false;
    }
    auto who = std::make_shared<principal::Principal>(*p.creator, d_.Layer->ACL, base::Duration::zero());
    if (d_.Tenants.MultiTenant) who->Scope = auth::ScopeForUser(ctx, *d_.Store, &*p.creator);
    who->Confine = confine::Root{p.st.Name, std::string(base::Trim(p.node.Path, "/")), false};
    callerfs::SessionOptions o;
    o.Origin = "drop";
    o.Storage = p.st.Name;
    o.Parent = ctx;
    // A store that has begun ends though the sender went away.
    o.FinishStores = true;
    // An approval is its creator's to spend, never an uploader's.
    o.SpendApprovals = false;
    p.layer = std::make_unique<callerfs::Session>(d_.Layer, std::move(who), std::move(o));
    for (const auto& n : p.names) {
      auto ok = p.layer->files().Writable(p.subPath + "/" + n, true);
      if (ok) continue;
      auto [status, code] = dropWords(ok.error());
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      if (const auto* why = base::As<e2epolicy::RefusedError>(ok.error()); why && code == "e2e_not_allowed") {
        fields["reason"] = why->Reason;
      }
      refuse(status, code, std::move(fields));
      return false;
    }
    return true;
  }

  // Reserves the uploads, writes the files and the note into the
  // submission's folder, tells the owner and answers.
  void store(const base::Context& ctx, dropPlace& p) {
    const int64_t count = static_cast<int64_t>(p.chosen.size());
    auto reserved = d_.Service->ReserveUpload(ctx, link_.ID, count);
    if (!reserved) return refuse(500, "storage_error");
    if (!*reserved) {
      int64_t remaining = 0;
      if (auto again = d_.Store->GetShareByID(ctx, link_.ID); again && again->MaxUploads) {
        remaining = std::max<int64_t>(0, *again->MaxUploads - again->UploadCount);
      }
      return overCap(remaining);
    }
    int64_t stored = 0;
    struct releaseUnused {
      const share::Service& svc;
      const base::Context& ctx;
      int64_t id, count;
      int64_t& stored;
      ~releaseUnused() {
        if (count - stored > 0) (void)svc.ReleaseUpload(base::WithoutCancel(ctx), id, count - stored);
      }
    } release{*d_.Service, ctx, link_.ID, count, stored};

    callerfs::Files& files = p.layer->files();
    if (auto made = files.Mkdir(p.subPath, true); !made) return failWrite(p, "mkdir", made.error(), 0);
    std::optional<base::Error> lastErr;
    for (size_t i = 0; i < p.chosen.size(); i++) {
      auto in = base::File::Open(p.chosen[i]->path);
      if (!in) {
        lastErr = in.error();
        continue;
      }
      auto put = files.Put(p.subPath + "/" + p.names[i], **in, p.chosen[i]->size, {});
      (void)(*in)->Close();
      if (!put) {
        lastErr = put.error();
        continue;
      }
      stored++;
    }
    if (stored == 0) return failWrite(p, "ingest", lastErr, count);

    std::string lang = srvtext::Pick({p.creator ? p.creator->Locale : std::string(), d_.DefaultLocale});
    if (auto it = values_.find("note"); it != values_.end()) {
      std::string note(base::TrimSpace(it->second));
      if (!note.empty()) {
        std::string text;
        if (!p.who.empty()) text = srvtext::Text(lang, "server.drop.note_from", {{"name", p.who}}) + "\n\n";
        text += note + "\n";
        base::StringReader body(text);
        if (auto put = files.Put(p.subPath + "/NOT.txt", body, static_cast<int64_t>(text.size()), {}); !put) {
          base::DefaultLogger().Warn("drop: the note could not be written", {{"dest", p.subPath}, {"err", put.error()}});
        }
      }
    }
    notifyOwner(p, lang, stored);
    nlohmann::ordered_json ok{{"ok", true}, {"count", stored}, {"folder", p.subName}};
    kit::WriteJSON(w_, 200, ok);
  }

  // A write that failed: refused for its name, or logged as an error.
  void failWrite(const dropPlace& p, std::string_view stage, const std::optional<base::Error>& err, int64_t n) const {
    auto [status, code] = err ? dropWords(*err) : std::pair<int, std::string_view>{503, "storage_unavailable"};
    bool name = code == "file_name_too_long" || code == "bad_name";
    base::Logger log = base::DefaultLogger().With({{"stage", std::string(stage)},
                                                   {"dest", p.subPath},
                                                   {"code", std::string(code)},
                                                   {"err", err ? err->message() : std::string("no error")},
                                                   {"storage", p.st.Name},
                                                   {"driver", p.st.Driver}});
    if (n > 0) log = log.With({{"files", n}});
    if (name) {
      log.Info("drop: upload refused for its name");
    } else {
      log.Error("drop: upload could not be written");
    }
    refuse(status, code);
  }

  // Tells the link's owner, in the background, what arrived.
  void notifyOwner(const dropPlace& p, const std::string& lang, int64_t stored) const {
    if (!d_.Notify) return;
    notify::Event e;
    e.Event = "drop.received";
    e.Severity = "info";
    std::string someone = p.who.empty() ? srvtext::Text(lang, "server.notify.word.someone") : p.who;
    e.Title = srvtext::Text(lang, "server.mail.drop_received.subject");
    e.Body = srvtext::Plural(lang, "server.mail.drop_received.body", stored,
                             {{"who", someone}, {"folder", leafname::Visible(p.node.Name)}, {"submission", p.subName}});
    e.Meta = {{"folder", p.node.Name}, {"count", stored}, {"submission", p.subName}, {"uploader", p.who}};
    e.At = base::Now();
    e.Node = notify::NodeRef{p.st.ID, p.node.Path, p.node.Name, 0};
    e.Share = {{"token", link_.Token}, {"path", p.node.Path}};
    model::NotificationTarget target;
    target.Kind = "dir";
    target.Path = notify::CleanTargetPath(p.node.Path);
    e.Target = target;
    if (p.creator) {
      e.UserID = p.creator->ID;
      std::string base = d_.Tenants.FromRequest(r_);
      e.Mail = {{"lang", lang}, {"link", base.empty() ? std::string() : base + "/admin/"}};
    }
    kit::EmitFileEvent(rctx_, std::move(e));
  }

  const Drop& d_;
  http::ResponseWriter& w_;
  http::Request& r_;
  std::string_view token_;
  const base::Context& rctx_;
  model::Share link_;
  DropSettings s_;
  int64_t maxSize_ = 0, maxBody_ = 0;
  fs::path spool_;
  bool pinChecked_ = false;
  std::string boundary_;
  std::multimap<std::string, std::string> values_;
  std::vector<dropFile> files_;
  int64_t fieldBytes_ = 0;
};

}  // namespace

void Drop::handleDrop(http::ResponseWriter& w, http::Request& r, std::string_view token) const {
  dropRun(*this, w, r, token).Run();
}

}  // namespace tavmo::handlers::shares
