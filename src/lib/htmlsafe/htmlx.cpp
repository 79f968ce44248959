// The CSS inliner and the HTML-to-text writer over gumbo's document tree,
// with our own serialiser and a small CSS selector engine.
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "lib/htmlsafe/htmlsafe.h"

namespace tavmo::htmlsafe {
namespace {

std::string lowerText(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string trimText(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct Doc {
  GumboOutput* out = nullptr;
  explicit Doc(std::string_view html) : out(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~Doc() {
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

std::string tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece p = e.original_tag;
  gumbo_tag_from_original_text(&p);
  return lowerText(std::string_view(p.data, p.length));
}

const char* attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

// ---- serialiser (the HTML fragment serialisation algorithm) ----

// Per element, attributes set by the inliner (style), replacing the parsed ones.
using Overrides = std::map<const GumboNode*, std::string>;
using Replaced = std::map<const GumboNode*, std::string>;  // style elements' new text ("" removed)

bool isVoid(const std::string& n) {
  static const std::set<std::string> v = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                          "link", "meta", "source", "track", "wbr", "basefont", "bgsound",
                                          "frame", "keygen", "param"};
  return v.count(n) > 0;
}

bool isRawParent(const std::string& n) {
  static const std::set<std::string> v = {"style", "script", "xmp", "iframe", "noembed", "noframes",
                                          "plaintext", "noscript"};
  return v.count(n) > 0;
}

void escapeInto(std::string& out, std::string_view s, bool attrMode) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '&') out += "&amp;";
    else if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      out += "&nbsp;";
      ++i;
    } else if (attrMode && c == '"') out += "&quot;";
    else if (!attrMode && c == '<') out += "&lt;";
    else if (!attrMode && c == '>') out += "&gt;";
    else out += c;
  }
}

void serialize(const GumboNode* n, std::string& out, const Overrides& ov, const Replaced& rep, bool rawParent) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: {
      const GumboDocument& d = n->v.document;
      if (d.has_doctype) {
        out += "<!DOCTYPE ";
        out += d.name;
        out += ">";
      }
      for (unsigned i = 0; i < d.children.length; ++i)
        serialize(static_cast<const GumboNode*>(d.children.data[i]), out, ov, rep, false);
      return;
    }
    case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE:
      if (rawParent) out += n->v.text.text;
      else escapeInto(out, n->v.text.text, false);
      return;
    case GUMBO_NODE_CDATA: out += "<![CDATA["; out += n->v.text.text; out += "]]>"; return;
    case GUMBO_NODE_COMMENT: out += "<!--"; out += n->v.text.text; out += "-->"; return;
    case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
      const GumboElement& e = n->v.element;
      auto r = rep.find(n);
      if (r != rep.end() && r->second.empty()) return;  // a removed style element
      std::string name = tagName(e);
      out += '<';
      out += name;
      auto o = ov.find(n);
      bool styleWritten = false;
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        out += ' ';
        out += a->name;
        out += "=\"";
        if (o != ov.end() && !styleWritten && std::string_view(a->name) == "style") {
          escapeInto(out, o->second, true);
          styleWritten = true;
        } else {
          escapeInto(out, a->value, true);
        }
        out += '"';
      }
      if (o != ov.end() && !styleWritten) {
        out += " style=\"";
        escapeInto(out, o->second, true);
        out += '"';
      }
      out += '>';
      if (isVoid(name)) return;
      if (r != rep.end()) {
        out += r->second;
      } else {
        bool raw = isRawParent(name);
        for (unsigned i = 0; i < e.children.length; ++i)
          serialize(static_cast<const GumboNode*>(e.children.data[i]), out, ov, rep, raw);
      }
      out += "</";
      out += name;
      out += '>';
      return;
    }
  }
}

// ---- CSS ----

struct CssRule {
  std::string selector, body;
};

struct Decl {
  std::string prop, value;
  bool important = false;
};

std::string stripComments(std::string css) {
  while (true) {
    size_t a = css.find("/*");
    if (a == std::string::npos) return css;
    size_t b = css.find("*/", a + 2);
    if (b == std::string::npos) return css.substr(0, a);
    css.erase(a, b + 2 - a);
  }
}

