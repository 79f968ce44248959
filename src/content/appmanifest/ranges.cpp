#include "content/appmanifest/ranges.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::appmanifest {
namespace {

std::mutex hostMu;
std::string& hostText() {
  static std::string text = "dev";
  return text;
}

std::string firstWord(std::string_view s) {
  std::vector<std::string> words = base::Fields(s);
  return words.empty() ? "" : words.front();
}

}  // namespace

void SetHostVersion(std::string_view text) {
  std::lock_guard lock(hostMu);
  hostText() = std::string(text);
}

std::string HostVersionText() {
  std::lock_guard lock(hostMu);
  return hostText();
}

bool Comparator::Holds(const semver::Version& host) const {
  int c = host.Compare(V);
  if (Op == ">") return c > 0;
  if (Op == "<") return c < 0;
  if (Op == "<=") return c <= 0;
  if (Op == ">=") return c >= 0;
  return c == 0;
}

bool Range::Admits(const semver::Version& host) const {
  if (Alternatives.empty()) return true;
  for (const auto& alt : Alternatives) {
    bool all = true;
    for (const Comparator& c : alt) all = all && c.Holds(host);
    if (all) return true;
  }
  return false;
}

base::Result<semver::Version> ParseTavmoVersion(std::string_view text) {
  auto v = semver::Parse(text);
  if (!v) {
    return base::Fail(
        base::Errorf("{} is not a version (write it as MAJOR.MINOR.PATCH, e.g. 0.47.0)", base::Quote(text)));
  }
  if (!v->Pre.empty()) return base::Fail(base::Errorf("{}: a range names releases, not pre-releases", base::Quote(text)));
  return std::move(*v);
}

base::Result<ParsedRange> ParseTavmoRange(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  ParsedRange out;
  if (text.empty()) return out;
  out.Text = base::Join(base::Fields(text), " ");
  for (const std::string& alt : base::Split(text, "||")) {
    std::vector<std::string> words = base::Fields(alt);
    if (words.empty()) return base::Fail(base::Errorf("{} has an empty alternative around ||", base::Quote(text)));
    std::vector<Comparator> comps;
    for (size_t i = 0; i < words.size(); ++i) {
      std::string_view w = words[i];
      std::string op = "=";
      for (std::string_view o : {">=", "<=", ">", "<", "="}) {
        if (w.starts_with(o)) {
          op = std::string(o);
          w.remove_prefix(o.size());
          break;
        }
      }
      if (w.empty()) {
        if (i + 1 >= words.size()) {
          return base::Fail(base::Errorf("{} ends with an operator and no version", base::Quote(text)));
        }
        w = words[++i];
      }
      comps.push_back(Comparator{op, TRY(ParseTavmoVersion(w))});
    }
    out.Range.Alternatives.push_back(std::move(comps));
  }
  return out;
}

base::Result<ParsedRange> CompatRange(const pluginwire::Manifest& m) {
  auto r = ParseTavmoRange(m.Tavmo);
  if (!r) return base::Fail(base::Wrap(r.error(), "manifest: tavmo"));
  std::string_view min = base::TrimSpace(m.MinTavmo);
  if (min.starts_with('v')) min.remove_prefix(1);
  if (min.empty()) return r;
  auto v = ParseTavmoVersion(min);
  if (!v) return base::Fail(base::Wrap(v.error(), "manifest: min_tavmo"));
  Comparator floor{">=", *v};
  if (r->Range.Alternatives.empty()) {
    r->Range.Alternatives.push_back({floor});
    r->Text = ">=" + std::string(min);
  } else {
    for (auto& alt : r->Range.Alternatives) alt.push_back(floor);
    r->Text += ", >=" + std::string(min);
  }
  return r;
}

std::optional<semver::Version> HostRelease() {
  std::string word = firstWord(HostVersionText());
  if (word.empty()) return std::nullopt;
  auto v = semver::Parse(word);
  if (!v) return std::nullopt;
  if (!v->Pre.empty()) {
    bool counts = false;
    for (std::string_view p : {"rc", "beta", "alpha"}) {
      counts = counts || v->Pre == p || v->Pre.starts_with(std::string(p) + ".");
    }
    if (!counts) return std::nullopt;
    v->Pre.clear();
  }
  v->Raw = std::to_string(v->Major) + "." + std::to_string(v->Minor) + "." + std::to_string(v->Patch);
  return std::move(*v);
}

std::string TavmoVersion() {
  if (auto h = HostRelease()) return h->Raw;
  std::string word = firstWord(HostVersionText());
  if (word.starts_with('v')) word.erase(0, 1);
  return word;
}

Compat Compat::Said(std::string_view lang, std::string_view name, std::string_view version) const {
  if (OK) return *this;
  Compat out = *this;
  out.Message = srvtext::Text(lang, "server.install.review_incompatible",
                              {{"name", std::string(name)}, {"version", std::string(version)}, {"requires", Requires},
                               {"tavmo", Tavmo}});
  return out;
}

std::string CompatJSON(const Compat& c) {
  nlohmann::ordered_json j{{"requires", c.Requires}, {"ok", c.OK}, {"tavmo", c.Tavmo}};
  if (!c.Message.empty()) j["message"] = c.Message;
  return j.dump();
}

std::optional<Compat> CompatOf(const pluginwire::Manifest& m) {
  if (base::TrimSpace(m.Tavmo).empty() && base::TrimSpace(m.MinTavmo).empty()) return std::nullopt;
  Compat c;
  auto r = CompatRange(m);
  if (!r) {
    c.Requires = std::string(base::TrimSpace(m.Tavmo + " " + m.MinTavmo));
    c.OK = true;
  } else {
    c.Requires = r->Text;
    auto host = HostRelease();
    c.OK = !host || r->Range.Admits(*host);
  }
  c.Tavmo = TavmoVersion();
  return c;
}

RangeJudgement JudgeTavmoRange(std::string_view text) {
  RangeJudgement j;
  j.Tavmo = TavmoVersion();
  auto r = ParseTavmoRange(text);
  if (!r) {
    j.Range = std::string(base::TrimSpace(text));
    j.Err = r.error();
    return j;
  }
  auto host = HostRelease();
  j.Admitted = !host || r->Range.Admits(*host);
  j.Range = r->Text;
  return j;
}

std::optional<Incompatible> RefuseIncompatible(const pluginwire::Manifest& m) {
  auto c = CompatOf(m);
  if (!c || c->OK) return std::nullopt;
  Incompatible out;
  out.Message = m.Name + " " + m.Version + " works with tavmo " + c->Requires + "; this is tavmo " + TavmoVersion();
  out.Requires = c->Requires;
  out.Tavmo = TavmoVersion();
  return out;
}

}  // namespace tavmo::appmanifest
