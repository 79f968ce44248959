#include "lib/htmlsafe/tokenizer.h"

#include <algorithm>
#include <cstring>

#include "lib/htmlsafe/entities.h"

namespace tavmo::htmlsafe {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWS(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\r'; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points that numeric references in the C1 range stand for.
const uint32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                          0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                          0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Longest named reference at s (after the "&"); its length or 0.
size_t matchNamed(std::string_view s, const char** value) {
  using internal::kEntities;
  using internal::kEntityCount;
  size_t maxLen = std::min<size_t>(s.size(), 32);
  for (size_t len = maxLen; len >= 1; --len) {
    std::string_view pre = s.substr(0, len);
    size_t lo = 0, hi = kEntityCount;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (std::string_view(kEntities[mid].name) < pre) lo = mid + 1;
      else hi = mid;
    }
    if (lo < kEntityCount && std::string_view(kEntities[lo].name) == pre) {
      *value = kEntities[lo].value;
      return len;
    }
  }
  return 0;
}

// Consumes a character reference at s[i] == '&'; appends the result, returns the new index.
size_t charRef(std::string_view s, size_t i, bool inAttr, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    size_t k = j + 1;
    bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
    if (hex) ++k;
    size_t digits = k;
    uint64_t cp = 0;
    while (k < s.size() && (hex ? isHex(s[k]) : isDigit(s[k]))) {
      int d = isDigit(s[k]) ? s[k] - '0' : (lowerAscii(s[k]) - 'a' + 10);
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      ++k;
    }
    if (k == digits) {
      out += '&';
      return i + 1;
    }
    if (k < s.size() && s[k] == ';') ++k;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F) cp = kC1[cp - 0x80];
    appendUTF8(out, static_cast<uint32_t>(cp));
    return k;
  }
  const char* value = nullptr;
  size_t len = matchNamed(s.substr(j), &value);
  if (len == 0) {
    out += '&';
    return i + 1;
  }
  bool endsSemi = s[j + len - 1] == ';';
  if (inAttr && !endsSemi && j + len < s.size() && (s[j + len] == '=' || isAlnum(s[j + len]))) {
    out.append(s.substr(i, 1 + len));
    return j + len;
  }
  out += value;
  return j + len;
}

enum class State {
  Data, RCData, RawText, ScriptData, PlainText, TagOpen, EndTagOpen, TagName,
  RCDataLT, RCDataEndOpen, RCDataEndName, RawTextLT, RawTextEndOpen, RawTextEndName,
  ScriptLT, ScriptEndOpen, ScriptEndName, ScriptEscapeStart, ScriptEscapeStartDash, ScriptEscaped,
  ScriptEscapedDash, ScriptEscapedDashDash, ScriptEscapedLT, ScriptEscapedEndOpen, ScriptEscapedEndName,
  ScriptDoubleEscapeStart, ScriptDoubleEscaped, ScriptDoubleEscapedDash, ScriptDoubleEscapedDashDash,
  ScriptDoubleEscapedLT, ScriptDoubleEscapeEnd,
  BeforeAttrName, AttrName, AfterAttrName, BeforeAttrValue, AttrValueDQ, AttrValueSQ, AttrValueUQ,
  AfterAttrValueQ, SelfClosingStartTag, BogusComment, MarkupDecl, CommentStart, CommentStartDash, Comment,
  CommentLT, CommentLTBang, CommentLTBangDash, CommentLTBangDashDash, CommentEndDash, CommentEnd,
  CommentEndBang, Doctype, BeforeDoctypeName, DoctypeName, AfterDoctypeName, BogusDoctype,
};

// HTML start tags that end foreign (svg, math) content in a browser.
bool breaksOut(const Token& t) {
  static const char* const kNames[] = {
      "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1",
      "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol",
      "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul",
      "var"};
  for (const char* n : kNames)
    if (t.name == n) return true;
  if (t.name == "font") {
    for (const auto& a : t.attrs)
      if (a.first == "color" || a.first == "face" || a.first == "size") return true;
  }
  return false;
}

struct Tokenizer {
  std::string_view s;
  size_t i = 0;
  State st = State::Data;
  std::vector<Token> out;
  Token cur;            // tag, comment or doctype being built
  std::string text;     // pending text
  size_t textBegin = 0;
  bool textRaw = false;
  std::string attrName, attrValue;
  bool inAttr = false;
  std::string lastStart;  // the appropriate end tag name
  std::string tmp;        // temporary buffer of the end-tag-name and double-escape states
  size_t markupBegin = 0;
  // Open svg/math elements: inside them browsers read style, title and script
  // as markup, not raw text, so no raw-text state is entered there.
  int foreign = 0;

