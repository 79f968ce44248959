#include "content/notify/compose.h"

#include <charconv>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "base/strings.h"
#include "catalogue/model/json.h"
#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"
#include "kit/rtl/rtl.h"

namespace tavmo::notify {

namespace {

constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001
constexpr std::string_view kIsolateOpen = "\xE2\x81\xA8";   // U+2068
constexpr std::string_view kIsolateClose = "\xE2\x81\xA9";  // U+2069
constexpr std::string_view kDigestEvent = "notification.digest";

struct Patterns {
  RE2 encrypted{R"(^(?:[A-Za-z0-9_-]{23,}|[A-Za-z0-9_-]{43}\.tvl)(?:\.[A-Za-z0-9_-]{22})?$)"};
  RE2 placeholder{R"(\{(\w+)\})"};
  RE2 trailingSep{R"(\s*(\x{2014}|\x{2192}|:)\s*$)"};
  RE2 leadingSep{R"(^\s*(\x{2014}|\x{2192}|:)\s*)"};
  RE2 trailingHyphen{R"(\s+-\s*$)"};
  RE2 leadingHyphen{R"(^\s*-\s+)"};
  RE2 spaces{R"(\s{2,})"};
};

// Compiled once, at start.
const Patterns& Pat() {
  static const Patterns* p = new Patterns();
  return *p;
}
[[maybe_unused]] const Patterns& kCompiledAtStart = Pat();

const std::map<std::string, std::string, std::less<>>& English() {
  static const auto* en = srvtext::BuiltinPack("en");
  static const std::map<std::string, std::string, std::less<>> none;
  return en ? *en : none;
}

bool HasKey(std::string_view key) { return English().contains(key); }

// Meta readers.
std::string StrOf(const nlohmann::json& meta, std::string_view key) {
  if (!meta.is_object()) return {};
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string First(std::initializer_list<std::string> list) {
  for (const auto& s : list)
    if (!s.empty()) return s;
  return {};
}

std::string NumText(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
    if (r.ec != std::errc()) return {};
    return std::string(buf, r.ptr);
  }
  return {};
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string NumOf(const nlohmann::json& meta, std::string_view key) {
  if (!meta.is_object()) return {};
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : NumText(*it);
}

int64_t IntOf(const nlohmann::json& v) { return ParseInt(NumText(v)).value_or(0); }

std::string OneLine(std::string_view text) { return base::Join(base::Fields(text), " "); }

std::string BaseName(std::string_view p) {
  std::string_view t = base::TrimRight(p, "/\\");
  auto at = t.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? t : t.substr(at + 1));
}

// The notice text a meta carries for lang under prefix.
std::string NoticeText(const nlohmann::json& meta, std::string_view prefix, const std::string& lang) {
  std::string p(prefix);
  auto pick = [&](const std::string& code) { return std::string(base::TrimSpace(StrOf(meta, p + code))); };
  if (std::string t = pick(lang); !t.empty()) return t;
  if (auto dash = lang.find('-'); dash != std::string::npos && dash > 0) {
    if (std::string t = pick(lang.substr(0, dash)); !t.empty()) return t;
  }
  return pick("en");
}

std::string Mark(size_t index) { return std::string(kMarkOpen) + std::to_string(index) + std::string(kMarkClose); }

std::optional<int64_t> MarkIndex(std::string_view text) {
  if (!text.starts_with(kMarkOpen) || !text.ends_with(kMarkClose) || text.size() < kMarkOpen.size() + kMarkClose.size())
    return std::nullopt;
  return ParseInt(text.substr(kMarkOpen.size(), text.size() - kMarkOpen.size() - kMarkClose.size()));
}

bool EncryptedSegs(const std::vector<std::string>& segs) {
  for (const auto& s : segs)
    if (RE2::FullMatch(s, Pat().encrypted)) return true;
  return false;
}

// What a composition starts from.
struct Input {
  std::string event, title, body;
  nlohmann::json meta = nlohmann::json::object();
  std::string storage, path;  // of the target
};

struct Vars {
  srvtext::Vars values;
  std::optional<int64_t> count;
};

struct Keys {
  std::string title, body;
  bool titleCounted = false, bodyCounted = false;
};

class Composer;

// Hides the encrypted names below one end-to-end root.
class Hider {
 public:
  Hider(Composer& c, std::string root);
  std::string path(const std::string& p);
  void item(std::string& p, std::string& name);