void splitRules(const std::string& text, std::vector<CssRule>& rules, std::vector<std::string>& atRules) {
  std::string css = stripComments(text);
  size_t pos = 0;
  while (true) {
    size_t open = css.find('{', pos);
    if (open == std::string::npos) return;
    std::string prelude = trimText(std::string_view(css).substr(pos, open - pos));
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = open; i < css.size(); ++i) {
      if (css[i] == '{') ++depth;
      else if (css[i] == '}') {
        if (depth == 1) { close = i; break; }
        --depth;
      }
    }
    if (close == std::string::npos) return;
    std::string body = css.substr(open + 1, close - open - 1);
    if (!prelude.empty() && prelude[0] == '@') atRules.push_back(prelude + "{" + body + "}");
    else if (!prelude.empty()) rules.push_back({prelude, body});
    pos = close + 1;
  }
}

std::vector<Decl> parseDecls(std::string_view body) {
  std::vector<Decl> out;
  size_t at = 0;
  while (at <= body.size()) {
    size_t semi = body.find(';', at);
    std::string_view piece = body.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at);
    size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      Decl d{lowerText(trimText(piece.substr(0, colon))), trimText(piece.substr(colon + 1)), false};
      std::string lv = lowerText(d.value);
      if (lv.size() >= 10 && lv.compare(lv.size() - 10, 10, "!important") == 0) {
        d.value = trimText(std::string_view(d.value).substr(0, d.value.size() - 10));
        d.important = true;
      }
      if (!d.prop.empty() && !d.value.empty()) out.push_back(std::move(d));
    }
    if (semi == std::string_view::npos) break;
    at = semi + 1;
  }
  return out;
}

// A compiled selector: compounds joined by combinators, matched right to left.
struct AttrTest {
  std::string name, op, value;
};
struct Compound {
  std::string tag;  // "" or "*" for any
  std::vector<std::string> ids, classes;
  std::vector<AttrTest> attrs;
  std::vector<std::string> pseudos;  // first-child, last-child, only-child
  char comb = 0;                     // combinator to the compound on the left: ' ', '>', '+', '~'
};
struct Selector {
  std::vector<Compound> parts;
  int spec[3] = {0, 0, 0};
};

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool compile(const std::string& text, Selector& sel) {
  size_t i = 0;
  const std::string& s = text;
  char pending = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (!sel.parts.empty() && pending == 0) pending = ' ';
      continue;
    }
    if (s[i] == '>' || s[i] == '+' || s[i] == '~') {
      if (sel.parts.empty()) return false;
      pending = s[i++];
      continue;
    }
    Compound c;
    c.comb = sel.parts.empty() ? 0 : pending;
    if (!sel.parts.empty() && pending == 0) return false;
    pending = 0;
    bool any = false;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '>' && s[i] != '+' &&
           s[i] != '~') {
      auto ident = [&]() {
        size_t b = i;
        while (i < s.size() && identChar(s[i])) ++i;
        return s.substr(b, i - b);
      };
      if (s[i] == '*') { ++i; c.tag = "*"; any = true; continue; }
      if (identChar(s[i])) {
        if (any) return false;
        c.tag = lowerText(ident());
        sel.spec[2]++;
        any = true;
        continue;
      }
      any = true;
      if (s[i] == '#') { ++i; std::string v = ident(); if (v.empty()) return false; c.ids.push_back(v); sel.spec[0]++; continue; }
      if (s[i] == '.') { ++i; std::string v = ident(); if (v.empty()) return false; c.classes.push_back(v); sel.spec[1]++; continue; }
      if (s[i] == '[') {
        size_t close = s.find(']', i);
        if (close == std::string::npos) return false;
        std::string in = trimText(std::string_view(s).substr(i + 1, close - i - 1));
        i = close + 1;
        AttrTest t;
        size_t op = in.find_first_of("~|^$*=");
        if (op == std::string::npos) {
          t.name = lowerText(in);
        } else {
          t.name = lowerText(trimText(std::string_view(in).substr(0, op)));
          size_t eq = in.find('=', op);
          if (eq == std::string::npos || eq > op + 1) return false;
          t.op = in.substr(op, eq - op + 1);
          std::string v = trimText(std::string_view(in).substr(eq + 1));
          if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
          t.value = v;
        }
        if (t.name.empty()) return false;
        c.attrs.push_back(t);
        sel.spec[1]++;
        continue;
      }
      if (s[i] == ':') {
        ++i;
        std::string p = lowerText(ident());
        if (p != "first-child" && p != "last-child" && p != "only-child") return false;
        c.pseudos.push_back(p);
        sel.spec[1]++;
        continue;
      }
      return false;
    }
    if (!any) return false;
    sel.parts.push_back(std::move(c));
  }
  return !sel.parts.empty() && pending == 0;
}

