#include "xml.h"

#include <stdlib.h>
#include <string.h>

namespace svg {

bool Str::eq(const char* s) const {
  size_t k = strlen(s);
  return k == n && memcmp(p, s, n) == 0;
}

const Str* Node::attr(const char* n) const {
  for (const Attr& a : attrs)
    if (a.name.eq(n)) return &a.value;
  return nullptr;
}

Doc::~Doc() {
  for (Node* n : nodes_) delete n;
  for (char* b : blocks_) free(b);
}

Node* Doc::make() {
  Node* n = new Node();
  nodes_.push_back(n);
  return n;
}

char* Doc::keep(size_t n) {
  char* b = static_cast<char*>(malloc(n ? n : 1));
  if (b == nullptr) __builtin_trap();
  blocks_.push_back(b);
  return b;
}

static void appendText(char* out, size_t cap, size_t* len, const char* s) {
  while (*s && *len + 1 < cap) out[(*len)++] = *s++;
  out[*len] = 0;
}

static void appendNumber(char* out, size_t cap, size_t* len, unsigned v) {
  char digits[12];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && k < 11);
  while (k > 0 && *len + 1 < cap) out[(*len)++] = digits[--k];
  out[*len] = 0;
}

bool Doc::fail(const char* what, const char* at) {
  unsigned line = 1;
  for (const char* c = begin_; c < at; ++c)
    if (*c == '\n') ++line;
  size_t len = 0;
  appendText(err_, sizeof err_, &len, what);
  appendText(err_, sizeof err_, &len, " at line ");
  appendNumber(err_, sizeof err_, &len, line);
  return false;
}

static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

static Str localName(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == ':') return Str{p + i + 1, n - i - 1};
  }
  return Str{p, n};
}

static size_t putUtf8(char* out, uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Expands the predefined entities and character references of p[0..n).
bool Doc::expand(const char* p, size_t n, Str* out, const char* at) {
  if (memchr(p, '&', n) == nullptr) {
    *out = Str{p, n};
    return true;
  }
  char* b = keep(n);  // an expansion is never longer than its reference
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    if (p[i] != '&') {
      b[k++] = p[i++];
      continue;
    }
    const char* semi = static_cast<const char*>(memchr(p + i, ';', n - i));
    if (semi == nullptr) return fail("an entity reference without ';'", at);
    Str ref{p + i + 1, static_cast<size_t>(semi - (p + i + 1))};
    if (ref.eq("lt")) {
      b[k++] = '<';
    } else if (ref.eq("gt")) {
      b[k++] = '>';
    } else if (ref.eq("amp")) {
      b[k++] = '&';
    } else if (ref.eq("quot")) {
      b[k++] = '"';
    } else if (ref.eq("apos")) {
      b[k++] = '\'';
    } else if (ref.n >= 2 && ref.p[0] == '#') {
      uint32_t c = 0;
      bool hex = ref.p[1] == 'x' || ref.p[1] == 'X';
      size_t j = hex ? 2 : 1;
      if (j >= ref.n) return fail("an empty character reference", at);
      for (; j < ref.n; ++j) {
        char d = ref.p[j];
        uint32_t v;
        if (d >= '0' && d <= '9') {
          v = static_cast<uint32_t>(d - '0');
        } else if (hex && d >= 'a' && d <= 'f') {
          v = static_cast<uint32_t>(d - 'a' + 10);
        } else if (hex && d >= 'A' && d <= 'F') {
          v = static_cast<uint32_t>(d - 'A' + 10);
        } else {
          return fail("a bad character reference", at);
        }
        c = c * (hex ? 16 : 10) + v;
        if (c > 0x10FFFF) return fail("a character reference out of range", at);
      }
      if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return fail("a character reference out of range", at);
      // "&#1;" is 4 bytes and expands to at most 4 bytes.
      k += putUtf8(b + k, c);
    } else {
      return fail("an undefined entity", at);
    }
    i = static_cast<size_t>(semi - p) + 1;
  }
  *out = Str{b, k};
  return true;
}

static const char* findSeq(const char* p, const char* end, const char* seq) {
  size_t k = strlen(seq);
  for (; p + k <= end; ++p)
    if (memcmp(p, seq, k) == 0) return p;
  return nullptr;
}