 private:
  std::vector<std::string> below(std::string_view p) const;
  Composer& c_;
  std::string root_, storage_, rootRel_;
};

class Composer {
 public:
  explicit Composer(std::string_view lang) {
    lang_ = srvtext::Pick({std::string(lang)});
    rtl_ = rtl::IsRTL(lang_);
  }

  const std::string& lang() const { return lang_; }

  std::string word(std::string_view w) const { return srvtext::Text(lang_, "server.notify.word." + std::string(w)); }

  std::string iso(std::string x) const {
    if (!rtl_ || x.empty()) return x;
    return std::string(kIsolateOpen) + x + std::string(kIsolateClose);
  }

  std::string slot(const std::string& wire, const std::string& root, const std::string& part, const std::string& locked) {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i].Wire == wire && names_[i].Root == root && names_[i].Part == part) return Mark(i);
    names_.push_back({wire, root, part, locked});
    return Mark(names_.size() - 1);
  }

  std::string baseOf(const std::string& p) {
    std::string b = BaseName(p);
    if (auto i = MarkIndex(b); i && *i >= 0 && size_t(*i) < names_.size() && names_[*i].Part == "path") {
      auto e = names_[*i];
      return slot(e.Wire, e.Root, "name", word("locked"));
    }
    return b;
  }

  std::string templateOf(const std::string& key, bool counted, std::optional<int64_t> count) const {
    if (key.empty()) return {};
    return srvtext::Unfilled(lang_, key, counted ? count : std::nullopt);
  }

