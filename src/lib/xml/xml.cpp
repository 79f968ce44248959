#include "lib/xml/xml.h"


#include <pugixml.hpp>

#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::xml {

namespace {

// Prefix bindings in scope while converting, innermost last.
struct nsScope {
  std::vector<std::pair<std::string, std::string>> bindings;  // prefix ("" = default), uri

  std::optional<std::string> lookup(std::string_view prefix) const {
    if (prefix == "xml") return std::string(kXMLNamespace);
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    if (prefix.empty()) return std::string();
    return std::nullopt;
  }
};

std::pair<std::string_view, std::string_view> splitQName(std::string_view q) {
  size_t colon = q.find(':');
  if (colon == std::string_view::npos) return {{}, q};
  return {q.substr(0, colon), q.substr(colon + 1)};
}

// XML 1.0 allows no control characters but tab, line feed and carriage
// return, not even as character references.
bool cleanChars(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A name without a colon as XML Namespaces define it (NCName), with every
// byte above ASCII taken as a name character.
bool ncName(std::string_view n) {
  if (n.empty()) return false;
  auto start = [](unsigned char c) { return c >= 0x80 || c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  if (!start(static_cast<unsigned char>(n[0]))) return false;
  for (char ch : n.substr(1)) {
    auto c = static_cast<unsigned char>(ch);
    if (!start(c) && c != '-' && c != '.' && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

base::Error syntax(std::string_view what) { return base::Wrap(base::Error(std::string(what)), ErrSyntax.message()).WithSentinel(ErrSyntax); }

base::Status convert(const pugi::xml_node& src, Element& dst, nsScope& scope, int depth, const Options& opt) {
  if (depth > opt.MaxDepth) return base::Fail(ErrTooDeep);
  size_t mark = scope.bindings.size();
  for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if ((name == "xmlns" || name.starts_with("xmlns:")) && !cleanChars(a.value())) {
      return base::Fail(syntax("a control character"));
    }
    if (name == "xmlns") {
      scope.bindings.emplace_back("", a.value());
    } else if (name.starts_with("xmlns:")) {
      std::string_view prefix = name.substr(6);
      if (!ncName(prefix) || std::string_view(a.value()).empty()) return base::Fail(syntax("bad namespace declaration"));
      scope.bindings.emplace_back(std::string(prefix), a.value());
    }
  }
  auto [prefix, local] = splitQName(src.name());
  bool elemColon = std::string_view(src.name()).find(':') != std::string_view::npos;
  if (!ncName(local) || (elemColon && !ncName(prefix))) return base::Fail(syntax("bad element name"));
  auto space = scope.lookup(prefix);
  if (!space) return base::Fail(syntax("undeclared namespace prefix"));
  dst.N = {std::move(*space), std::string(local)};
  for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    auto [ap, al] = splitQName(name);
    bool colon = name.find(':') != std::string_view::npos;
    if (!ncName(al) || (colon && !ncName(ap))) return base::Fail(syntax("bad attribute name"));
    Attr out;
    if (!ap.empty()) {
      auto as = scope.lookup(ap);
      if (!as) return base::Fail(syntax("undeclared namespace prefix"));
      out.N.Space = std::move(*as);
    }
    out.N.Local = std::string(al);
    out.Value = a.value();
    if (!cleanChars(out.Value)) return base::Fail(syntax("a control character"));
    dst.Attrs.push_back(std::move(out));
  }
  dst.Texts.assign(1, std::string());
  for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_element: {
        dst.Children.emplace_back();
        dst.Texts.emplace_back();
        if (auto st = convert(c, dst.Children.back(), scope, depth + 1, opt); !st) return st;
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!cleanChars(c.value())) return base::Fail(syntax("a control character"));
        dst.Texts.back() += c.value();
        break;
      default:
        break;  // comments and processing instructions carry nothing
    }
  }
  scope.bindings.resize(mark);
  return base::Ok();
}

void appendText(const Element& e, std::string& out) {
  for (size_t i = 0; i < e.Children.size(); ++i) {
    out += e.Texts[i];
    appendText(e.Children[i], out);
  }
  out += e.Texts.back();
}

void writeFragment(const Element& e, std::string_view parentSpace, std::string& out) {
  out += '<';
  out += e.N.Local;
  if (e.N.Space != parentSpace) {
    out += " xmlns=\"";
    out += Escape(e.N.Space);
    out += '"';
  }
  int gen = 0;
  for (const Attr& a : e.Attrs) {
    out += ' ';
    if (!a.N.Space.empty()) {
      if (a.N.Space == kXMLNamespace) {
        out += "xml:";
      } else {
        std::string p = "a" + std::to_string(gen++);
        out += "xmlns:" + p + "=\"" + Escape(a.N.Space) + "\" " + p + ":";
      }
    }
    out += a.N.Local;
    out += "=\"";
    out += Escape(a.Value);
    out += '"';
  }
  if (e.Children.empty() && e.Texts.back().empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (size_t i = 0; i < e.Children.size(); ++i) {
    out += Escape(e.Texts[i]);
    writeFragment(e.Children[i], e.N.Space, out);
  }
  out += Escape(e.Texts.back());
  out += "</";
  out += e.N.Local;
  out += '>';
}

}  // namespace

const Element* Element::Child(std::string_view space, std::string_view local) const {
  for (const Element& c : Children) {
    if (c.Is(space, local)) return &c;
  }
  return nullptr;
}

std::string Element::Text() const {
  std::string out;
  appendText(*this, out);
  return out;
}

std::string Element::OwnText() const {
  std::string out;
  for (const std::string& t : Texts) out += t;
  return out;
}

std::optional<std::string> Element::Attribute(std::string_view space, std::string_view local) const {
  for (const Attr& a : Attrs) {
    if (a.N.Space == space && a.N.Local == local) return a.Value;
  }
  return std::nullopt;
}

base::Result<Document> Parse(std::string_view text, const Options& opt) {
  if (text.size() > opt.MaxBytes) return base::Fail(ErrTooLarge);
  if (!base::ValidUTF8(text)) return base::Fail(syntax("not UTF-8"));
  pugi::xml_document doc;
  // Doctype nodes are kept only to be refused; pugixml itself never
  // defines or expands entities.
  unsigned flags = pugi::parse_doctype | pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                   pugi::parse_wconv_attribute | pugi::parse_ws_pcdata;
  pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!res) return base::Fail(syntax(res.description()));
  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_doctype:
        return base::Fail(ErrDoctype);
      case pugi::node_element:
        if (root) return base::Fail(syntax("more than one root element"));
        root = c;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!base::TrimSpace(c.value()).empty()) return base::Fail(syntax("text outside the root element"));
        break;
      default:
        break;
    }
  }
  if (!root) return base::Fail(syntax("no root element"));
  Document out;
  nsScope scope;
  if (auto st = convert(root, out.Root, scope, 1, opt); !st) return base::Fail(st.error());
  return out;
}