const GumboNode* prevElement(const GumboNode* n) {
  if (!n->parent) return nullptr;
  const GumboVector* kids = n->parent->type == GUMBO_NODE_DOCUMENT ? &n->parent->v.document.children
                                                                     : &n->parent->v.element.children;
  for (long i = static_cast<long>(n->index_within_parent) - 1; i >= 0; --i) {
    auto* k = static_cast<const GumboNode*>(kids->data[i]);
    if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEMPLATE) return k;
  }
  return nullptr;
}

const GumboNode* nextElement(const GumboNode* n) {
  if (!n->parent) return nullptr;
  const GumboVector* kids = n->parent->type == GUMBO_NODE_DOCUMENT ? &n->parent->v.document.children
                                                                     : &n->parent->v.element.children;
  for (unsigned i = n->index_within_parent + 1; i < kids->length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids->data[i]);
    if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEMPLATE) return k;
  }
  return nullptr;
}

bool hasWord(const std::string& list, const std::string& w) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    size_t j = i;
    while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
    if (j > i && list.compare(i, j - i, w) == 0) return true;
    i = j;
  }
  return false;
}

bool matchCompound(const GumboNode* n, const Compound& c) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return false;
  const GumboElement& e = n->v.element;
  if (!c.tag.empty() && c.tag != "*" && tagName(e) != c.tag) return false;
  for (const auto& id : c.ids) {
    const char* v = attr(e, "id");
    if (!v || id != v) return false;
  }
  for (const auto& cl : c.classes) {
    const char* v = attr(e, "class");
    if (!v || !hasWord(v, cl)) return false;
  }
  for (const auto& t : c.attrs) {
    const char* pv = attr(e, t.name.c_str());
    if (!pv) return false;
    std::string v = pv;
    if (t.op.empty()) continue;
    bool ok = t.op == "=" ? v == t.value
              : t.op == "~=" ? hasWord(v, t.value)
              : t.op == "|=" ? (v == t.value || v.rfind(t.value + "-", 0) == 0)
              : t.op == "^=" ? (!t.value.empty() && v.rfind(t.value, 0) == 0)
              : t.op == "$=" ? (!t.value.empty() && v.size() >= t.value.size() &&
                                v.compare(v.size() - t.value.size(), t.value.size(), t.value) == 0)
              : t.op == "*=" ? (!t.value.empty() && v.find(t.value) != std::string::npos)
                             : false;
    if (!ok) return false;
  }
  for (const auto& p : c.pseudos) {
    bool first = prevElement(n) == nullptr, last = nextElement(n) == nullptr;
    if ((p == "first-child" && !first) || (p == "last-child" && !last) || (p == "only-child" && !(first && last)))
      return false;
  }
  return true;
}

bool matchFrom(const GumboNode* n, const Selector& s, long k) {
  if (!matchCompound(n, s.parts[static_cast<size_t>(k)])) return false;
  if (k == 0) return true;
  char comb = s.parts[static_cast<size_t>(k)].comb;
  if (comb == '>') {
    const GumboNode* p = n->parent;
    return p && p->type == GUMBO_NODE_ELEMENT && matchFrom(p, s, k - 1);
  }
  if (comb == ' ') {
    for (const GumboNode* p = n->parent; p && p->type == GUMBO_NODE_ELEMENT; p = p->parent)
      if (matchFrom(p, s, k - 1)) return true;
    return false;
  }
  if (comb == '+') {
    const GumboNode* p = prevElement(n);
    return p && matchFrom(p, s, k - 1);
  }
  for (const GumboNode* p = prevElement(n); p; p = prevElement(p))
    if (matchFrom(p, s, k - 1)) return true;
  return false;
}

void elementsInOrder(const GumboNode* n, std::vector<const GumboNode*>& out) {
  const GumboVector* kids = nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
  else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
    out.push_back(n);
    kids = &n->v.element.children;
  }
  if (!kids) return;
  for (unsigned i = 0; i < kids->length; ++i) elementsInOrder(static_cast<const GumboNode*>(kids->data[i]), out);
}

std::string textOf(const GumboNode* n) {
  std::string r;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE || k->type == GUMBO_NODE_CDATA)
      r += k->v.text.text;
  }
  return r;
}

const char* const kStateful[] = {":hover", ":focus", ":active", ":visited", "::", ":before", ":after",
                                 ":target", ":checked", ":link"};

struct Applied {
  int spec[3];
  long order;
  bool imp;
  std::string prop, value;
};

// ---- text ----