  std::string fill(std::string_view text, const srvtext::Vars& vars) const {
    const Patterns& p = Pat();
    std::string out;
    std::string_view rest = text;
    re2::StringPiece m[2];
    while (!rest.empty() && p.placeholder.Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(),
                                                 RE2::UNANCHORED, m, 2)) {
      out.append(rest.substr(0, m[0].data() - rest.data()));
      auto it = vars.find(std::string(m[1].data(), m[1].size()));
      out += iso(leafname::Visible(it == vars.end() ? std::string() : it->second));
      rest.remove_prefix(m[0].data() + m[0].size() - rest.data());
    }
    out.append(rest);
    RE2::Replace(&out, p.trailingSep, "");
    RE2::Replace(&out, p.leadingSep, "");
    RE2::Replace(&out, p.trailingHyphen, "");
    RE2::Replace(&out, p.leadingHyphen, "");
    RE2::GlobalReplace(&out, p.spaces, " ");
    return std::string(base::TrimSpace(out));
  }

  Keys phraseKeys(const Input& in) const {
    Keys k;
    std::string base = "server.notify." + in.event;
    if (!HasKey(base + ".title")) return k;
    std::string variant;
    if (HasKey(base + ".title_noticed") && !NoticeText(in.meta, "title_", lang_).empty()) {
      variant = "noticed";
    } else if (StrOf(in.meta, "decision") == "rejected" && HasKey(base + ".title_rejected")) {
      variant = "rejected";
    } else if (StrOf(in.meta, "kind") == "file" && HasKey(base + ".title_file")) {
      variant = "file";
    }
    if (!variant.empty()) {
      k.title = base + ".title_" + variant;
    } else {
      k.title = base + ".title";
      k.titleCounted = true;
    }
    if (!variant.empty() && HasKey(base + ".body_" + variant)) {
      k.body = base + ".body_" + variant;
    } else if (HasKey(base + ".body")) {
      k.body = base + ".body";
      k.bodyCounted = true;
    }
    return k;
  }

  Vars vars(const Input& in) {
    const nlohmann::json& meta = in.meta;
    nlohmann::json node = meta.is_object() && meta.contains("node") ? meta["node"] : nlohmann::json();
    auto nodeStr = [&](std::string_view k) { return StrOf(node, k); };
    std::string itemPath;
    if (meta.is_object() && meta.contains("open_with") && meta["open_with"] == true) {
      itemPath = word("open_with");
    } else {
      itemPath = First({nodeStr("path"), StrOf(meta, "path"), in.path, in.body});
    }
    std::string itemName = First({nodeStr("name"), BaseName(itemPath), word("unnamed")});
    std::string from = StrOf(meta, "from"), to = StrOf(meta, "to");
    if (std::string root = StrOf(meta, "e2e_root"); !root.empty()) {
      Hider h(*this, root);
      h.item(itemPath, itemName);
      from = h.path(from);
      to = h.path(to);
    }
    bool nameOnly = node.is_object() && node.contains("path") && !(node["path"].is_string() && !node["path"].get<std::string>().empty()) &&
                    !nodeStr("name").empty();
    std::string countText = First({NumOf(meta, "count"), NumOf(meta, "queued")});
    Vars v;
    v.count = ParseInt(countText);
    std::string folder = StrOf(meta, "folder");
    if (folder.empty()) folder = nameOnly ? itemName : First({baseOf(itemPath), itemPath});
    std::string noticeTitle = NoticeText(meta, "title_", lang_);
    if (noticeTitle.empty() && in.title != in.event) noticeTitle = in.title;
    if (noticeTitle.empty()) noticeTitle = word("app_notice");
    std::string uploader(base::TrimSpace(StrOf(meta, "uploader")));
    v.values = {
        {"name", itemName},
        {"path", itemPath},
        {"count", countText},
        {"uploader", First({uploader, word("someone")})},
        {"folder", folder},
        {"file", First({StrOf(meta, "file"), baseOf(itemPath), itemPath})},
        {"storage", First({StrOf(meta, "storage"), in.storage})},
        {"reason", First({StrOf(meta, "reason"), in.body})},
        {"signature", StrOf(meta, "signature")},
        {"from", from},
        {"to", First({to, itemPath})},
        {"body", OneLine(StrOf(meta, "body"))},
        {"note", OneLine(StrOf(meta, "note"))},
        {"version", StrOf(meta, "version")},
        {"current", StrOf(meta, "current")},
        {"added", StrOf(meta, "added")},
        {"requester", First({StrOf(meta, "requester"), word("someone")})},
        {"actor", First({StrOf(meta, "actor_name"), StrOf(meta, "actor_email"), word("someone")})},
        {"provider", StrOf(meta, "provider")},
        {"op", StrOf(meta, "op")},
        {"error", First({StrOf(meta, "error"), StrOf(meta, "primary_error")})},
        {"failed", NumOf(meta, "failed_count")},
        {"repaired", NumOf(meta, "repaired_count")},
        {"plugin", NoticeText(meta, "plugin_label_", lang_)},
        {"notice_title", noticeTitle},
        {"notice_body", First({NoticeText(meta, "body_", lang_), in.body})},
    };
    return v;
  }

  Said say(const Input& in) {
    if (in.event == kDigestEvent) return digest(in);
    Vars v = vars(in);
    Keys k = phraseKeys(in);
    if (!k.title.empty()) {
      Said s;
      s.Title = fill(templateOf(k.title, k.titleCounted, v.count), v.values);
      s.Body = fill(templateOf(k.body, k.bodyCounted, v.count), v.values);
      if (!s.Title.empty()) {
        if (!s.Body.empty()) s.Lines.push_back(s.Body);
        return s;
      }
    }
    Said s;
    std::string t(base::TrimSpace(in.title));
    const std::string& path = v.values["path"];
    if (!t.empty() && t != in.event) {
      s.Title = iso(leafname::Visible(t));
      s.Body = iso(leafname::Visible(!in.body.empty() ? in.body : path));
    } else {
      s.Title = in.event;
      s.Body = iso(leafname::Visible(!path.empty() ? path : in.body));
    }
    if (!s.Body.empty()) s.Lines.push_back(s.Body);
    return s;
  }

  std::string digestPart(const std::string& key, int64_t count) const {
    std::string k = !key.empty() && HasKey("server.notify.digest." + key) ? key : "other";
    return srvtext::Plural(lang_, "server.notify.digest." + k, count);
  }

  std::string digestParts(const nlohmann::json& list) const {
    std::vector<std::string> out;
    if (!list.is_array()) return {};
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      int64_t n = e.contains("count") ? IntOf(e["count"]) : 0;
      if (n > 0) out.push_back(digestPart(StrOf(e, "key"), n));
    }
    return base::Join(out, ", ");
  }

  // A digest with one item is told as that item.
  std::optional<Input> singleItem(const Input& in) const {
    if (NumOf(in.meta, "count") != "1" || !in.meta.contains("item") || !in.meta["item"].is_object()) return std::nullopt;
    const nlohmann::json& item = in.meta["item"];
    std::string ev = StrOf(item, "event");
    if (ev.empty() || ev == kDigestEvent) return std::nullopt;
    Input one;
    one.event = ev;
    one.title = StrOf(item, "title");
    one.body = StrOf(item, "body");
    if (item.contains("meta") && item["meta"].is_object()) one.meta = item["meta"];
    one.storage = in.storage;
    one.path = in.path;
    return one;
  }

  Said digest(const Input& in) {
    if (auto one = singleItem(in)) return say(*one);
    std::string countText = NumOf(in.meta, "count");
    std::optional<int64_t> count = ParseInt(countText);
    Said s;
    s.Title = fill(templateOf("server.notify.notification.digest.title", true, count), {{"count", countText}});
    if (s.Title.empty()) s.Title = iso(leafname::Visible(in.title));
    if (in.meta.contains("groups") && in.meta["groups"].is_array()) {
      for (const auto& g0 : in.meta["groups"]) {
        nlohmann::json g = g0.is_object() ? g0 : nlohmann::json::object();
        std::string label = First({StrOf(g, "name"), StrOf(g, "path"), StrOf(g, "storage")});
        if (g.contains("encrypted") && g["encrypted"] == true) {
          std::string root = StrOf(g, "e2e_root");
          if (!root.empty()) {
            std::string p(base::TrimLeft(StrOf(g, "path"), "/"));
            label = slot(StrOf(g, "storage") + "://" + p, root, "name", word("locked"));
          } else {
            label = word("locked");
          }
        }
        std::string parts = g.contains("parts") ? digestParts(g["parts"]) : std::string();
        if (!parts.empty()) s.Lines.push_back(iso(leafname::Visible(label)) + ": " + parts);
      }
    }
    if (in.meta.contains("more_folders")) {
      if (int64_t more = IntOf(in.meta["more_folders"]); more > 0) s.Lines.push_back(digestPart("more", more));
    }
    if (in.meta.contains("other_parts")) {
      if (std::string other = digestParts(in.meta["other_parts"]); !other.empty()) s.Lines.push_back(other);
    }
    s.Body = base::Join(s.Lines, "; ");
    return s;
  }

  // A text split into plain pieces and marks (index >= 0).
  struct Piece {
    std::string text;
    int64_t mark = -1;
  };
  std::vector<Piece> walk(std::string_view text) const {
    std::vector<Piece> out;
    std::string plain;
    while (!text.empty()) {
      auto open = text.find(kMarkOpen);
      if (open == std::string_view::npos) break;
      auto close = text.find(kMarkClose, open + kMarkOpen.size());
      if (close == std::string_view::npos) break;
      auto idx = ParseInt(text.substr(open + kMarkOpen.size(), close - open - kMarkOpen.size()));
      if (!idx || *idx < 0 || size_t(*idx) >= names_.size()) {
        plain.append(text.substr(0, close + kMarkClose.size()));
      } else {
        plain.append(text.substr(0, open));
        if (!plain.empty()) out.push_back({std::move(plain), -1});
        plain.clear();
        out.push_back({"", *idx});
      }
      text.remove_prefix(close + kMarkClose.size());
    }
    plain.append(text);
    if (!plain.empty()) out.push_back({std::move(plain), -1});
    return out;
  }

  std::string locked(std::string_view text) const {
    std::string out;
    for (const auto& p : walk(text)) out += p.mark >= 0 ? names_[p.mark].Locked : p.text;
    return out;
  }

  Said said(Said s) {
    bool marked = s.Title.find(kMarkOpen) != std::string::npos || s.Body.find(kMarkOpen) != std::string::npos;
    if (marked) {
      model::NotificationE2E rec;
      rec.Names.emplace();
      std::map<int64_t, int64_t> seen;
      auto parts = [&](const std::string& text) {
        std::vector<model::NotificationTextPart> out;
        for (auto& p : walk(text)) {
          if (p.mark < 0) {
            out.push_back({p.text, std::nullopt});
            continue;
          }
          auto [it, fresh] = seen.try_emplace(p.mark, int64_t(rec.Names->size()));
          if (fresh) rec.Names->push_back(names_[p.mark]);
          out.push_back({"", it->second});
        }
        return out;
      };
      rec.Title = parts(s.Title);
      rec.Body = parts(s.Body);
      s.E2E = std::move(rec);
    }
    s.Title = locked(s.Title);
    s.Body = locked(s.Body);
    std::vector<std::string> lines;
    for (const auto& l : s.Lines)
      if (std::string t = locked(l); !t.empty()) lines.push_back(std::move(t));
    s.Lines = std::move(lines);
    return s;
  }

  std::optional<MessagePart> part(const std::string& key, bool counted, const Vars& v) const {
    if (key.empty()) return std::nullopt;
    MessagePart p;
    p.Key = key;
    if (counted) p.Count = v.count;
    auto en = English().find(key);
    for (const auto& name : srvtext::Placeholders(en == English().end() ? std::string() : en->second)) {
      auto it = v.values.find(name);
      if (it == v.values.end()) continue;
      if (std::string val = locked(it->second); !val.empty()) p.Vars[name] = val;
    }
    return p;
  }

  std::optional<Message> message(const Input& in) {
    if (in.event == kDigestEvent) {
      if (auto one = singleItem(in)) return message(*one);
      Message m;
      m.Lang = lang_;
      MessagePart t;
      t.Key = "server.notify.notification.digest.title";
      if (auto n = ParseInt(NumOf(in.meta, "count"))) {
        t.Count = *n;
        t.Vars["count"] = std::to_string(*n);
      }
      m.Title = t;
      return m;
    }
    Keys k = phraseKeys(in);
    if (k.title.empty()) return std::nullopt;
    Vars v = vars(in);
    Message m;
    m.Lang = lang_;
    m.Title = part(k.title, k.titleCounted, v);
    m.Body = part(k.body, k.bodyCounted, v);
    return m;
  }

  std::vector<model::NotificationE2EName>& names() { return names_; }

 private:
  std::string lang_;
  bool rtl_ = false;
  std::vector<model::NotificationE2EName> names_;
};