base::Result<Document> Read(base::Reader& r, const Options& opt) {
  base::LimitReader capped(r, static_cast<int64_t>(opt.MaxBytes) + 1);
  std::string body = TRY(base::ReadAll(capped));
  if (body.size() > opt.MaxBytes) return base::Fail(ErrTooLarge);
  return Parse(body, opt);
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of plain ASCII go in whole.
    size_t j = i;
    while (j < s.size()) {
      unsigned char u = static_cast<unsigned char>(s[j]);
      if (u < 0x20 || u >= 0x80 || u == '&' || u == '<' || u == '>' || u == '"' || u == '\'') break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        // Other control characters cannot appear in XML 1.0 at all, nor can
        // bytes that are not UTF-8 (names on disk may hold any bytes).
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\xEF\xBF\xBD";
          break;
        }
        base::DecodedRune d = base::DecodeRune(s, i);
        if (d.rune == base::kReplacementRune && d.width == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(i, d.width));
        }
        i += d.width;
        continue;
      }
    }
    ++i;
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

std::string InnerXML(const Element& e) {
  std::string out;
  for (size_t i = 0; i < e.Children.size(); ++i) {
    out += Escape(e.Texts[i]);
    // The fragment stands alone: its first elements state their namespace.
    writeFragment(e.Children[i], "\x01", out);
  }
  out += Escape(e.Texts.back());
  return out;
}