bool Doc::parse(const char* p, size_t n) {
  begin_ = p;
  const char* end = p + n;
  // A byte order mark is skipped.
  if (n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF)
    p += 3;
  std::vector<Node*> open;
  const size_t kMaxDepth = 256;
  while (p < end) {
    if (*p != '<') {
      const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
      if (lt == nullptr) lt = end;
      if (open.empty()) {
        for (const char* c = p; c < lt; ++c)
          if (!isSpace(*c)) return fail("text outside the root element", c);
      } else {
        Node* t = make();
        if (!expand(p, static_cast<size_t>(lt - p), &t->text, p)) return false;
        t->parent = open.back();
        open.back()->kids.push_back(t);
      }
      p = lt;
      continue;
    }
    if (end - p >= 4 && memcmp(p, "<!--", 4) == 0) {
      const char* e = findSeq(p + 4, end, "-->");
      if (e == nullptr) return fail("an unclosed comment", p);
      p = e + 3;
      continue;
    }
    if (end - p >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
      const char* e = findSeq(p + 9, end, "]]>");
      if (e == nullptr) return fail("an unclosed CDATA section", p);
      if (open.empty()) return fail("CDATA outside the root element", p);
      Node* t = make();
      t->text = Str{p + 9, static_cast<size_t>(e - (p + 9))};
      t->parent = open.back();
      open.back()->kids.push_back(t);
      p = e + 3;
      continue;
    }
    if (end - p >= 2 && p[1] == '?') {
      const char* e = findSeq(p + 2, end, "?>");
      if (e == nullptr) return fail("an unclosed processing instruction", p);
      p = e + 2;
      continue;
    }
    if (end - p >= 2 && p[1] == '!') {
      // A document type declaration: skipped whole, internal subset too;
      // nothing it declares is used.
      const char* c = p + 2;
      int bracket = 0;
      for (; c < end; ++c) {
        if (*c == '[') ++bracket;
        if (*c == ']') --bracket;
        if (*c == '>' && bracket <= 0) break;
      }
      if (c >= end) return fail("an unclosed declaration", p);
      p = c + 1;
      continue;
    }
    if (end - p >= 2 && p[1] == '/') {
      const char* c = p + 2;
      const char* nameStart = c;
      while (c < end && isNameChar(*c)) ++c;
      Str name = localName(nameStart, static_cast<size_t>(c - nameStart));
      while (c < end && isSpace(*c)) ++c;
      if (c >= end || *c != '>') return fail("a malformed end tag", p);
      if (open.empty()) return fail("an end tag without a start tag", p);
      Node* top = open.back();
      if (top->name.n != name.n || memcmp(top->name.p, name.p, name.n) != 0)
        return fail("an end tag that does not match its start tag", p);
      open.pop_back();
      p = c + 1;
      continue;
    }
    // A start tag.
    const char* c = p + 1;
    const char* nameStart = c;
    while (c < end && isNameChar(*c)) ++c;
    if (c == nameStart) return fail("a malformed tag", p);
    if (open.empty() && root_ != nullptr) return fail("a second root element", p);
    if (open.size() >= kMaxDepth) return fail("elements nested too deep", p);
    Node* el = make();
    el->name = localName(nameStart, static_cast<size_t>(c - nameStart));
    bool selfClosed = false;
    for (;;) {
      while (c < end && isSpace(*c)) ++c;
      if (c >= end) return fail("an unclosed start tag", p);
      if (*c == '>') {
        ++c;
        break;
      }
      if (*c == '/') {
        if (c + 1 >= end || c[1] != '>') return fail("a malformed start tag", c);
        selfClosed = true;
        c += 2;
        break;
      }
      const char* an = c;
      while (c < end && isNameChar(*c)) ++c;
      if (c == an) return fail("a malformed attribute", c);
      Str aname{an, static_cast<size_t>(c - an)};
      while (c < end && isSpace(*c)) ++c;
      if (c >= end || *c != '=') return fail("an attribute without a value", an);
      ++c;
      while (c < end && isSpace(*c)) ++c;
      if (c >= end || (*c != '"' && *c != '\'')) return fail("an attribute value without quotes", an);
      char q = *c++;
      const char* vs = c;
      const char* ve = static_cast<const char*>(memchr(c, q, static_cast<size_t>(end - c)));
      if (ve == nullptr) return fail("an unclosed attribute value", an);
      if (memchr(vs, '<', static_cast<size_t>(ve - vs)) != nullptr) return fail("'<' in an attribute value", an);
      Attr a;
      // Namespace declarations are not attributes of the drawing.
      if (aname.n >= 5 && memcmp(aname.p, "xmlns", 5) == 0 && (aname.n == 5 || aname.p[5] == ':')) {
        c = ve + 1;
        continue;
      }
      a.name = localName(aname.p, aname.n);
      a.qname = aname;
      for (const Attr& seen : el->attrs)
        if (seen.qname.n == aname.n && memcmp(seen.qname.p, aname.p, aname.n) == 0)
          return fail("a repeated attribute", an);
      if (!expand(vs, static_cast<size_t>(ve - vs), &a.value, an)) return false;
      el->attrs.push_back(a);
      c = ve + 1;
    }
    if (open.empty()) {
      root_ = el;
    } else {
      el->parent = open.back();
      open.back()->kids.push_back(el);
    }
    if (!selfClosed) open.push_back(el);
    p = c;
  }
  if (!open.empty()) return fail("an element left open", end);
  if (root_ == nullptr) return fail("no root element", end);
  return true;
}

}  // namespace svg