Hider::Hider(Composer& c, std::string root) : c_(c), root_(std::move(root)) {
  std::string rest = root_;
  if (auto at = root_.find("://"); at != std::string::npos) {
    storage_ = root_.substr(0, at);
    rest = root_.substr(at + 3);
  }
  rootRel_ = std::string(base::Trim(rest, "/"));
}

std::vector<std::string> Hider::below(std::string_view p) const {
  std::string t(base::Trim(p, "/"));
  if (rootRel_.empty() || t == rootRel_ || !t.starts_with(rootRel_ + "/")) return {};
  return base::Split(t.substr(rootRel_.size() + 1), "/");
}

std::string Hider::path(const std::string& p) {
  std::vector<std::string> segs = below(p);
  if (!EncryptedSegs(segs)) return p;
  std::string text = rootRel_ + "/" + (segs.size() >= 2 ? "\xE2\x80\xA6/" : "") + c_.word("locked");
  std::string wire = storage_ + "://" + std::string(base::TrimLeft(p, "/"));
  return (p.starts_with("/") ? "/" : "") + c_.slot(wire, root_, "path", text);
}

void Hider::item(std::string& p, std::string& name) {
  std::vector<std::string> segs = below(p);
  if (!EncryptedSegs(segs)) return;
  if (RE2::FullMatch(segs.back(), Pat().encrypted))
    name = c_.slot(storage_ + "://" + std::string(base::TrimLeft(p, "/")), root_, "name", c_.word("locked"));
  p = path(p);
}