struct TextWriter {
  std::string out;
  int pending = 0;
  bool wrote = false;
  void write(std::string_view piece) {
    if (piece.empty()) return;
    out.append(static_cast<size_t>(pending), '\n');
    pending = 0;
    out += piece;
    wrote = true;
  }
  void breakLines(int n) {
    if (wrote) pending = std::max(pending, n);
  }
  bool endsWithSpace() const { return out.empty() || out.back() == ' ' || out.back() == '\n'; }
  std::string result() const {
    std::string r;
    size_t at = 0;
    while (at <= out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      r += line;
      if (nl == std::string::npos) break;
      r += '\n';
      at = nl + 1;
    }
    return trimText(r);
  }
};

int blockBreaks(const std::string& n) {
  static const std::map<std::string, int> b = {
      {"p", 2},       {"div", 1},    {"h1", 2},     {"h2", 2},   {"h3", 2},         {"h4", 2},      {"h5", 2},
      {"h6", 2},      {"ul", 2},     {"ol", 2},     {"table", 2}, {"tr", 1},        {"blockquote", 2},
      {"section", 2}, {"article", 2}, {"footer", 2}, {"main", 2}, {"hr", 2},        {"center", 1},  {"pre", 2},
      {"header", 2},  {"dl", 2},     {"dt", 1},     {"dd", 1},   {"address", 2},   {"figure", 2}};
  auto it = b.find(n);
  return it == b.end() ? 0 : it->second;
}

bool hiddenElement(const GumboElement& e, const std::string& name) {
  if (const char* st = attr(e, "style")) {
    std::string v = lowerText(st);
    v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
    if (v.find("display:none") != std::string::npos || v.find("mso-hide:all") != std::string::npos) return true;
  }
  if (attr(e, "hidden")) return true;
  const char* ah = attr(e, "aria-hidden");
  return ah && lowerText(ah) == "true" && name != "a";
}

// Unicode white space except U+00A0, as UTF-8 lengths at s[i] (0 when none).
size_t spaceAt(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE1 && s.compare(i, 3, "\xE1\x9A\x80") == 0) return 3;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  if (c == 0xE3 && s.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
  return 0;
}

void textRule(TextWriter& w, const std::string& s) {
  std::string r;
  bool leading = true, inSpace = false, other = false;
  for (size_t i = 0; i < s.size();) {
    size_t sp = spaceAt(s, i);
    if (sp) {
      inSpace = true;
      i += sp;
      continue;
    }
    if (inSpace) {
      if (leading) {
        if (w.wrote && w.pending == 0 && !w.endsWithSpace()) r += ' ';
      } else {
        r += ' ';
      }
      inSpace = false;
    }
    leading = false;
    other = true;
    if (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      r += ' ';
      i += 2;
    } else {
      r += s[i++];
    }
  }
  if (inSpace) {
    if (other) r += ' ';
    else if (w.wrote && w.pending == 0 && !w.endsWithSpace()) r += ' ';
  }
  w.write(r);
}

void textNode(TextWriter& w, const GumboNode* n);

void textChildren(TextWriter& w, const GumboVector& kids) {
  for (unsigned i = 0; i < kids.length; ++i) textNode(w, static_cast<const GumboNode*>(kids.data[i]));
}

void textNode(TextWriter& w, const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: textChildren(w, n->v.document.children); return;
    case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA: textRule(w, n->v.text.text); return;
    case GUMBO_NODE_COMMENT: return;
    case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: break;
  }
  const GumboElement& e = n->v.element;
  std::string name = tagName(e);
  if (name == "br") {
    if (w.wrote) ++w.pending;
    return;
  }
  if (name == "img") {
    if (const char* alt = attr(e, "alt")) w.write(trimText(alt));
    return;
  }
  if (name == "head" || name == "style" || name == "title" || name == "script" || name == "noscript" ||
      name == "template")
    return;
  const char* dt = attr(e, "data-text");
  if (hiddenElement(e, name) || (dt && std::string_view(dt) == "skip")) return;
  int br = blockBreaks(name);
  if (br) w.breakLines(br);
  if (name == "a") {
    TextWriter inner;
    textChildren(inner, e.children);
    std::string label = trimText(inner.result());
    const char* h = attr(e, "href");
    std::string href = h ? trimText(h) : "";
    std::string mode = dt ? dt : "";
    if (mode == "href" && !href.empty() && href[0] != '#') w.write(href);
    else if (mode == "label") w.write(label);
    else if (href.empty() || href[0] == '#') w.write(label);
    else if (label.empty() || label == href || "mailto:" + label == href) w.write(href);
    else w.write(label + ": " + href);
    if (br) w.breakLines(br);
    return;
  }
  if ((name == "td" || name == "th") && n->index_within_parent > 0) w.write(" ");
  if (name == "hr") w.write("----");
  if (name == "li") {
    w.breakLines(1);
    w.write("- ");
  }
  textChildren(w, e.children);
  if (br) w.breakLines(br);
  if (name == "li") w.breakLines(1);
}

}  // namespace