Writer::Writer(std::map<std::string, std::string> prefixes, bool declaration)
    : prefixes_(prefixes.begin(), prefixes.end()) {
  if (declaration) out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}

size_t Writer::spaceIndex(std::string_view space) {
  for (size_t i = 0; i < spaces_.size(); ++i) {
    if (spaces_[i] == space) return i;
  }
  spaces_.emplace_back(space);
  return spaces_.size() - 1;
}

bool Writer::writeTag(std::string_view space, std::string_view local) {
  size_t at = out_.size();
  out_ += '<';
  if (!space.empty()) {
    if (auto it = prefixes_.find(space); it != prefixes_.end()) {
      out_ += it->second;
      out_ += ':';
      out_ += local;
      open_.push_back({out_.substr(at + 1), open_.empty() ? 0 : open_.back().defaultSpace});
      return false;
    }
  }
  out_ += local;
  size_t current = open_.empty() ? 0 : open_.back().defaultSpace;
  bool declares = space != spaces_[current];
  open_.push_back({std::string(local), declares ? spaceIndex(space) : current});
  return declares;
}

Writer& Writer::Open(std::string_view space, std::string_view local, const std::vector<Attr>& attrs) {
  bool root = open_.empty() && !rootDone_;
  bool declares = writeTag(space, local);
  if (root) {
    for (const auto& [uri, prefix] : prefixes_) {
      out_ += " xmlns:";
      out_ += prefix;
      out_ += "=\"";
      AppendEscaped(out_, uri);
      out_ += '"';
    }
  }
  if (declares) {
    out_ += " xmlns=\"";
    AppendEscaped(out_, space);
    out_ += '"';
  }
  int gen = 0;
  for (const Attr& a : attrs) {
    out_ += ' ';
    if (!a.N.Space.empty()) {
      if (a.N.Space == kXMLNamespace) {
        out_ += "xml:";
      } else if (auto it = prefixes_.find(a.N.Space); it != prefixes_.end()) {
        out_ += it->second + ":";
      } else {
        std::string p = "a" + std::to_string(gen++);
        out_ += "xmlns:" + p + "=\"" + Escape(a.N.Space) + "\" " + p + ":";
      }
    }
    out_ += a.N.Local;
    out_ += "=\"";
    AppendEscaped(out_, a.Value);
    out_ += '"';
  }
  out_ += '>';
  return *this;
}

Writer& Writer::Text(std::string_view text) {
  AppendEscaped(out_, text);
  return *this;
}

Writer& Writer::Leaf(std::string_view space, std::string_view local, std::string_view text) {
  Open(space, local);
  if (text.empty()) {
    // "<x>" becomes "<x/>".
    out_.back() = '/';
    out_ += '>';
    open_.pop_back();
    if (open_.empty()) rootDone_ = true;
    return *this;
  }
  Text(text);
  return Close();
}

Writer& Writer::Fragment(std::string_view xml) {
  out_ += xml;
  return *this;
}

Writer& Writer::Close() {
  if (open_.empty()) return *this;
  out_ += "</";
  out_ += open_.back().tag;
  out_ += '>';
  open_.pop_back();
  if (open_.empty()) rootDone_ = true;
  return *this;
}

std::string Writer::Take() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

}  // namespace tavmo::xml