Input FromRow(const model::Notification& row) {
  Input in;
  in.event = row.Event;
  in.title = row.Title;
  in.body = row.Body;
  if (!row.MetaJSON.text.empty()) {
    auto meta = nlohmann::json::parse(row.MetaJSON.text, nullptr, false);
    if (meta.is_object()) in.meta = std::move(meta);
  }
  if (row.Target) {
    in.storage = row.Target->Storage;
    in.path = row.Target->Path;
  } else if (in.meta.contains("target") && in.meta["target"].is_object()) {
    in.storage = StrOf(in.meta["target"], "storage");
    in.path = StrOf(in.meta["target"], "path");
  }
  return in;
}

model::Notification RowOf(const Event& e) {
  model::Notification row;
  row.Event = e.Event;
  row.Title = e.Title;
  row.Body = e.Body;
  row.MetaJSON = EncodeJSON(StoredMeta(e));
  if (e.Target && !e.Target->Kind.empty() && e.Target->Kind != "none") row.Target = *e.Target;
  return row;
}

}  // namespace

Said Say(std::string_view lang, const model::Notification* row) {
  if (row == nullptr) return {};
  Composer c(lang);
  Input in = FromRow(*row);
  return c.said(c.say(in));
}

Said SayEvent(std::string_view lang, const Event& e) {
  model::Notification row = RowOf(e);
  return Say(lang, &row);
}