std::optional<std::string> InlineCSS(std::string_view html, std::string* err) {
  Doc doc(html);
  if (!doc.out || !doc.out->document) {
    if (err) *err = "inline css: the HTML could not be parsed";
    return std::nullopt;
  }
  std::vector<const GumboNode*> all;
  elementsInOrder(doc.out->document, all);
  std::vector<const GumboNode*> styles;
  for (const auto* n : all) {
    if (tagName(n->v.element) != "style") continue;
    const char* keep = attr(n->v.element, "data-inline");
    if (keep && std::string_view(keep) == "keep") continue;
    styles.push_back(n);
  }
  if (styles.empty()) return std::string(html);

  std::vector<std::string> leftover;
  std::map<const GumboNode*, std::vector<Applied>> applied;
  long order = 0;
  for (const auto* st : styles) {
    std::vector<CssRule> rules;
    std::vector<std::string> atRules;
    splitRules(textOf(st), rules, atRules);
    for (auto& a : atRules) leftover.push_back(std::move(a));
    for (const auto& rule : rules) {
      size_t at = 0;
      while (at <= rule.selector.size()) {
        size_t comma = rule.selector.find(',', at);
        std::string sel = trimText(std::string_view(rule.selector).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? rule.selector.size() + 1 : comma + 1;
        if (sel.empty()) continue;
        bool stateful = std::any_of(std::begin(kStateful), std::end(kStateful),
                                    [&](const char* m) { return sel.find(m) != std::string::npos; });
        Selector compiled;
        if (stateful || !compile(sel, compiled)) {
          leftover.push_back(sel + "{" + rule.body + "}");
          continue;
        }
        auto decls = parseDecls(rule.body);
        for (const auto* n : all) {
          if (!matchFrom(n, compiled, static_cast<long>(compiled.parts.size()) - 1)) continue;
          for (const auto& d : decls)
            applied[n].push_back({{compiled.spec[0], compiled.spec[1], compiled.spec[2]}, order++, d.important, d.prop,
                                  d.value});
        }
      }
    }
  }

  Overrides ov;
  for (auto& [n, list] : applied) {
    std::stable_sort(list.begin(), list.end(), [](const Applied& a, const Applied& b) {
      if (a.imp != b.imp) return !a.imp;
      for (int k = 0; k < 3; ++k)
        if (a.spec[k] != b.spec[k]) return a.spec[k] < b.spec[k];
      return false;
    });
    std::map<std::string, std::string> values;
    std::vector<std::string> props;
    auto set = [&](const std::string& p, std::string v) {
      if (!values.count(p)) props.push_back(p);
      values[p] = std::move(v);
    };
    for (const auto& a : list) set(a.prop, a.imp ? a.value + " !important" : a.value);
    const char* own = attr(n->v.element, "style");
    for (const auto& d : parseDecls(own ? own : "")) {
      auto it = values.find(d.prop);
      bool held = it != values.end() && it->second.size() >= 10 &&
                  it->second.compare(it->second.size() - 10, 10, "!important") == 0;
      if (held && !d.important) continue;
      set(d.prop, d.important ? d.value + " !important" : d.value);
    }
    std::string style;
    for (const auto& p : props) {
      std::string decl = p + ": " + values[p];
      // Rules of style elements are not checked by the sanitiser: what becomes
      // an attribute is checked here.
      if (UnsafeStyle(decl)) continue;
      if (!style.empty()) style += "; ";
      style += decl;
    }
    ov[n] = style;
  }

  Replaced rep;
  for (size_t k = 0; k < styles.size(); ++k) rep[styles[k]] = "";
  if (!leftover.empty()) {
    std::string text;
    for (size_t k = 0; k < leftover.size(); ++k) text += (k ? "\n" : "") + leftover[k];
    // The joined text must not end the element early.
    for (size_t p; (p = lowerText(text).find("</style")) != std::string::npos;) text.replace(p, 2, "<\\/");
    if (text.empty()) text = " ";
    rep[styles[0]] = text;
  }
  std::string out;
  out.reserve(html.size());
  serialize(doc.out->document, out, ov, rep, false);
  return out;
}

std::string Text(std::string_view html) {
  Doc doc(html);
  if (!doc.out || !doc.out->document) return {};
  TextWriter w;
  textNode(w, doc.out->document);
  return w.result();
}

}  // namespace tavmo::htmlsafe
