#include "edge/srvtext/srvtext.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "lib/json/json.h"
#include "edge/srvtext/embedded.h"
#include "edge/srvtext/testing.h"

namespace tavmo::srvtext {
namespace {

using Pack = std::map<std::string, std::string, std::less<>>;

constexpr std::array<std::string_view, 6> kCategories = {"zero", "one", "two", "few", "many", "other"};
constexpr std::string_view kPermPrefix = "server.perm.";
// Language facts are cached per normalised code; past this many codes (a
// flood of made-up tags) they are computed without being kept.
constexpr size_t kMaxCachedLanguages = 1024;

struct Builtins {
  std::vector<std::pair<std::string, Pack>> packs;  // "en" first
  const Pack* en = nullptr;
};

Builtins MakeBuiltins(std::span<const embedded::Pack> files) {
  {
    Builtins b;
    for (const auto& p : files) {
      auto parsed = json::Parse(p.json);
      if (!parsed || !parsed->is_object()) {
        std::fprintf(stderr, "srvtext: %.*s: %s\n", static_cast<int>(p.code.size()), p.code.data(),
                     parsed ? "not a JSON object" : parsed.error().message().c_str());
        std::exit(1);
      }
      Pack pack;
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (!it->is_string()) {
          std::fprintf(stderr, "srvtext: %.*s: key %s is not a string\n", static_cast<int>(p.code.size()),
                       p.code.data(), it.key().c_str());
          std::exit(1);
        }
        pack.emplace(it.key(), it->get<std::string>());
      }
      b.packs.emplace_back(std::string(p.code), std::move(pack));
    }
    std::stable_partition(b.packs.begin(), b.packs.end(), [](const auto& p) { return p.first == "en"; });
    if (b.packs.empty() || b.packs.front().first != "en") {
      std::fprintf(stderr, "srvtext: en: the English pack is missing\n");
      std::exit(1);
    }
    b.en = &b.packs.front().second;
    return b;
  }
}

// Replaced only by tests (ScopedBuiltinPacks).
std::atomic<const Builtins*> g_builtins_override{nullptr};

const Builtins& LoadBuiltins() {
  if (const Builtins* o = g_builtins_override.load(std::memory_order_acquire)) return *o;
  static const Builtins builtins = MakeBuiltins(embedded::Packs());
  return builtins;
}

// Loaded when the process starts, so a broken pack stops it at once.
[[maybe_unused]] const bool kBuiltinsLoaded = (LoadBuiltins(), true);

const Pack& English() { return *LoadBuiltins().en; }

std::atomic<std::shared_ptr<const Packs>> g_packs;
std::atomic<std::shared_ptr<const std::string>> g_default;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string Primary(const std::string& code) {
  size_t dash = code.find('-');
  if (dash == std::string::npos || dash == 0) return code;
  return code.substr(0, dash);
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Plural and number facts of one language.
struct LangData {
  icu::Locale locale;
  std::unique_ptr<icu::PluralRules> rules;
  std::vector<std::string> cats;
  std::map<std::string, int64_t, std::less<>> rep;
  std::map<std::string, bool, std::less<>> uniq;

  std::string Select(int64_t n) const {
    uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    auto v = static_cast<int32_t>(mag % 10000000);
    if (!rules) return "other";
    std::string cat = ToUTF8(rules->select(v));
    for (auto c : kCategories) {
      if (c == cat) return cat;
    }
    return "other";
  }
};

std::shared_ptr<const LangData> MakeLangData(const std::string& code) {
  auto d = std::make_shared<LangData>();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc = code.empty() ? icu::Locale::getEnglish()
                                 : icu::Locale::forLanguageTag(code, status);
  if (U_SUCCESS(status) && !loc.isBogus()) loc.canonicalize(status);
  if (U_FAILURE(status) || loc.isBogus() || std::string_view(loc.getLanguage()).empty()) {
    loc = icu::Locale::getEnglish();
  }
  d->locale = loc;
  status = U_ZERO_ERROR;
  d->rules.reset(icu::PluralRules::forLocale(loc, status));
  if (U_FAILURE(status)) d->rules.reset();
  std::map<std::string, int, std::less<>> counts;
  for (int64_t n = 0; n < 1000; n++) {
    std::string cat = d->Select(n);
    if (counts[cat]++ == 0) d->rep[cat] = n;
  }
  for (auto c : kCategories) {
    auto it = counts.find(c);
    if (it != counts.end() || c == "other") {
      d->cats.emplace_back(c);
      d->uniq[std::string(c)] = it != counts.end() && it->second == 1;
    }
  }
  if (!d->rep.contains("other")) d->rep["other"] = 0;
  return d;
}

std::shared_ptr<const LangData> Lang(const std::string& normalized) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const LangData>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(normalized); it != cache.end()) return it->second;
  }
  auto d = MakeLangData(normalized);
  std::lock_guard lock(mu);
  if (cache.size() < kMaxCachedLanguages) cache.emplace(normalized, d);
  return d;
}

