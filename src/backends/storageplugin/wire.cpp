#include "backends/storageplugin/wire.h"

#include <limits>

#include "base/strings.h"
#include "base/time.h"
#include "lib/json/json.h"

namespace tavmo::storageplugin::wire {

namespace {

using nlohmann::json;

base::Error wrongType(const char* key, const char* want) {
  return base::Errorf("json: field {}: want {}", base::Quote(key), want);
}

// The member key of object j, or nullptr when it is absent or null.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status takeText(const json& j, const char* key, std::string& out) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return base::Fail(wrongType(key, "a string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status takeFlag(const json& j, const char* key, bool& out) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return base::Fail(wrongType(key, "true or false"));
  out = v->get<bool>();
  return base::Ok();
}

template <class I>
base::Status takeInt(const json& j, const char* key, I& out) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return base::Fail(wrongType(key, "a smaller number"));
    out = static_cast<I>(u);
    return base::Ok();
  }
  if (!v->is_number_integer()) return base::Fail(wrongType(key, "a whole number"));
  int64_t s = v->get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) || s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
    return base::Fail(wrongType(key, "a smaller number"));
  }
  out = static_cast<I>(s);
  return base::Ok();
}

base::Status takeTime(const json& j, const char* key, base::Time& out) {
  std::string text;
  TRY(takeText(j, key, text));
  if (text.empty()) return base::Ok();
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(base::Wrapf(t.error(), "json: field {}", base::Quote(key)));
  out = *t;
  return base::Ok();
}

base::Status takeTexts(const json& j, const char* key, std::map<std::string, std::string>& out) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return base::Fail(wrongType(key, "an object of strings"));
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return base::Fail(wrongType(key, "an object of strings"));
    out[k] = val.get<std::string>();
  }
  return base::Ok();
}

base::Status takeList(const json& j, const char* key, std::vector<std::string>& out) {
  const json* v = member(j, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return base::Fail(wrongType(key, "a list of strings"));
  for (const auto& s : *v) {
    if (!s.is_string()) return base::Fail(wrongType(key, "a list of strings"));
    out.push_back(s.get<std::string>());
  }
  return base::Ok();
}

base::Status object(const json& j) {
  if (!j.is_object()) return base::Fail(base::Error("json: want an object"));
  return base::Ok();
}

}  // namespace

base::Result<std::string> Text(const json& j, const char* key) {
  TRY(object(j));
  std::string out;
  TRY(takeText(j, key, out));
  return out;
}

base::Result<Capabilities> Caps(const json& j) {
  TRY(object(j));
  Capabilities c;
  TRY(takeFlag(j, "range", c.Range));
  TRY(takeFlag(j, "write", c.Write));
  TRY(takeFlag(j, "delete", c.Delete));
  TRY(takeFlag(j, "move", c.Move));
  TRY(takeFlag(j, "copy", c.Copy));
  TRY(takeFlag(j, "mkdir", c.Mkdir));
  TRY(takeFlag(j, "set_mtime", c.SetMtime));
  TRY(takeFlag(j, "watch", c.Watch));
  TRY(takeFlag(j, "presign", c.Presign));
  TRY(takeFlag(j, "multipart", c.Multipart));
  return c;
}

json Caps(const Capabilities& c) {
  return json{{"range", c.Range},   {"write", c.Write},         {"delete", c.Delete}, {"move", c.Move},
              {"copy", c.Copy},     {"mkdir", c.Mkdir},         {"set_mtime", c.SetMtime},
              {"watch", c.Watch},   {"presign", c.Presign},     {"multipart", c.Multipart}};
}