  void flushText(size_t at) {
    if (!text.empty()) {
      Token t;
      t.kind = Token::Text;
      t.data = std::move(text);
      t.begin = textBegin;
      t.end = at;
      t.raw_text = textRaw;
      out.push_back(std::move(t));
    }
    text.clear();
    textBegin = at;
  }
  void startTag(Token::Kind k, size_t at) {
    flushText(at);
    cur = Token();
    cur.kind = k;
    cur.begin = at;
  }
  void beginAttr() {
    finishAttr();
    inAttr = true;
  }
  void finishAttr() {
    if (!inAttr) return;
    inAttr = false;
    bool dup = std::any_of(cur.attrs.begin(), cur.attrs.end(), [&](const auto& a) { return a.first == attrName; });
    if (!dup && cur.kind == Token::StartTag) cur.attrs.emplace_back(attrName, attrValue);
    attrName.clear();
    attrValue.clear();
  }
  void emitCurrent(size_t end) {
    finishAttr();
    cur.end = end;
    textBegin = end;
    if (cur.kind == Token::EndTag) {
      cur.attrs.clear();
      cur.self_closing = false;
    }
    if (cur.kind == Token::EndTag && foreign > 0 && (cur.name == "svg" || cur.name == "math")) --foreign;
    if (cur.kind == Token::StartTag && foreign > 0 && breaksOut(cur)) foreign = 0;
    if (cur.kind == Token::StartTag && foreign > 0) {
      if ((cur.name == "svg" || cur.name == "math") && !cur.self_closing) ++foreign;
      st = State::Data;
    } else if (cur.kind == Token::StartTag && (cur.name == "svg" || cur.name == "math")) {
      if (!cur.self_closing) foreign = 1;
      st = State::Data;
    } else if (cur.kind == Token::StartTag) {
      lastStart = cur.name;
      const std::string& n = cur.name;
      // A self-closing slash does not stop raw text (browsers ignore it on these).
      if (n == "title" || n == "textarea") st = State::RCData;
      else if (n == "style" || n == "xmp" || n == "iframe" || n == "noembed" || n == "noframes" ||
               n == "noscript")
        st = State::RawText;
      else if (n == "script") st = State::ScriptData;
      else if (n == "plaintext") st = State::PlainText;
      else st = State::Data;
    } else if (cur.kind != Token::Text) {
      st = State::Data;
    }
    out.push_back(std::move(cur));
    cur = Token();
    textRaw = st != State::Data;
  }
  bool appropriate() const { return !lastStart.empty() && cur.name == lastStart; }

  // In RCDATA, RAWTEXT and script data: an end tag name being read.
  // Returns true when handled (the tag was emitted or more is needed).
  bool endName(char c, State back) {
    if (isAlpha(c)) {
      cur.name += lowerAscii(c);
      tmp += c;
      ++i;
      return true;
    }
    if (appropriate()) {
      if (isWS(c)) { st = State::BeforeAttrName; ++i; return true; }
      if (c == '/') { st = State::SelfClosingStartTag; ++i; return true; }
      if (c == '>') { ++i; emitCurrent(i); return true; }
    }
    // Not an end tag after all: "</" and the name are text.
    if (text.empty()) textBegin = markupBegin;
    text += "</" + tmp;
    st = back;
    return true;
  }

  // The script double-escape start and end states: a tag name is read into
  // tmp; at its end "script" switches to `onScript`, any other name (or a
  // character that ends no name) to `otherwise`.
  void doubleEscapeName(char c, bool eof, State onScript, State otherwise) {
    if (!eof && (isWS(c) || c == '/' || c == '>')) {
      st = tmp == "script" ? onScript : otherwise;
      text += c;
      ++i;
    } else if (isAlpha(c)) {
      tmp += lowerAscii(c);
      text += c;
      ++i;
    } else {
      st = otherwise;
    }
  }