void SayRows(std::string_view lang, std::vector<model::Notification>& rows) {
  std::string picked = srvtext::Pick({std::string(lang)});
  for (auto& row : rows) {
    Said s = Say(picked, &row);
    row.Title = std::move(s.Title);
    row.Body = std::move(s.Body);
    row.E2E = std::move(s.E2E);
    row.WebhookReason = WebhookReason(picked, row);
    row.Opens = Opens(row.Target);
  }
}

std::optional<Message> MessageOf(std::string_view lang, const Event& e) {
  model::Notification row = RowOf(e);
  Composer c(lang);
  return c.message(FromRow(row));
}

std::string PersonLang(const model::User* user) {
  if (user == nullptr) return srvtext::Pick({});
  return srvtext::Pick({user->Locale});
}

bool Opens(const std::optional<model::NotificationTarget>& target) {
  if (!target) return false;
  auto blank = [](std::string_view s) { return base::TrimSpace(s).empty(); };
  const std::string& k = target->Kind;
  if (k == "file" || k == "dir") return !blank(target->Storage);
  if (k == "share") return !blank(target->ID);
  if (k == "trash") return true;
  if (k == "app") return target->Open && !blank(target->Open->Plugin) && !blank(target->Open->View);
  return false;
}

std::string SkipCode(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  for (std::string_view code : {"sibling", "stopped", "digest_unnamed", "no_destination"})
    if (t == code) return std::string(code);
  if (t == "no webhook URL configured") return "no_destination";
  if (t == "sent to the webhooks with another row of the same event") return "sibling";
  if (t == "service stopped before delivery") return "stopped";
  if (t.starts_with("no webhook target names ")) return "digest_unnamed";
  return {};
}

std::string WebhookReason(std::string_view lang, const model::Notification& row) {
  if (row.WebhookStatus == "failed") return row.WebhookError;
  if (row.WebhookStatus == "skipped") {
    std::string code = SkipCode(row.WebhookError);
    if (code.empty()) code = "no_destination";
    return srvtext::Text(lang, "server.webhooks.skipped." + code);
  }
  return {};
}

}  // namespace tavmo::notify