base::Result<storage::Field> Field(const json& j) {
  TRY(object(j));
  storage::Field f;
  TRY(takeText(j, "key", f.Key));
  TRY(takeText(j, "type", f.Type));
  TRY(takeText(j, "label", f.Label));
  TRY(takeText(j, "help", f.Help));
  TRY(takeText(j, "i18n_key", f.I18nKey));
  TRY(takeText(j, "help_i18n_key", f.HelpI18nKey));
  TRY(takeFlag(j, "required", f.Required));
  TRY(takeFlag(j, "secret", f.Secret));
  if (const json* d = member(j, "default")) f.Default = *d;
  TRY(takeText(j, "placeholder", f.Placeholder));
  if (const json* opts = member(j, "options")) {
    if (!opts->is_array()) return base::Fail(wrongType("options", "a list"));
    for (const auto& o : *opts) {
      TRY(object(o));
      storage::SelectOption so;
      TRY(takeText(o, "value", so.Value));
      TRY(takeText(o, "label", so.Label));
      TRY(takeText(o, "i18n_key", so.I18nKey));
      f.Options.push_back(std::move(so));
    }
  }
  if (member(j, "min") != nullptr) {
    int64_t v = 0;
    TRY(takeInt(j, "min", v));
    f.Min = v;
  }
  if (member(j, "max") != nullptr) {
    int64_t v = 0;
    TRY(takeInt(j, "max", v));
    f.Max = v;
  }
  TRY(takeFlag(j, "monospace", f.Monospace));
  TRY(takeFlag(j, "multiline", f.Multiline));
  TRY(takeFlag(j, "advanced", f.Advanced));
  TRY(takeFlag(j, "root", f.Root));
  TRY(takeList(j, "aliases", f.Aliases));
  TRY(takeText(j, "requires", f.Requires));
  if (const json* so = member(j, "security_off")) {
    TRY(object(*so));
    storage::SecurityOff s;
    TRY(takeText(*so, "risk", s.Risk));
    TRY(takeText(*so, "risk_i18n_key", s.RiskI18nKey));
    TRY(takeFlag(*so, "when_off", s.WhenOff));
    f.SecurityOff = std::move(s);
  }
  return f;
}

base::Result<DescribeResponse> Describe(const json& j) {
  TRY(object(j));
  DescribeResponse d;
  TRY(takeInt(j, "protocol", d.Protocol));
  TRY(takeText(j, "name", d.Name));
  TRY(takeText(j, "version", d.Version));
  TRY(takeText(j, "label", d.Label));
  if (const json* fields = member(j, "fields")) {
    if (!fields->is_array()) return base::Fail(wrongType("fields", "a list"));
    for (const auto& f : *fields) {
      auto field = Field(f);
      if (!field) return base::Fail(base::Wrap(field.error(), "json: fields"));
      d.Fields.push_back(std::move(*field));
    }
  }
  if (const json* caps = member(j, "capabilities")) {
    auto c = Caps(*caps);
    if (!c) return base::Fail(base::Wrap(c.error(), "json: capabilities"));
    d.Capabilities = *c;
  }
  return d;
}

base::Result<Object> Entry(const json& j) {
  TRY(object(j));
  Object o;
  TRY(takeText(j, "path", o.Path));
  TRY(takeText(j, "name", o.Name));
  TRY(takeInt(j, "size", o.Size));
  TRY(takeText(j, "kind", o.Kind));
  TRY(takeText(j, "mime", o.Mime));
  TRY(takeText(j, "etag", o.Etag));
  TRY(takeTime(j, "mtime", o.Mtime));
  TRY(takeTexts(j, "metadata", o.Metadata));
  return o;
}

base::Result<std::vector<Object>> Entries(const json& j) {
  TRY(object(j));
  std::vector<Object> out;
  const json* list = member(j, "objects");
  if (list == nullptr) return out;
  if (!list->is_array()) return base::Fail(wrongType("objects", "a list"));
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(TRY(Entry(e)));
  return out;
}

base::Result<Event> WatchEvent(const json& j) {
  TRY(object(j));
  Event ev;
  TRY(takeText(j, "op", ev.Op));
  TRY(takeText(j, "path", ev.Path));
  TRY(takeText(j, "from", ev.From));
  return ev;
}

base::Result<PresignResponse> Presign(const json& j) {
  TRY(object(j));
  PresignResponse p;
  TRY(takeText(j, "url", p.URL));
  TRY(takeText(j, "method", p.Method));
  TRY(takeTexts(j, "headers", p.Headers));
  TRY(takeTime(j, "expires_at", p.ExpiresAt));
  return p;
}

base::Result<MultipartInitResponse> MultipartInit(const json& j) {
  TRY(object(j));
  MultipartInitResponse m;
  TRY(takeText(j, "upload_id", m.UploadID));
  TRY(takeList(j, "part_urls", m.PartURLs));
  return m;
}

bool ErrorBody(std::string_view text, std::string& code, std::string& message) {
  auto j = tavmo::json::Parse(text);
  if (!j || !j->is_object()) return false;
  std::string c, m;
  if (!takeText(*j, "error", c) || c.empty()) return false;
  if (!takeText(*j, "message", m)) return false;
  code = std::move(c);
  message = std::move(m);
  return true;
}

}  // namespace tavmo::storageplugin::wire