  void run() {
    while (true) {
      bool eof = i >= s.size();
      char c = eof ? 0 : s[i];
      switch (st) {
        case State::Data:
          if (eof) return finish();
          if (c == '&') {
            if (text.empty()) textBegin = i;
            i = charRef(s, i, false, text);
          } else if (c == '<') {
            markupBegin = i;
            st = State::TagOpen;
            ++i;
          } else {
            if (text.empty()) textBegin = i;
            size_t j = i;
            while (j < s.size() && s[j] != '&' && s[j] != '<') ++j;
            text.append(s.substr(i, j - i));
            i = j;
          }
          break;
        case State::RCData:
          if (eof) return finish();
          if (text.empty()) textBegin = i;
          if (c == '&') i = charRef(s, i, false, text);
          else if (c == '<') { markupBegin = i; st = State::RCDataLT; ++i; }
          else { text += c; ++i; }
          break;
        case State::RawText: case State::ScriptData: case State::PlainText:
          if (eof) return finish();
          if (text.empty()) textBegin = i;
          if (c == '<' && st != State::PlainText) {
            markupBegin = i;
            st = st == State::RawText ? State::RawTextLT : State::ScriptLT;
            ++i;
          } else {
            text += c;
            ++i;
          }
          break;
        case State::RCDataLT: case State::RawTextLT:
          if (c == '/') {
            tmp.clear();
            st = st == State::RCDataLT ? State::RCDataEndOpen : State::RawTextEndOpen;
            ++i;
          } else {
            text += '<';
            st = st == State::RCDataLT ? State::RCData : State::RawText;
          }
          break;
        case State::RCDataEndOpen: case State::RawTextEndOpen: case State::ScriptEndOpen:
        case State::ScriptEscapedEndOpen: {
          State back = st == State::RCDataEndOpen ? State::RCData
                       : st == State::RawTextEndOpen ? State::RawText
                       : st == State::ScriptEndOpen ? State::ScriptData : State::ScriptEscaped;
          if (isAlpha(c)) {
            cur = Token();
            cur.kind = Token::EndTag;
            cur.begin = markupBegin;
            st = back == State::RCData ? State::RCDataEndName
                 : back == State::RawText ? State::RawTextEndName
                 : back == State::ScriptData ? State::ScriptEndName : State::ScriptEscapedEndName;
          } else {
            text += "</";
            st = back;
          }
          break;
        }
        case State::RCDataEndName: case State::RawTextEndName: case State::ScriptEndName:
        case State::ScriptEscapedEndName: {
          State back = st == State::RCDataEndName ? State::RCData
                       : st == State::RawTextEndName ? State::RawText
                       : st == State::ScriptEndName ? State::ScriptData : State::ScriptEscaped;
          if (!eof && (isAlpha(c) || (appropriate() && (isWS(c) || c == '/' || c == '>')))) {
            if (!isAlpha(c)) flushText(markupBegin);
            endName(c, back);
          } else {
            endName(eof ? '\0' : c, back);
            if (st == back) {
              cur = Token();
            }
          }
          break;
        }
        case State::ScriptLT:
          if (c == '/') { tmp.clear(); st = State::ScriptEndOpen; ++i; }
          else if (c == '!') { text += "<!"; st = State::ScriptEscapeStart; ++i; }
          else { text += '<'; st = State::ScriptData; }
          break;
        case State::ScriptEscapeStart:
          if (c == '-') { text += '-'; st = State::ScriptEscapeStartDash; ++i; }
          else st = State::ScriptData;
          break;
        case State::ScriptEscapeStartDash:
          if (c == '-') { text += '-'; st = State::ScriptEscapedDashDash; ++i; }
          else st = State::ScriptData;
          break;
        case State::ScriptEscaped:
          if (eof) return finish();
          if (c == '-') { text += '-'; st = State::ScriptEscapedDash; ++i; }
          else if (c == '<') { markupBegin = i; st = State::ScriptEscapedLT; ++i; }
          else { text += c; ++i; }
          break;
        case State::ScriptEscapedDash:
          if (eof) return finish();
          if (c == '-') { text += '-'; st = State::ScriptEscapedDashDash; ++i; }
          else if (c == '<') { markupBegin = i; st = State::ScriptEscapedLT; ++i; }
          else { text += c; st = State::ScriptEscaped; ++i; }
          break;
        case State::ScriptEscapedDashDash:
          if (eof) return finish();
          if (c == '-') { text += '-'; ++i; }
          else if (c == '<') { markupBegin = i; st = State::ScriptEscapedLT; ++i; }
          else if (c == '>') { text += '>'; st = State::ScriptData; ++i; }
          else { text += c; st = State::ScriptEscaped; ++i; }
          break;
        case State::ScriptEscapedLT:
          if (c == '/') { tmp.clear(); st = State::ScriptEscapedEndOpen; ++i; }
          else if (isAlpha(c)) { tmp.clear(); text += '<'; st = State::ScriptDoubleEscapeStart; }
          else { text += '<'; st = State::ScriptEscaped; }
          break;
        case State::ScriptDoubleEscapeStart:
          doubleEscapeName(c, eof, State::ScriptDoubleEscaped, State::ScriptEscaped);
          break;
        case State::ScriptDoubleEscaped:
          if (eof) return finish();
          text += c;
          ++i;
          if (c == '-') st = State::ScriptDoubleEscapedDash;
          else if (c == '<') st = State::ScriptDoubleEscapedLT;
          break;
        case State::ScriptDoubleEscapedDash:
          if (eof) return finish();
          text += c;
          ++i;
          st = c == '-' ? State::ScriptDoubleEscapedDashDash
               : c == '<' ? State::ScriptDoubleEscapedLT : State::ScriptDoubleEscaped;
          break;
        case State::ScriptDoubleEscapedDashDash:
          if (eof) return finish();
          text += c;
          ++i;
          st = c == '-' ? State::ScriptDoubleEscapedDashDash
               : c == '<' ? State::ScriptDoubleEscapedLT
               : c == '>' ? State::ScriptData : State::ScriptDoubleEscaped;
          break;
        case State::ScriptDoubleEscapedLT:
          if (c == '/') { tmp.clear(); text += '/'; st = State::ScriptDoubleEscapeEnd; ++i; }
          else st = State::ScriptDoubleEscaped;
          break;
        case State::ScriptDoubleEscapeEnd:
          doubleEscapeName(c, eof, State::ScriptEscaped, State::ScriptDoubleEscaped);
          break;
        case State::TagOpen:
          if (c == '!') { st = State::MarkupDecl; ++i; }
          else if (c == '/') { st = State::EndTagOpen; ++i; }
          else if (isAlpha(c)) { startTag(Token::StartTag, markupBegin); st = State::TagName; }
          else if (c == '?') { startTag(Token::Comment, markupBegin); st = State::BogusComment; }
          else {
            if (text.empty()) textBegin = markupBegin;
            text += '<';
            st = State::Data;
          }
          break;
        case State::EndTagOpen:
          if (isAlpha(c)) { startTag(Token::EndTag, markupBegin); st = State::TagName; }
          else if (c == '>') { flushText(markupBegin); st = State::Data; ++i; textBegin = i; }
          else if (eof) { if (text.empty()) textBegin = markupBegin; text += "</"; st = State::Data; }
          else { startTag(Token::Comment, markupBegin); st = State::BogusComment; }
          break;
        case State::TagName:
          if (eof) return finish();
          if (isWS(c)) { st = State::BeforeAttrName; ++i; }
          else if (c == '/') { st = State::SelfClosingStartTag; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else { cur.name += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, lowerAscii(c)); ++i; }
          break;
        case State::BeforeAttrName:
          if (!eof && isWS(c)) { ++i; }
          else if (eof || c == '/' || c == '>') st = State::AfterAttrName;
          else if (c == '=') { beginAttr(); attrName += c; st = State::AttrName; ++i; }
          else { beginAttr(); st = State::AttrName; }
          break;
        case State::AttrName:
          if (eof || isWS(c) || c == '/' || c == '>') st = State::AfterAttrName;
          else if (c == '=') { st = State::BeforeAttrValue; ++i; }
          else { attrName += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, lowerAscii(c)); ++i; }
          break;
        case State::AfterAttrName:
          if (eof) return finish();
          if (isWS(c)) ++i;
          else if (c == '/') { st = State::SelfClosingStartTag; ++i; }
          else if (c == '=') { st = State::BeforeAttrValue; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else { beginAttr(); st = State::AttrName; }
          break;
        case State::BeforeAttrValue:
          if (!eof && isWS(c)) ++i;
          else if (c == '"') { st = State::AttrValueDQ; ++i; }
          else if (c == '\'') { st = State::AttrValueSQ; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else st = State::AttrValueUQ;
          break;
        case State::AttrValueDQ: case State::AttrValueSQ: {
          if (eof) return finish();
          char q = st == State::AttrValueDQ ? '"' : '\'';
          if (c == q) { st = State::AfterAttrValueQ; ++i; }
          else if (c == '&') i = charRef(s, i, true, attrValue);
          else if (c == '\0') { attrValue += "\xEF\xBF\xBD"; ++i; }
          else { attrValue += c; ++i; }
          break;
        }
        case State::AttrValueUQ:
          if (eof) return finish();
          if (isWS(c)) { st = State::BeforeAttrName; ++i; }
          else if (c == '&') i = charRef(s, i, true, attrValue);
          else if (c == '>') { ++i; emitCurrent(i); }
          else if (c == '\0') { attrValue += "\xEF\xBF\xBD"; ++i; }
          else { attrValue += c; ++i; }
          break;
        case State::AfterAttrValueQ:
          if (eof) return finish();
          if (isWS(c)) { st = State::BeforeAttrName; ++i; }
          else if (c == '/') { st = State::SelfClosingStartTag; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else st = State::BeforeAttrName;
          break;
        case State::SelfClosingStartTag:
          if (eof) return finish();
          if (c == '>') { cur.self_closing = true; ++i; emitCurrent(i); }
          else st = State::BeforeAttrName;
          break;
        case State::BogusComment:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '>') { ++i; emitCurrent(i); }
          else { cur.data += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c); ++i; }
          break;
        case State::MarkupDecl: {
          auto rest = s.substr(i);
          auto ieq = [&](std::string_view w) {
            if (rest.size() < w.size()) return false;
            for (size_t k = 0; k < w.size(); ++k)
              if (lowerAscii(rest[k]) != w[k]) return false;
            return true;
          };
          if (rest.substr(0, 2) == "--") {
            startTag(Token::Comment, markupBegin);
            i += 2;
            st = State::CommentStart;
          } else if (ieq("doctype")) {
            startTag(Token::Doctype, markupBegin);
            i += 7;
            st = State::Doctype;
          } else if (rest.substr(0, 7) == "[CDATA[") {
            startTag(Token::Comment, markupBegin);
            cur.data = "[CDATA[";
            i += 7;
            st = State::BogusComment;
          } else {
            startTag(Token::Comment, markupBegin);
            st = State::BogusComment;
          }
          break;
        }
        case State::CommentStart:
          if (c == '-') { st = State::CommentStartDash; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else st = State::Comment;
          break;
        case State::CommentStartDash:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '-') { st = State::CommentEnd; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else { cur.data += '-'; st = State::Comment; }
          break;
        case State::Comment:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '<') { cur.data += c; st = State::CommentLT; ++i; }
          else if (c == '-') { st = State::CommentEndDash; ++i; }
          else { cur.data += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c); ++i; }
          break;
        case State::CommentLT:
          if (c == '!') { cur.data += c; st = State::CommentLTBang; ++i; }
          else if (c == '<') { cur.data += c; ++i; }
          else st = State::Comment;
          break;
        case State::CommentLTBang:
          if (c == '-') { st = State::CommentLTBangDash; ++i; }
          else st = State::Comment;
          break;
        case State::CommentLTBangDash:
          if (c == '-') { st = State::CommentLTBangDashDash; ++i; }
          else st = State::CommentEndDash;
          break;
        case State::CommentLTBangDashDash:
          st = State::CommentEnd;
          break;
        case State::CommentEndDash:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '-') { st = State::CommentEnd; ++i; }
          else { cur.data += '-'; st = State::Comment; }
          break;
        case State::CommentEnd:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '>') { ++i; emitCurrent(i); }
          else if (c == '!') { st = State::CommentEndBang; ++i; }
          else if (c == '-') { cur.data += '-'; ++i; }
          else { cur.data += "--"; st = State::Comment; }
          break;
        case State::CommentEndBang:
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '-') { cur.data += "--!"; st = State::CommentEndDash; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else { cur.data += "--!"; st = State::Comment; }
          break;
        case State::Doctype:
          if (eof) { emitCurrent(i); return finish(); }
          if (isWS(c)) { st = State::BeforeDoctypeName; ++i; }
          else st = State::BeforeDoctypeName;
          break;
        case State::BeforeDoctypeName:
          if (eof) { emitCurrent(i); return finish(); }
          if (isWS(c)) ++i;
          else if (c == '>') { ++i; emitCurrent(i); }
          else { cur.name += lowerAscii(c); st = State::DoctypeName; ++i; }
          break;
        case State::DoctypeName:
          if (eof) { emitCurrent(i); return finish(); }
          if (isWS(c)) { st = State::AfterDoctypeName; ++i; }
          else if (c == '>') { ++i; emitCurrent(i); }
          else { cur.name += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, lowerAscii(c)); ++i; }
          break;
        case State::AfterDoctypeName: case State::BogusDoctype:
          // Identifiers are kept as raw bytes only: the first ">" ends the token,
          // inside a quoted identifier too (an abrupt identifier ends the doctype).
          if (eof) { emitCurrent(i); return finish(); }
          if (c == '>') { ++i; emitCurrent(i); }
          else { cur.data += c; ++i; }
          break;
      }
    }
  }

  void finish() {
    // A tag cut off by the end of input is dropped; its bytes are lost as in a browser.
    flushText(i);
  }
};

}  // namespace

std::vector<Token> Tokenize(std::string_view html) {
  Tokenizer t;
  t.s = html;
  t.run();
  return std::move(t.out);
}

std::string DecodeReferences(std::string_view s, bool inAttr) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') i = charRef(s, i, inAttr, out);
    else out += s[i++];
  }
  return out;
}

}  // namespace tavmo::htmlsafe