// {base key, category} when key is a plural variant of an English key.
std::optional<std::pair<std::string_view, std::string_view>> Variant(std::string_view key) {
  size_t us = key.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view cat = key.substr(us + 1);
  if (cat == "other" || std::find(kCategories.begin(), kCategories.end(), cat) == kCategories.end()) {
    return std::nullopt;
  }
  std::string_view base = key.substr(0, us);
  if (!English().contains(base)) return std::nullopt;
  return std::pair{base, cat};
}

bool IsBuiltin(std::string_view code) {
  for (const auto& p : LoadBuiltins().packs) {
    if (p.first == code) return true;
  }
  return false;
}

bool IsOffered(const std::string& code, const Packs* packs) {
  if (IsBuiltin(code)) return true;
  if (packs == nullptr) return false;
  auto codes = packs->UILocaleCodes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool Fits(const std::string& lang, std::string_view key, std::string_view text) {
  std::vector<std::string> have = Placeholders(text);
  if (auto v = Variant(key)) {
    std::vector<std::string> want = Placeholders(English().find(v->first)->second);
    bool count_optional = false;
    auto d = Lang(lang);
    if (auto it = d->uniq.find(v->second); it != d->uniq.end()) count_optional = it->second;
    for (const auto& p : want) {
      if (p == "count" && count_optional) continue;
      if (!std::binary_search(have.begin(), have.end(), p)) return false;
    }
    for (const auto& p : have) {
      if (!std::binary_search(want.begin(), want.end(), p)) return false;
    }
    return true;
  }
  auto it = English().find(key);
  if (it == English().end()) return false;
  return Placeholders(it->second) == have;
}

std::optional<std::string> Lookup(const Packs* packs, const std::string& lang, std::string_view key) {
  const Pack* builtin = BuiltinPack(lang);
  if (packs != nullptr && (builtin == nullptr || !key.starts_with(kPermPrefix))) {
    auto t = packs->UIString(lang, key);
    if (t && !Blank(*t) && Fits(lang, key, *t)) return t;
  }
  if (builtin != nullptr) {
    auto it = builtin->find(key);
    if (it != builtin->end() && !Blank(it->second) && (builtin == &English() || Fits(lang, key, it->second))) {
      return it->second;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Chain(std::string_view lang) {
  std::vector<std::string> chain;
  std::string n = Normalize(lang);
  if (!n.empty()) chain.push_back(n);
  std::string p = Primary(n);
  if (!p.empty() && p != n) chain.push_back(p);
  if (n != "en" && std::find(chain.begin(), chain.end(), "en") == chain.end()) chain.emplace_back("en");
  return chain;
}

std::string Template(std::string_view lang, std::string_view key, std::optional<int64_t> count) {
  std::shared_ptr<const Packs> packs = g_packs.load();
  bool plural = count.has_value() && English().contains(key);
  for (const auto& l : Chain(lang)) {
    if (plural) {
      std::string cat = Lang(l)->Select(*count);
      if (cat != "other") {
        if (auto t = Lookup(packs.get(), l, std::string(key) + "_" + cat)) return *t;
      }
    }
    if (auto t = Lookup(packs.get(), l, key)) return *t;
  }
  return std::string(key);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls f(start, end, name) for each "{name}" in text.
template <class F>
void EachPlaceholder(std::string_view text, F f) {
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '{') continue;
    size_t j = i + 1;
    while (j < text.size() && IsNameChar(text[j])) j++;
    if (j > i + 1 && j < text.size() && text[j] == '}') {
      f(i, j + 1, text.substr(i + 1, j - i - 1));
      i = j;
    }
  }
}

std::string FormatNumber(std::string_view lang, double v, int max_fraction) {
  auto d = Lang(Normalize(lang));
  UErrorCode status = U_ZERO_ERROR;
  auto f = icu::number::NumberFormatter::withLocale(d->locale)
               .precision(icu::number::Precision::maxFraction(max_fraction))
               .formatDouble(v, status);
  icu::UnicodeString s = f.toString(status);
  if (U_FAILURE(status)) return fmt::format("{}", v);
  return ToUTF8(s);
}

}  // namespace

std::vector<std::string> StaticPacks::UILocaleCodes() const {
  std::vector<std::string> codes;
  for (const auto& [code, _] : packs_) codes.push_back(code);
  return codes;  // std::map keeps them sorted
}

std::optional<std::string> StaticPacks::UIString(std::string_view code, std::string_view key) const {
  auto p = packs_.find(code);
  if (p == packs_.end()) return std::nullopt;
  auto t = p->second.find(std::string(key));
  if (t == p->second.end() || Blank(t->second)) return std::nullopt;
  return t->second;
}

void SetDefault(std::string_view code) { g_default.store(std::make_shared<const std::string>(Normalize(code))); }

void SetPacks(std::shared_ptr<const Packs> packs) { g_packs.store(std::move(packs)); }

std::string Normalize(std::string_view code) {
  std::string n = base::ToLower(base::TrimSpace(code));
  std::replace(n.begin(), n.end(), '_', '-');
  return n;
}

std::pair<std::string, bool> Offered(std::string_view code) {
  std::string n = Normalize(code);
  if (n.empty()) return {"", false};
  auto packs = g_packs.load();
  bool offered = IsOffered(n, packs.get());
  return {std::move(n), offered};
}

std::string Resolve(std::string_view code) {
  std::string n = Normalize(code);
  if (n.empty() || n == "*") return "";
  auto packs = g_packs.load();
  if (IsOffered(n, packs.get())) return n;
  std::string p = Primary(n);
  if (p != n && IsOffered(p, packs.get())) return p;
  if (packs) {
    for (const auto& c : packs->UILocaleCodes()) {
      if (Primary(Normalize(c)) == p) return c;
    }
  }
  return "";
}

std::vector<std::string> Languages() {
  std::vector<std::string> out;
  for (const auto& p : LoadBuiltins().packs) out.push_back(p.first);
  if (auto packs = g_packs.load()) {
    for (const auto& c : packs->UILocaleCodes()) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Pick(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (std::string r = Resolve(c); !r.empty()) return r;
  }
  if (auto d = g_default.load()) {
    if (std::string r = Resolve(*d); !r.empty()) return r;
  }
  return "en";
}

std::string FromAcceptLanguage(std::string_view header) {
  for (const auto& entry : base::Split(header, ",")) {
    std::string_view e = base::TrimSpace(entry);
    e = base::TrimSpace(base::Cut(e, ";").before);
    if (std::string r = Resolve(e); !r.empty()) return r;
  }
  return "";
}

std::string Unfilled(std::string_view lang, std::string_view key, std::optional<int64_t> count) {
  return Template(lang, key, count);
}

std::string Text(std::string_view lang, std::string_view key, const Vars& vars) {
  return Fill(Template(lang, key, std::nullopt), vars);
}

std::string Plural(std::string_view lang, std::string_view key, int64_t count, const Vars& vars) {
  Vars all{{"count", std::to_string(count)}};
  for (const auto& [k, v] : vars) all[k] = v;
  return Fill(Template(lang, key, count), all);
}

std::map<std::string, std::string> Table(std::string_view lang, std::string_view prefix) {
  std::map<std::string, std::string> out;
  auto d = Lang(Normalize(lang));
  auto packs = g_packs.load();
  std::vector<std::string> chain = Chain(lang);
  const Pack& en = English();
  for (auto it = en.lower_bound(prefix); it != en.end() && it->first.starts_with(prefix); ++it) {
    const std::string& key = it->first;
    if (Variant(key)) continue;
    std::string stripped = key.substr(prefix.size());
    out[stripped] = Template(lang, key, std::nullopt);
    for (const auto& cat : d->cats) {
      if (cat == "other") continue;
      std::string vkey = key + "_" + cat;
      bool wrote = std::any_of(chain.begin(), chain.end(),
                               [&](const std::string& l) { return Lookup(packs.get(), l, vkey).has_value(); });
      if (wrote) out[stripped + "_" + cat] = Template(lang, key, d->rep.at(cat));
    }
  }
  return out;
}

std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> names;
  EachPlaceholder(text, [&](size_t, size_t, std::string_view name) { names.emplace_back(name); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string Fill(std::string_view text, const Vars& vars) {
  if (vars.empty()) return std::string(text);
  std::string out;
  size_t last = 0;
  EachPlaceholder(text, [&](size_t start, size_t end, std::string_view name) {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return;
    out.append(text.substr(last, start - last)).append(it->second);
    last = end;
  });
  out.append(text.substr(last));
  return out;
}

std::string Category(std::string_view lang, int64_t n) { return Lang(Normalize(lang))->Select(n); }

std::vector<std::string> Categories(std::string_view lang) { return Lang(Normalize(lang))->cats; }

std::string Number(std::string_view lang, int64_t n) {
  auto d = Lang(Normalize(lang));
  UErrorCode status = U_ZERO_ERROR;
  auto f = icu::number::NumberFormatter::withLocale(d->locale).formatInt(n, status);
  icu::UnicodeString s = f.toString(status);
  if (U_FAILURE(status)) return std::to_string(n);
  return ToUTF8(s);
}

std::string Bytes(std::string_view lang, int64_t n) {
  static constexpr std::array<std::string_view, 6> kUnits = {"server.unit.bytes", "server.unit.kb", "server.unit.mb",
                                                             "server.unit.gb",    "server.unit.tb", "server.unit.pb"};
  if (n < 0) return "-";
  double v = static_cast<double>(n);
  size_t steps = 0;
  while (v >= 1000 && steps < 5) {
    v /= 1000;
    steps++;
  }
  int digits = steps == 0 ? 0 : (v < 10 ? 2 : 1);
  return FormatNumber(lang, v, digits) + " " + Text(lang, kUnits[steps]);
}

namespace testing {

struct ScopedBuiltinPacks::State {
  std::vector<std::string> texts;
  std::vector<embedded::Pack> files;
  Builtins builtins;
  const Builtins* previous;
};

ScopedBuiltinPacks::ScopedBuiltinPacks(const std::map<std::string, std::map<std::string, std::string>>& packs)
    : state_(std::make_unique<State>()) {
  for (const auto& [code, pack] : packs) state_->texts.push_back(json::Dump(nlohmann::json(pack)));
  size_t i = 0;
  for (const auto& [code, pack] : packs) state_->files.push_back({code, state_->texts[i++]});
  state_->builtins = MakeBuiltins(state_->files);
  state_->previous = g_builtins_override.exchange(&state_->builtins);
}

ScopedBuiltinPacks::~ScopedBuiltinPacks() { g_builtins_override.store(state_->previous); }

}  // namespace testing

const std::map<std::string, std::string, std::less<>>* BuiltinPack(std::string_view code) {
  for (const auto& p : LoadBuiltins().packs) {
    if (p.first == code) return &p.second;
  }
  return nullptr;
}

std::vector<std::string> BuiltinLanguages() {
  std::vector<std::string> out;
  for (const auto& p : LoadBuiltins().packs) out.push_back(p.first);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavmo::srvtext
