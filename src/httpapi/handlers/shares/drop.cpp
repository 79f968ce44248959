#include "httpapi/handlers/shares/drop.h"

#include <unicode/uchar.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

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
#include "kit/diskfree/diskfree.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/random.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "lib/http/multipart.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/services.h"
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

std::shared_ptr<Drop> NewDrop(std::shared_ptr<db::Store> store, std::shared_ptr<fm::Manager> files,
                              std::shared_ptr<share::Service> svc, std::shared_ptr<notify::Service> notify,
                              std::string_view public_url) {
  auto d = std::make_shared<Drop>();
  d->Store = std::move(store);
  d->Files = std::move(files);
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

void Drop::handleDrop(http::ResponseWriter& w, http::Request& r, std::string_view token) const {
  auto refuse = [&](int status, std::string_view code, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
    dropRefuse(w, r, DefaultLocale, status, code, std::move(fields));
  };
  if (!limiter.allow(clientip::Of(r))) return refuse(429, "rate_limited");
  if (GateUpload && GateUpload(w, r, token)) return;

  // Everything about the link is judged before the body is read.
  const base::Context& rctx = r.Context();
  auto found = findDrop(rctx, Store.get(), ACL.get(), Tenants.MultiTenant, token);
  if (!found.link) return refuse(found.status, found.code);
  model::Share link = *found.link;
  DropSettings s = ParseDropSettings(link.DropSettings);
  const int64_t maxSize = s.max_file_size_mb * kMiB;
  const int64_t maxBody = s.max_files * (maxSize + kDropPartOverhead) + kDropFieldBytes;
  if (r.content_length > maxBody) return refuse(413, "file_too_large", {{"max_file_size_mb", s.max_file_size_mb}});
  if (link.MaxUploads && *link.MaxUploads - link.UploadCount <= 0) return refuse(410, "expired");
  fs::path spool = SpoolDir.empty() ? fs::temp_directory_path() : fs::path(SpoolDir);
  if (r.content_length > 0) {
    auto free = diskfree::Free(spool.string());
    if (!free || static_cast<uint64_t>(r.content_length) > *free) return refuse(503, "storage_unavailable");
  }
  bool unlocked = shareUnlocked(Service.get(), r, &link);
  if (!unlocked && CaptchaProtected && CaptchaProtected(rctx, "share_password")) {
    return kit::WriteError(w, r, 422, "captcha_required");
  }
  auto boundary = http::MultipartBoundary(r.header.Get("Content-Type"));
  if (!boundary) return refuse(400, "bad multipart");

  // The PIN comes from the unlock cookie or a "pin" field before the first
  // file: no file is read for a link still locked.
  std::multimap<std::string, std::string> values;
  std::vector<dropFile> files;
  bool pinChecked = unlocked;
  auto checkPIN = [&]() -> bool {
    pinChecked = true;
    auto it = values.find("pin");
    auto ok = Service->CheckPIN(rctx, &link, it == values.end() ? std::string() : it->second);
    if (ok) return true;
    if (base::Is(ok.error(), share::ErrTooManyPINs)) refuse(429, "locked");
    else refuse(401, "bad_pin");
    return false;
  };
  base::LimitReader bodyCap(r.Body(), maxBody + 1);
  http::MultipartReader form(bodyCap, *boundary);
  int64_t fieldBytes = 0;
  for (;;) {
    auto part = form.NextPart();
    if (!part) {
      if (bodyCap.Left() <= 0) return refuse(413, "file_too_large", {{"max_file_size_mb", s.max_file_size_mb}});
      return refuse(400, "bad multipart");
    }
    if (*part == nullptr) break;
    std::string name = (*part)->FormName(), filename = (*part)->FileName();
    if (filename.empty() && name != "file[]" && name != "file") {
      std::string value;
      char buf[4096];
      for (;;) {
        auto n = (*part)->Read(buf, sizeof buf);
        if (!n) return refuse(400, "bad multipart");
        if (*n == 0) break;
        value.append(buf, *n);
        fieldBytes += static_cast<int64_t>(*n);
        if (value.size() > kDropFieldMax || fieldBytes > kDropFieldBytes) return refuse(400, "bad multipart");
      }
      values.emplace(std::move(name), std::move(value));
      continue;
    }
    if (!pinChecked && !checkPIN()) return;
    if (name != "file[]" && name != "file") continue;
    if (static_cast<int64_t>(files.size()) >= s.max_files) return refuse(422, "too_many_files", {{"max_files", s.max_files}});
    auto tmp = tempfile::Create(spool, "tavmo-drop-", "");
    if (!tmp) return refuse(503, "storage_unavailable");
    dropFile f;
    f.field = name;
    f.filename = filename;
    f.path = tmp->Path;
    f.remover = std::make_unique<tempfile::Remover>(tmp->Path);
    base::LimitReader capped(**part, maxSize + 1);
    auto copied = base::Copy(rctx, *tmp->File, capped);
    if (auto closed = tmp->File->Close(); !copied || !closed) {
      if (bodyCap.Left() <= 0) return refuse(413, "file_too_large", {{"max_file_size_mb", s.max_file_size_mb}});
      return refuse(copied ? 503 : 400, copied ? "storage_unavailable" : "bad multipart");
    }
    if (*copied > maxSize) return refuse(413, "file_too_large", {{"max_file_size_mb", s.max_file_size_mb}});
    f.size = *copied;
    files.push_back(std::move(f));
  }
  if (!pinChecked && !checkPIN()) return;

  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(rctx), kDropDeadline);
  base::Defer cancelGuard{[&] { cancel(); }};
  base::Context ctx = wctx;
  if (link.CreatedBy && *link.CreatedBy > 0) ctx = quota::WithOwner(ctx, *link.CreatedBy);
  ctx = quota::WithExternalUpload(ctx, true);

  auto node = Store->GetNode(ctx, link.NodeID);
  if (!node || node->Type != "dir") return refuse(404, "folder_missing");
  auto st = Store->GetStorage(ctx, node->StorageID);
  if (!st) return refuse(500, "storage_error");
  if (st->ReadOnly) return refuse(403, "read_only");

  std::vector<dropFile*> chosen;
  for (auto& f : files) {
    if (f.field == "file[]") chosen.push_back(&f);
  }
  if (chosen.empty()) {
    for (auto& f : files) chosen.push_back(&f);
  }
  if (chosen.empty()) return refuse(400, "no_files");
  if (static_cast<int64_t>(chosen.size()) > s.max_files) return refuse(422, "too_many_files", {{"max_files", s.max_files}});
  std::vector<std::string> nameValues, partNames;
  for (auto [it, end] = values.equal_range("name[]"); it != end; ++it) nameValues.push_back(it->second);
  for (const auto* f : chosen) partNames.push_back(f->filename);
  auto names = kit::UploadNames(nameValues, partNames, nullptr);
  if (!names) {
    const auto* le = base::As<leafname::Error>(names.error());
    return refuse(400, "bad_name", {{"reason", le != nullptr ? le->Reason : std::string()}});
  }
  std::string folderPath(base::Trim(node->Path, "/"));
  for (size_t i = 0; i < chosen.size(); i++) {
    const std::string& n = (*names)[i];
    if (chosen[i]->size > maxSize) return refuse(413, "file_too_large", {{"max_file_size_mb", s.max_file_size_mb}});
    if (s.allowed_ext && !extAllowed(n, *s.allowed_ext)) return refuse(415, "ext_not_allowed", {{"allowed_ext", *s.allowed_ext}});
    std::string blocked = linkCreatorBlocksName(ctx, ACL.get(), Store.get(), link, &*st, folderPath + "/" + n);
    if (!blocked.empty()) return refuse(415, "ext_not_allowed", {{"extension", blocked}});
  }
  const int64_t count = static_cast<int64_t>(chosen.size());
  auto overCap = [&](int64_t remaining) {
    if (remaining > 0) return refuse(422, "exceeds_remaining", {{"remaining", remaining}});
    refuse(410, "expired");
  };
  if (link.MaxUploads && *link.MaxUploads - link.UploadCount < count) return overCap(*link.MaxUploads - link.UploadCount);
  std::string rawName;
  if (auto it = values.find("uploader_name"); it != values.end()) rawName = it->second;
  if (dropRunes(base::TrimSpace(rawName)) > static_cast<size_t>(kDropNameMax)) {
    return refuse(400, "name_too_long", {{"name_max", kDropNameMax}});
  }
  std::string who = sanitizeSubName(rawName);
  std::string subName = dropStamp(base::Now()) + "_" + (who.empty() ? std::string("anon") : who);
  auto joined = [&](std::string_view name) { return folderPath.empty() ? std::string(name) : folderPath + "/" + std::string(name); };
  std::string subPath = joined(subName);
  if (auto taken = Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, "/" + subPath)); taken && !taken->DeletedAt) {
    auto suffix = crypto::RandomBytes(3);
    if (!suffix) return refuse(503, "storage_unavailable");
    subName += "-" + base::HexEncode(*suffix);
    subPath = joined(subName);
  }
  std::optional<model::User> creator;
  if (link.CreatedBy && *link.CreatedBy > 0) {
    if (auto u = Store->GetUser(ctx, *link.CreatedBy)) creator = *u;
  }
  if (E2E) {
    for (const auto& n : *names) {
      std::string low = base::ToLower(n);
      if (low != ".tavmo-e2e.json" && !low.ends_with(".tve")) continue;
      auto ok = E2E->CheckCreate(ctx, creator ? &*creator : nullptr, &*st, subPath + "/" + n);
      if (ok) continue;
      if (const auto* pe = base::As<e2epolicy::RefusedError>(ok.error())) {
        return refuse(403, "e2e_not_allowed", {{"reason", pe->Reason}});
      }
      return refuse(503, "storage_unavailable");
    }
  }

  auto reserved = Service->ReserveUpload(ctx, link.ID, count);
  if (!reserved) return refuse(500, "storage_error");
  if (!*reserved) {
    int64_t remaining = 0;
    if (auto again = Store->GetShareByID(ctx, link.ID); again && again->MaxUploads) {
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
  } release{*Service, ctx, link.ID, count, stored};

  auto failWrite = [&](std::string_view stage, const std::optional<base::Error>& err, int64_t n) {
    std::string code = "storage_unavailable";
    int status = 503;
    if (err && storage::IsNameTooLong(&*err)) {
      code = "file_name_too_long", status = 400;
    } else if (err && leafname::IsNotAllowed(*err)) {
      code = "bad_name", status = 400;
    } else if (err && syspath::IsReserved(*err)) {
      code = "reserved_name", status = 403;
    } else if (err && quota::IsFileTooLarge(*err)) {
      code = "file_too_large", status = 413;
    } else if (err && base::Is(*err, quota::kErrExceeded)) {
      code = "quota_exceeded", status = 507;
    }
    bool name = code == "file_name_too_long" || code == "bad_name";
    base::Logger log = base::DefaultLogger().With({{"stage", std::string(stage)},
                                                   {"dest", subPath},
                                                   {"code", code},
                                                   {"err", err ? err->message() : std::string("no error")},
                                                   {"storage", st->Name},
                                                   {"driver", st->Driver}});
    if (n > 0) log = log.With({{"files", n}});
    if (name) log.Info("drop: upload refused for its name");
    else log.Error("drop: upload could not be written");
    refuse(status, code);
  };
  if (!Files) return failWrite("mkdir", base::Error("no file manager"), 0);
  if (auto made = Files->EnsureDir(ctx, *st, subPath); !made) return failWrite("mkdir", made.error(), 0);
  std::optional<base::Error> lastErr;
  for (size_t i = 0; i < chosen.size(); i++) {
    auto in = base::File::Open(chosen[i]->path);
    if (!in) {
      lastErr = in.error();
      continue;
    }
    auto row = Files->IngestFile(ctx, *st, subPath, (*names)[i], **in, chosen[i]->size);
    (void)(*in)->Close();
    if (!row) {
      lastErr = row.error();
      continue;
    }
    fm::EnqueueAntivirusScan(ctx, &*row);
    stored++;
  }
  if (stored == 0) return failWrite("ingest", lastErr, count);

  std::string lang = srvtext::Pick({creator ? creator->Locale : std::string(), DefaultLocale});
  if (auto it = values.find("note"); it != values.end()) {
    std::string note(base::TrimSpace(it->second));
    if (!note.empty()) {
      std::string text;
      if (!who.empty()) text = srvtext::Text(lang, "server.drop.note_from", {{"name", who}}) + "\n\n";
      text += note + "\n";
      base::StringReader body(text);
      (void)Files->IngestFile(ctx, *st, subPath, "NOT.txt", body, static_cast<int64_t>(text.size()));
    }
  }

  if (Notify) {
    notify::Event e;
    e.Event = "drop.received";
    e.Severity = "info";
    std::string someone = who.empty() ? srvtext::Text(lang, "server.notify.word.someone") : who;
    e.Title = srvtext::Text(lang, "server.mail.drop_received.subject");
    e.Body = srvtext::Plural(lang, "server.mail.drop_received.body", stored,
                             {{"who", someone}, {"folder", leafname::Visible(node->Name)}, {"submission", subName}});
    e.Meta = {{"folder", node->Name}, {"count", stored}, {"submission", subName}, {"uploader", who}};
    e.At = base::Now();
    e.Node = notify::NodeRef{st->ID, node->Path, node->Name, 0};
    e.Share = {{"token", link.Token}, {"path", node->Path}};
    model::NotificationTarget target;
    target.Kind = "dir";
    target.Path = notify::CleanTargetPath(node->Path);
    e.Target = target;
    if (creator) {
      e.UserID = creator->ID;
      std::string base = Tenants.FromRequest(r);
      e.Mail = {{"lang", lang}, {"link", base.empty() ? std::string() : base + "/admin/"}};
    }
    std::thread([n = Notify, e = std::move(e)] {
      auto sent = n->Send(base::Background(), e);
      if (!sent) base::DefaultLogger().Warn("drop: owner notification failed", {{"err", sent.error()}});
    }).detach();
  }
  nlohmann::ordered_json ok{{"ok", true}, {"count", stored}, {"folder", subName}};
  kit::WriteJSON(w, 200, ok);
}

}  // namespace tavmo::handlers::shares
