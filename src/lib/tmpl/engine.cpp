// The parser and renderer: template tokens, expressions, the standard tags.
#include "lib/tmpl/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::tmpl::internal {

void Context::Fail(const std::string& msg, bool limit) const {
  // A filter's message may quote its input (a host names the key it did
  // not find); when the input came from the data it may be a secret, so
  // the message names the filter and the variable instead.
  if (failing_filter != nullptr && !limit) {
    Raise(Failure{tmpl_name + ":" + std::to_string(line) + ": filter \"" + *failing_filter +
                      "\" failed on the value of " + *failing_var,
                  line, false});
  }
  Raise(Failure{tmpl_name + ":" + std::to_string(line) + ": " + msg, line, limit});
}

void Context::Set(const std::string& name, Value v) { scopes.front()[name] = std::move(v); }

void Context::CheckString(const std::string& s) const {
  if (s.size() > engine.options().limits.string_bytes) Fail("a built text is larger than the limit", true);
}

void Context::CountItems(int64_t n) const {
  if (n > engine.options().limits.array_items) Fail("a range is too large to be made a list", true);
}

namespace {

// ---- expressions ----

enum class Tk { End, Ident, Number, String, Dot, DotDot, LBracket, RBracket, LParen, RParen, Pipe, Colon,
                Comma, Op };

struct Token {
  Tk kind = Tk::End;
  std::string text;
};

[[noreturn]] void parseFail(const std::string& name, int line, const std::string& msg) {
  Raise(Failure{name + ":" + std::to_string(line) + ": " + msg, line, false});
}

struct Lexer {
  std::vector<Token> toks;
  size_t pos = 0;
  const std::string& name;
  int line;

  Lexer(std::string_view s, const std::string& n, int l) : name(n), line(l) {
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
      if (c == '\'' || c == '"') {
        size_t j = s.find(c, i + 1);
        if (j == std::string_view::npos) parseFail(name, line, "unclosed quote in an expression");
        toks.push_back({Tk::String, std::string(s.substr(i + 1, j - i - 1))});
        i = j + 1;
        continue;
      }
      bool neg_num = c == '-' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (std::isdigit(static_cast<unsigned char>(c)) || neg_num) {
        size_t j = i + 1;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
          ++j;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
        toks.push_back({Tk::Number, std::string(s.substr(i, j - i))});
        i = j;
        continue;
      }
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i + 1;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '-' ||
                                s[j] == '?'))
          ++j;
        toks.push_back({Tk::Ident, std::string(s.substr(i, j - i))});
        i = j;
        continue;
      }
      auto two = s.substr(i, 2);
      if (two == "..") { toks.push_back({Tk::DotDot, ".."}); i += 2; continue; }
      if (two == "==" || two == "!=" || two == "<>" || two == "<=" || two == ">=") {
        toks.push_back({Tk::Op, std::string(two)});
        i += 2;
        continue;
      }
      switch (c) {
        case '.': toks.push_back({Tk::Dot, "."}); break;
        case '[': toks.push_back({Tk::LBracket, "["}); break;
        case ']': toks.push_back({Tk::RBracket, "]"}); break;
        case '(': toks.push_back({Tk::LParen, "("}); break;
        case ')': toks.push_back({Tk::RParen, ")"}); break;
        case '|': toks.push_back({Tk::Pipe, "|"}); break;
        case ':': toks.push_back({Tk::Colon, ":"}); break;
        case ',': toks.push_back({Tk::Comma, ","}); break;
        case '<': case '>': case '=': toks.push_back({Tk::Op, std::string(1, c)}); break;
        default: parseFail(name, line, std::string("unexpected character '") + c + "' in an expression");
      }
      ++i;
    }
  }
  const Token& peek(size_t ahead = 0) const {
    static const Token end;
    return pos + ahead < toks.size() ? toks[pos + ahead] : end;
  }
  Token next() { return pos < toks.size() ? toks[pos++] : Token{}; }
  bool at(Tk k) const { return peek().kind == k; }
  bool atIdent(std::string_view w) const { return peek().kind == Tk::Ident && peek().text == w; }
  void expect(Tk k, const char* what) {
    if (!at(k)) parseFail(name, line, std::string("expected ") + what);
    ++pos;
  }
};

struct Operand;
using OperandP = std::shared_ptr<Operand>;

struct PathSeg {
  std::string name;
  OperandP index;
};

struct Operand {
  enum class K { Lit, Var, Range, Empty, Blank } k = K::Lit;
  Value lit;
  std::vector<PathSeg> path;
  std::string path_text;
  OperandP lo, hi;
};

struct FilterCall {
  std::string name;
  const FilterFn* fn = nullptr;
  std::vector<OperandP> args;
  std::vector<std::pair<std::string, OperandP>> kwargs;
};

struct Expr {
  OperandP head;
  std::vector<FilterCall> filters;
};

struct Cond {
  enum class K { Leaf, And, Or } k = K::Leaf;
  OperandP lhs, rhs;
  std::string op;
  std::shared_ptr<Cond> l, r;
};

OperandP parseOperand(Lexer& lx, int depth);

void parsePath(Lexer& lx, Operand& o, int depth) {
  while (true) {
    if (lx.at(Tk::Dot)) {
      lx.next();
      if (!lx.at(Tk::Ident)) parseFail(lx.name, lx.line, "expected a name after '.'");
      o.path.push_back({lx.next().text, nullptr});
      o.path_text += "." + o.path.back().name;
    } else if (lx.at(Tk::LBracket)) {
      lx.next();
      PathSeg seg;
      seg.index = parseOperand(lx, depth + 1);
      lx.expect(Tk::RBracket, "']'");
      o.path_text += "[…]";
      o.path.push_back(std::move(seg));
    } else {
      return;
    }
  }
}

OperandP parseOperand(Lexer& lx, int depth) {
  if (depth > 50) parseFail(lx.name, lx.line, "an expression is nested too deeply");
  auto o = std::make_shared<Operand>();
  const Token& t = lx.peek();
  switch (t.kind) {
    case Tk::String: o->lit = Value(lx.next().text); return o;
    case Tk::Number: {
      std::string n = lx.next().text;
      if (n.find('.') != std::string::npos) {
        o->lit = Value(std::stod(n));
      } else {
        int64_t whole = 0;
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), whole);
        if (ec == std::errc() && end == n.data() + n.size()) {
          o->lit = Value(whole);
        } else {
          o->lit = Value(std::stod(n));
        }
      }
      return o;
    }
    case Tk::LParen: {
      lx.next();
      o->k = Operand::K::Range;
      o->lo = parseOperand(lx, depth + 1);
      lx.expect(Tk::DotDot, "'..' in a range");
      o->hi = parseOperand(lx, depth + 1);
      lx.expect(Tk::RParen, "')' closing a range");
      return o;
    }
    case Tk::LBracket: {
      o->k = Operand::K::Var;
      parsePath(lx, *o, depth);
      return o;
    }
    case Tk::Ident: {
      std::string w = lx.next().text;
      if (w == "true" || w == "false") { o->lit = Value(w == "true"); return o; }
      if (w == "nil" || w == "null") return o;
      if (w == "empty" && !lx.at(Tk::Dot)) { o->k = Operand::K::Empty; return o; }
      if (w == "blank" && !lx.at(Tk::Dot)) { o->k = Operand::K::Blank; return o; }
      o->k = Operand::K::Var;
      o->path.push_back({w, nullptr});
      o->path_text = w;
      parsePath(lx, *o, depth);
      return o;
    }
    default: parseFail(lx.name, lx.line, "expected a value");
  }
}

Expr parseExpr(Lexer& lx, const Engine& e) {
  Expr ex;
  ex.head = parseOperand(lx, 0);
  while (lx.at(Tk::Pipe)) {
    lx.next();
    if (!lx.at(Tk::Ident)) parseFail(lx.name, lx.line, "expected a filter name after '|'");
    FilterCall f;
    f.name = lx.next().text;
    auto it = e.filters.find(f.name);
    if (it == e.filters.end()) parseFail(lx.name, lx.line, "unknown filter \"" + f.name + "\"");
    f.fn = &it->second;
    if (lx.at(Tk::Colon)) {
      lx.next();
      while (true) {
        if (lx.peek().kind == Tk::Ident && lx.peek(1).kind == Tk::Colon) {
          std::string k = lx.next().text;
          lx.next();
          f.kwargs.emplace_back(k, parseOperand(lx, 0));
        } else {
          f.args.push_back(parseOperand(lx, 0));
        }
        if (!lx.at(Tk::Comma)) break;
        lx.next();
      }
    }
    ex.filters.push_back(std::move(f));
  }
  return ex;
}

std::shared_ptr<Cond> parseCond(Lexer& lx) {
  auto c = std::make_shared<Cond>();
  c->lhs = parseOperand(lx, 0);
  if (lx.at(Tk::Op) || lx.atIdent("contains")) {
    c->op = lx.next().text;
    c->rhs = parseOperand(lx, 0);
  }
  if (lx.atIdent("and") || lx.atIdent("or")) {
    auto j = std::make_shared<Cond>();
    j->k = lx.next().text == "and" ? Cond::K::And : Cond::K::Or;
    j->l = c;
    j->r = parseCond(lx);
    return j;
  }
  return c;
}

// ---- nodes ----

struct Node;
using Block = std::vector<std::unique_ptr<Node>>;

struct Node {
  int line = 0;
  virtual ~Node() = default;
  virtual void render(Context& c) const = 0;
};

}  // namespace

struct Template {
  std::string name;
  Block body;
};


namespace {

void write(Context& c, std::string_view s) {
  const auto& lim = c.engine.options().limits;
  if (c.capturing > 0) {
    if (c.out->size() + s.size() > lim.string_bytes) c.Fail("a built text is larger than the limit", true);
  } else {
    if (c.written + s.size() > lim.output_bytes) {
      if (!lim.cut_output) c.Fail("the output is larger than the limit", true);
      c.output_cut = true;
      return;
    }
    c.written += s.size();
  }
  c.out->append(s);
}

// Looks a property up on a value; `found` tells a missing one from nil.
Value property(const Value& v, const Value& key, bool& found) {
  found = true;
  switch (v.kind()) {
    case Value::Kind::Object: {
      if (key.IsStr()) {
        auto it = v.AsObject().find(key.AsStr());
        if (it != v.AsObject().end()) return it->second;
        if (key.AsStr() == "size") return Value(static_cast<int64_t>(v.AsObject().size()));
      }
      break;
    }
    case Value::Kind::Array: {
      const auto& a = v.AsArray();
      if (key.IsNumber()) {
        int64_t i = static_cast<int64_t>(key.AsFloat());
        if (i < 0) i += static_cast<int64_t>(a.size());
        if (i >= 0 && i < static_cast<int64_t>(a.size())) return a[static_cast<size_t>(i)];
        found = false;
        return {};
      }
      if (key.IsStr()) {
        if (key.AsStr() == "size") return Value(static_cast<int64_t>(a.size()));
        if (key.AsStr() == "first") return a.empty() ? Value() : a.front();
        if (key.AsStr() == "last") return a.empty() ? Value() : a.back();
      }
      break;
    }
    case Value::Kind::Range: {
      if (key.IsStr()) {
        int64_t n = v.RangeHi() >= v.RangeLo() ? v.RangeHi() - v.RangeLo() + 1 : 0;
        if (key.AsStr() == "size") return Value(n);
        if (key.AsStr() == "first") return n ? Value(v.RangeLo()) : Value();
        if (key.AsStr() == "last") return n ? Value(v.RangeHi()) : Value();
      }
      break;
    }
    case Value::Kind::Str: {
      if (key.IsStr() && key.AsStr() == "size") return Value(static_cast<int64_t>(v.AsStr().size()));
      break;
    }
    default: break;
  }
  found = false;
  return {};
}

const Value* lookupName(Context& c, const std::string& name) {
  for (auto it = c.scopes.rbegin(); it != c.scopes.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) return &f->second;
  }
  if (c.globals) {
    auto f = c.globals->find(name);
    if (f != c.globals->end()) return &f->second;
  }
  return nullptr;
}

Value eval(Context& c, const Operand& o);

Value evalVar(Context& c, const Operand& o) {
  Value cur;
  size_t start = 0;
  if (!o.path.empty() && !o.path[0].index) {
    const Value* v = lookupName(c, o.path[0].name);
    if (!v) {
      if (c.engine.options().strict) c.Fail("undefined variable: " + o.path_text);
      return {};
    }
    cur = *v;
    start = 1;
  } else if (!o.path.empty()) {
    Value key = eval(c, *o.path[0].index);
    const Value* v = key.IsStr() ? lookupName(c, key.AsStr()) : nullptr;
    if (!v) {
      if (c.engine.options().strict) c.Fail("undefined variable: " + o.path_text);
      return {};
    }
    cur = *v;
    start = 1;
  }
  for (size_t i = start; i < o.path.size(); ++i) {
    Value key = o.path[i].index ? eval(c, *o.path[i].index) : Value(o.path[i].name);
    bool found = false;
    Value next = property(cur, key, found);
    if (!found && c.engine.options().strict) c.Fail("undefined variable: " + o.path_text);
    cur = std::move(next);
  }
  return cur;
}

int64_t rangeBound(Context& c, const Value& v) {
  if (v.IsNumber()) return static_cast<int64_t>(v.AsFloat());
  if (v.IsStr()) {
    auto d = ParseNumber(v.AsStr());
    if (d) return static_cast<int64_t>(*d);
  }
  if (v.IsNil()) return 0;
  c.Fail("a range needs numbers");
}

Value eval(Context& c, const Operand& o) {
  switch (o.k) {
    case Operand::K::Lit: return o.lit;
    case Operand::K::Var: return evalVar(c, o);
    case Operand::K::Range: return Value::Range(rangeBound(c, eval(c, *o.lo)), rangeBound(c, eval(c, *o.hi)));
    case Operand::K::Empty: return Value("");
    case Operand::K::Blank: return Value("");
  }
  return {};
}

Value evalExpr(Context& c, const Expr& e) {
  Value v = eval(c, *e.head);
  for (const auto& f : e.filters) {
    std::vector<Value> args;
    args.reserve(f.args.size());
    for (const auto& a : f.args) args.push_back(eval(c, *a));
    Object kw;
    for (const auto& [k, a] : f.kwargs) kw[k] = eval(c, *a);
    const std::string* outer_filter = c.failing_filter;
    const std::string* outer_var = c.failing_var;
    if (e.head->k == Operand::K::Var) {
      c.failing_filter = &f.name;
      c.failing_var = &e.head->path_text;
    }
    v = (*f.fn)(c, v, args, kw);
    c.failing_filter = outer_filter;
    c.failing_var = outer_var;
    if (v.IsStr()) c.CheckString(v.AsStr());
  }
  return v;
}

bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Str: return v.AsStr().empty();
    case Value::Kind::Array: return v.AsArray().empty();
    case Value::Kind::Object: return v.AsObject().empty();
    case Value::Kind::Range: return v.RangeHi() < v.RangeLo();
    default: return false;
  }
}

bool isBlank(const Value& v) {
  if (v.IsNil()) return true;
  if (v.kind() == Value::Kind::Bool) return !v.AsBool();
  if (v.IsStr()) {
    return std::all_of(v.AsStr().begin(), v.AsStr().end(),
                       [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; });
  }
  return isEmpty(v);
}

bool compare(Context& c, const Operand& lo, const std::string& op, const Operand& ro) {
  if (ro.k == Operand::K::Empty || ro.k == Operand::K::Blank || lo.k == Operand::K::Empty ||
      lo.k == Operand::K::Blank) {
    const Operand& special = (ro.k == Operand::K::Empty || ro.k == Operand::K::Blank) ? ro : lo;
    Value other = eval(c, &special == &ro ? lo : ro);
    bool m = special.k == Operand::K::Empty ? isEmpty(other) : isBlank(other);
    if (op == "==") return m;
    if (op == "!=" || op == "<>") return !m;
    return false;
  }
  Value a = eval(c, lo);
  Value b = eval(c, ro);
  if (op == "==") return Equal(a, b);
  if (op == "!=" || op == "<>") return !Equal(a, b);
  if (op == "contains") {
    if (a.IsStr()) return a.AsStr().find(Text(b)) != std::string::npos;
    if (a.kind() == Value::Kind::Array) {
      for (const auto& e : a.AsArray())
        if (Equal(e, b)) return true;
      return false;
    }
    if (a.kind() == Value::Kind::Range) {
      if (!b.IsNumber()) return false;
      double d = b.AsFloat();
      return d >= static_cast<double>(a.RangeLo()) && d <= static_cast<double>(a.RangeHi());
    }
    if (a.kind() == Value::Kind::Object && b.IsStr()) return a.AsObject().count(b.AsStr()) > 0;
    return false;
  }
  int r;
  if (a.IsNumber() && b.IsNumber()) {
    double x = a.AsFloat(), y = b.AsFloat();
    r = x < y ? -1 : (x > y ? 1 : 0);
  } else if (a.IsStr() && b.IsStr()) {
    r = a.AsStr().compare(b.AsStr());
  } else {
    return false;
  }
  if (op == "<") return r < 0;
  if (op == ">") return r > 0;
  if (op == "<=") return r <= 0;
  if (op == ">=") return r >= 0;
  c.Fail("unknown operator \"" + op + "\"");
}

bool test(Context& c, const Cond& cd) {
  switch (cd.k) {
    case Cond::K::And: return test(c, *cd.l) && test(c, *cd.r);
    case Cond::K::Or: return test(c, *cd.l) || test(c, *cd.r);
    case Cond::K::Leaf: break;
  }
  if (!cd.rhs) {
    if (cd.lhs->k == Operand::K::Empty || cd.lhs->k == Operand::K::Blank) return true;
    return Truthy(eval(c, *cd.lhs));
  }
  return compare(c, *cd.lhs, cd.op, *cd.rhs);
}

void renderBlock(Context& c, const Block& b) {
  for (const auto& n : b) {
    c.line = n->line;
    n->render(c);
    if (c.jump != Context::Jump::None) return;
  }
}

std::string renderToText(Context& c, const Block& b) {
  std::string buf;
  std::string* saved = c.out;
  c.out = &buf;
  ++c.capturing;
  renderBlock(c, b);
  c.out = saved;
  --c.capturing;
  return buf;
}

void writeValue(Context& c, const Value& v) {
  if (c.mode() == Mode::HTML && !v.IsSafe()) {
    write(c, EscapeHTML(Text(v)));
  } else if (v.IsStr()) {
    write(c, v.AsStr());
  } else {
    write(c, Text(v));
  }
}

struct TextNode : Node {
  std::string text;
  void render(Context& c) const override { write(c, text); }
};

struct OutputNode : Node {
  Expr expr;
  void render(Context& c) const override { writeValue(c, evalExpr(c, expr)); }
};

struct AssignNode : Node {
  std::string name;
  Expr expr;
  void render(Context& c) const override { c.Set(name, evalExpr(c, expr)); }
};

struct CaptureNode : Node {
  std::string name;
  Block body;
  void render(Context& c) const override { c.Set(name, Value(renderToText(c, body))); }
};

struct CustomBlockNode : Node {
  const BlockTag* tag = nullptr;
  std::string args;
  Block body;
  void render(Context& c) const override {
    std::string text = renderToText(c, body);
    tag->render(c, args, std::move(text));
  }
};

struct IfNode : Node {
  std::vector<std::pair<std::shared_ptr<Cond>, Block>> branches;  // a null condition is `else`
  bool unless = false;
  void render(Context& c) const override {
    bool firstBranch = true;
    for (const auto& [cond, body] : branches) {
      bool pass = !cond || (firstBranch && unless ? !test(c, *cond) : test(c, *cond));
      firstBranch = false;
      if (pass) {
        renderBlock(c, body);
        return;
      }
    }
  }
};

struct CaseNode : Node {
  OperandP subject;
  std::vector<std::pair<std::vector<OperandP>, Block>> whens;
  Block otherwise;
  bool has_else = false;
  void render(Context& c) const override {
    Value v = eval(c, *subject);
    bool any = false;
    for (const auto& [vals, body] : whens) {
      for (const auto& w : vals) {
        if (Equal(v, eval(c, *w))) {
          any = true;
          renderBlock(c, body);
          if (c.jump != Context::Jump::None) return;
          break;
        }
      }
    }
    if (!any && has_else) renderBlock(c, otherwise);
  }
};

struct JumpNode : Node {
  Context::Jump kind = Context::Jump::Break;
  void render(Context& c) const override { c.jump = kind; }
};

struct CounterNode : Node {
  std::string name;
  bool up = true;
  void render(Context& c) const override {
    auto it = c.counters.emplace(name, 0).first;
    if (up) {
      write(c, std::to_string(it->second));
      ++it->second;
    } else {
      --it->second;
      write(c, std::to_string(it->second));
    }
  }
};

struct CycleNode : Node {
  std::vector<OperandP> values;
  std::string key;
  void render(Context& c) const override {
    size_t& at = c.cycles[key];
    writeValue(c, eval(c, *values[at % values.size()]));
    ++at;
  }
};

// The items a loop walks, without turning a range into a list.
struct Items {
  Value arr;          // an array, or nil for a range
  int64_t lo = 0;     // range start
  int64_t begin = 0;  // first index (after offset)
  int64_t count = 0;  // number of items (after limit)
  bool reversed = false;
  Value at(int64_t k) const {
    int64_t i = reversed ? begin + count - 1 - k : begin + k;
    if (arr.IsNil()) return Value(lo + i);
    return arr.AsArray()[static_cast<size_t>(i)];
  }
};

Items items(Context& c, const Value& coll, const OperandP& limit, const OperandP& offset, bool reversed) {
  Items it;
  it.reversed = reversed;
  int64_t n = 0;
  if (coll.kind() == Value::Kind::Range) {
    it.lo = coll.RangeLo();
    n = coll.RangeHi() >= coll.RangeLo() ? coll.RangeHi() - coll.RangeLo() + 1 : 0;
  } else if (coll.kind() == Value::Kind::Array) {
    it.arr = coll;
    n = static_cast<int64_t>(coll.AsArray().size());
  } else if (coll.kind() == Value::Kind::Object) {
    Array pairs;
    for (const auto& [k, v] : coll.AsObject()) pairs.push_back(Value(Array{Value(k), v}));
    n = static_cast<int64_t>(pairs.size());
    it.arr = Value(std::move(pairs));
  } else if (coll.IsStr() && !coll.AsStr().empty()) {
    it.arr = Value(Array{coll});
    n = 1;
  } else {
    it.arr = Value(Array{});
  }
  int64_t off = offset ? std::max<int64_t>(0, rangeBound(c, eval(c, *offset))) : 0;
  it.begin = std::min(off, n);
  it.count = n - it.begin;
  if (limit) it.count = std::min(it.count, std::max<int64_t>(0, rangeBound(c, eval(c, *limit))));
  return it;
}

void countIteration(Context& c) {
  if (++c.iterations > c.engine.options().limits.iterations) c.Fail("a loop ran more often than the limit", true);
}

struct ForNode : Node {
  std::string var;
  OperandP coll, limit, offset;
  bool reversed = false;
  Block body, otherwise;
  void render(Context& c) const override {
    Items it = items(c, eval(c, *coll), limit, offset, reversed);
    if (it.count == 0) {
      renderBlock(c, otherwise);
      return;
    }
    const Value* parent = lookupName(c, "forloop");
    Value parentloop = parent ? *parent : Value();
    c.scopes.emplace_back();
    // One loop object, updated in place for every item.
    Value loopValue{Object{{"index", Value()}, {"index0", Value()}, {"rindex", Value()}, {"rindex0", Value()},
                           {"first", Value()}, {"last", Value()}, {"length", Value(it.count)},
                           {"parentloop", parentloop}}};
    Object& loop = loopValue.MutableObject();
    Value* fields[] = {&loop["index"], &loop["index0"], &loop["rindex"], &loop["rindex0"], &loop["first"],
                       &loop["last"]};
    c.scopes.back()["forloop"] = loopValue;
    Value* slot = &c.scopes.back()[var];
    for (int64_t k = 0; k < it.count; ++k) {
      countIteration(c);
      *fields[0] = Value(k + 1);
      *fields[1] = Value(k);
      *fields[2] = Value(it.count - k);
      *fields[3] = Value(it.count - k - 1);
      *fields[4] = Value(k == 0);
      *fields[5] = Value(k == it.count - 1);
      *slot = it.at(k);
      renderBlock(c, body);
      if (c.jump == Context::Jump::Break) {
        c.jump = Context::Jump::None;
        break;
      }
      c.jump = Context::Jump::None;
    }
    c.scopes.pop_back();
  }
};

struct TablerowNode : Node {
  std::string var;
  OperandP coll, limit, offset, cols;
  Block body;
  void render(Context& c) const override {
    Items it = items(c, eval(c, *coll), limit, offset, false);
    int64_t ncols = cols ? rangeBound(c, eval(c, *cols)) : it.count;
    if (ncols <= 0) ncols = it.count > 0 ? it.count : 1;
    c.scopes.emplace_back();
    write(c, "<tr class=\"row1\">");
    for (int64_t k = 0; k < it.count; ++k) {
      countIteration(c);
      int64_t col = k % ncols, row = k / ncols;
      if (k > 0 && col == 0) write(c, "</tr><tr class=\"row" + std::to_string(row + 1) + "\">");
      Object loop;
      loop["index"] = Value(k + 1);
      loop["index0"] = Value(k);
      loop["rindex"] = Value(it.count - k);
      loop["rindex0"] = Value(it.count - k - 1);
      loop["first"] = Value(k == 0);
      loop["last"] = Value(k == it.count - 1);
      loop["length"] = Value(it.count);
      loop["col"] = Value(col + 1);
      loop["col0"] = Value(col);
      loop["row"] = Value(row + 1);
      loop["col_first"] = Value(col == 0);
      loop["col_last"] = Value(col == ncols - 1);
      Object& sc = c.scopes.back();
      sc["tablerowloop"] = Value(std::move(loop));
      sc[var] = it.at(k);
      write(c, "<td class=\"col" + std::to_string(col + 1) + "\">");
      renderBlock(c, body);
      c.jump = Context::Jump::None;
      write(c, "</td>");
    }
    write(c, "</tr>");
    c.scopes.pop_back();
  }
};

struct IncludeNode : Node {
  OperandP name;
  bool isolated = false;  // render: its own variables only
  OperandP with;          // include 'x' with v / render 'x' with v
  OperandP forColl;       // render 'x' for items
  std::string alias;
  std::vector<std::pair<std::string, OperandP>> args;
  void render(Context& c) const override;
};

const Template& pieceFor(Context& c, const std::string& name) {
  auto it = c.parsed_pieces.find(name);
  if (it != c.parsed_pieces.end()) return *it->second;
  const auto* parts = c.engine.options().partials;
  auto trimmed = name;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  auto f = parts ? parts->find(trimmed) : decltype(parts->end()){};
  if (!parts || f == parts->end()) c.Fail("there is no shared piece named " + nlohmann::json(name).dump());
  std::string src = c.engine.rewrite ? c.engine.rewrite(f->second) : f->second;
  auto t = c.engine.Parse(trimmed, src);
  return *c.parsed_pieces.emplace(name, std::move(t)).first->second;
}

void IncludeNode::render(Context& c) const {
  std::string pname = Text(eval(c, *name));
  if (c.depth >= c.engine.options().limits.include_depth) c.Fail("shared pieces are nested too deeply", true);
  const Template& t = pieceFor(c, pname);
  std::string base = pname;
  auto slash = base.find_last_of('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  const std::string& as = alias.empty() ? base : alias;

  Object vars;
  for (const auto& [k, v] : args) vars[k] = eval(c, *v);
  if (with) vars[as] = eval(c, *with);

  auto run = [&](Object scope) {
    std::string saved_name = c.tmpl_name;
    int saved_line = c.line;
    ++c.depth;
    c.tmpl_name = t.name;
    std::deque<Object> saved_scopes;
    const Object* saved_globals = c.globals;
    if (isolated) {
      saved_scopes.swap(c.scopes);
      c.scopes.push_back(std::move(scope));
      c.globals = nullptr;
    } else {
      for (auto& [k, v] : scope) c.Set(k, std::move(v));
    }
    auto restore = [&] {
      if (isolated) {
        c.scopes.swap(saved_scopes);
        c.globals = saved_globals;
      }
      c.tmpl_name = saved_name;
      c.line = saved_line;
      --c.depth;
      c.jump = Context::Jump::None;
    };
    renderBlock(c, t.body);
    restore();
  };

  if (forColl) {
    Items it = items(c, eval(c, *forColl), nullptr, nullptr, false);
    for (int64_t k = 0; k < it.count; ++k) {
      countIteration(c);
      Object scope = vars;
      scope[as] = it.at(k);
      Object loop;
      loop["index"] = Value(k + 1);
      loop["index0"] = Value(k);
      loop["first"] = Value(k == 0);
      loop["last"] = Value(k == it.count - 1);
      loop["length"] = Value(it.count);
      scope["forloop"] = Value(std::move(loop));
      run(std::move(scope));
    }
    return;
  }
  run(std::move(vars));
}

// ---- template tokens and block parsing ----

struct RawTok {
  enum K { Text, Output, Tag } k = Text;
  std::string body;  // text, expression, or tag arguments
  std::string tag;   // tag name
  int line = 1;
};

bool isWord(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

void trimRight(std::string& s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

// Finds the end of a markup from `from`, skipping quoted text; npos if none.
size_t markupEnd(std::string_view src, size_t from, char closer) {
  char quote = 0;
  for (size_t i = from; i + 1 < src.size(); ++i) {
    char ch = src[i];
    if (quote) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') { quote = ch; continue; }
    if (ch == closer && src[i + 1] == '}') return i;
  }
  return std::string_view::npos;
}

int linesIn(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::vector<RawTok> tokenize(const std::string& name, std::string_view src) {
  std::vector<RawTok> out;
  size_t i = 0;
  int line = 1;
  bool trimNext = false;
  auto addText = [&](std::string_view t, int at) {
    std::string s(t);
    if (trimNext) {
      size_t k = 0;
      while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
      s.erase(0, k);
      trimNext = false;
    }
    if (!s.empty()) out.push_back({RawTok::Text, std::move(s), {}, at});
  };
  while (i < src.size()) {
    size_t open = i;
    while (true) {
      open = src.find('{', open);
      if (open == std::string_view::npos || open + 1 >= src.size()) { open = std::string_view::npos; break; }
      if (src[open + 1] == '{' || src[open + 1] == '%') break;
      ++open;
    }
    if (open == std::string_view::npos) {
      addText(src.substr(i), line);
      break;
    }
    bool isTag = src[open + 1] == '%';
    size_t inner = open + 2;
    bool trimLeft = inner < src.size() && src[inner] == '-';
    if (trimLeft) ++inner;
    size_t end = markupEnd(src, inner, isTag ? '%' : '}');
    int markupLine = line + linesIn(src.substr(i, open - i));
    if (end == std::string_view::npos)
      parseFail(name, markupLine, isTag ? "a tag is not closed with %}" : "an output is not closed with }}");
    bool trimRightFlag = end > inner && src[end - 1] == '-';
    std::string_view body = src.substr(inner, end - inner - (trimRightFlag ? 1 : 0));
    // Text before the markup.
    {
      std::string t(src.substr(i, open - i));
      if (trimLeft) trimRight(t);
      if (trimNext || !t.empty()) addText(t, line);
    }
    line = markupLine;
    size_t after = end + 2;
    if (!isTag) {
      out.push_back({RawTok::Output, std::string(body), {}, line});
    } else {
      size_t k = 0;
      while (k < body.size() && std::isspace(static_cast<unsigned char>(body[k]))) ++k;
      size_t w = k;
      if (w < body.size() && body[w] == '#') {
        ++w;
      } else {
        while (w < body.size() && isWord(body[w])) ++w;
      }
      std::string tag(body.substr(k, w - k));
      std::string args(body.substr(w));
      size_t a = 0;
      while (a < args.size() && std::isspace(static_cast<unsigned char>(args[a]))) ++a;
      args.erase(0, a);
      trimRight(args);
      if (tag.empty()) parseFail(name, line, "a tag without a name");
      if (tag == "raw" || tag == "comment") {
        // Everything up to the first end tag is text (raw) or dropped (comment).
        std::string closing = "end" + tag;
        size_t scan = after;
        size_t cs = std::string_view::npos, ce = 0;
        while (true) {
          size_t p = src.find("{%", scan);
          if (p == std::string_view::npos) break;
          size_t q = p + 2;
          bool tl = q < src.size() && src[q] == '-';
          if (tl) ++q;
          while (q < src.size() && std::isspace(static_cast<unsigned char>(src[q]))) ++q;
          if (src.substr(q, closing.size()) == closing && (q + closing.size() >= src.size() ||
                                                            !isWord(src[q + closing.size()]))) {
            size_t e = src.find("%}", q);
            if (e == std::string_view::npos) break;
            cs = p;
            ce = e + 2;
            std::string content(src.substr(after, p - after));
            if (trimRightFlag) {
              size_t z = 0;
              while (z < content.size() && std::isspace(static_cast<unsigned char>(content[z]))) ++z;
              content.erase(0, z);
            }
            if (tl) trimRight(content);
            trimNext = e > 0 && src[e - 1] == '-';
            if (tag == "raw" && !content.empty()) out.push_back({RawTok::Text, content, {}, line});
            break;
          }
          scan = p + 2;
        }
        if (cs == std::string_view::npos) parseFail(name, line, "tag " + tag + " is not closed with end" + tag);
        line += linesIn(src.substr(open, ce - open));
        i = ce;
        continue;
      }
      if (tag != "#") out.push_back({RawTok::Tag, args, tag, line});
    }
    trimNext = trimRightFlag;
    line += linesIn(src.substr(open, after - open));
    i = after;
  }
  return out;
}

struct BlockParser {
  const Engine& e;
  const std::string& name;
  std::vector<RawTok> toks;
  size_t pos = 0;
  int depth = 0;
  int cycles = 0;

  // Parses until one of `stops` (a tag name); returns the stop tag or "" at the end.
  std::string parse(Block& into, std::initializer_list<std::string_view> stops) {
    if (++depth > e.options().limits.nesting)
      parseFail(name, pos < toks.size() ? toks[pos].line : 0, "blocks are nested too deeply");
    while (pos < toks.size()) {
      RawTok& t = toks[pos++];
      if (t.k == RawTok::Text) {
        auto n = std::make_unique<TextNode>();
        n->line = t.line;
        n->text = std::move(t.body);
        into.push_back(std::move(n));
        continue;
      }
      if (t.k == RawTok::Output) {
        auto n = std::make_unique<OutputNode>();
        n->line = t.line;
        Lexer lx(t.body, name, t.line);
        n->expr = parseExpr(lx, e);
        if (!lx.at(Tk::End)) parseFail(name, t.line, "unexpected \"" + lx.peek().text + "\" in an output");
        into.push_back(std::move(n));
        continue;
      }
      for (auto s : stops)
        if (t.tag == s) {
          --depth;
          return t.tag;
        }
      into.push_back(tag(t));
    }
    --depth;
    return {};
  }

  [[noreturn]] void unclosed(const RawTok& t, const std::string& closer) {
    parseFail(name, t.line, "tag " + t.tag + " is not closed with " + closer);
  }

  void done(Lexer& lx, const RawTok& t) {
    if (!lx.at(Tk::End)) parseFail(name, t.line, "unexpected \"" + lx.peek().text + "\" in tag " + t.tag);
  }

  std::unique_ptr<Node> tag(const RawTok& t) {
    std::unique_ptr<Node> node = build(t);
    node->line = t.line;
    return node;
  }

  std::unique_ptr<Node> build(const RawTok& t) {
    if (e.disabled_tags.count(t.tag)) parseFail(name, t.line, "unknown tag \"" + t.tag + "\"");
    auto cb = e.blocks.find(t.tag);
    if (cb != e.blocks.end()) {
      std::string err = cb->second.check ? cb->second.check(t.body) : "";
      if (!err.empty()) parseFail(name, t.line, err);
      auto n = std::make_unique<CustomBlockNode>();
      n->tag = &cb->second;
      n->args = t.body;
      std::string closer = "end" + t.tag;
      if (parse(n->body, {closer}) != closer) unclosed(t, closer);
      return n;
    }
    Lexer lx(t.body, name, t.line);
    if (t.tag == "if" || t.tag == "unless") {
      auto n = std::make_unique<IfNode>();
      n->unless = t.tag == "unless";
      std::string closer = "end" + t.tag;
      auto cond = parseCond(lx);
      done(lx, t);
      while (true) {
        Block b;
        std::string stop = parse(b, {"elsif", "else", closer});
        n->branches.emplace_back(cond, std::move(b));
        if (stop.empty()) unclosed(t, closer);
        if (stop == closer) break;
        const RawTok& st = toks[pos - 1];
        if (stop == "else") {
          if (!cond) parseFail(name, st.line, "a second else in tag " + t.tag);
          cond = nullptr;
          continue;
        }
        if (!cond) parseFail(name, st.line, "elsif after else");
        Lexer l2(st.body, name, st.line);
        cond = parseCond(l2);
        done(l2, st);
      }
      return n;
    }
    if (t.tag == "case") {
      auto n = std::make_unique<CaseNode>();
      n->subject = parseOperand(lx, 0);
      done(lx, t);
      Block ignored;
      std::string stop = parse(ignored, {"when", "else", "endcase"});
      while (stop == "when") {
        const RawTok& st = toks[pos - 1];
        Lexer l2(st.body, name, st.line);
        std::vector<OperandP> vals;
        vals.push_back(parseOperand(l2, 0));
        while (l2.at(Tk::Comma) || l2.atIdent("or")) {
          l2.next();
          vals.push_back(parseOperand(l2, 0));
        }
        done(l2, st);
        Block b;
        stop = parse(b, {"when", "else", "endcase"});
        n->whens.emplace_back(std::move(vals), std::move(b));
      }
      if (stop == "else") {
        n->has_else = true;
        stop = parse(n->otherwise, {"endcase"});
      }
      if (stop != "endcase") unclosed(t, "endcase");
      return n;
    }
    if (t.tag == "for" || t.tag == "tablerow") {
      if (!lx.at(Tk::Ident)) parseFail(name, t.line, "tag " + t.tag + " needs a variable name");
      std::string var = lx.next().text;
      if (!lx.atIdent("in")) parseFail(name, t.line, "tag " + t.tag + " needs \"in\"");
      lx.next();
      OperandP coll = parseOperand(lx, 0);
      OperandP limit, offset, cols;
      bool reversed = false;
      while (!lx.at(Tk::End)) {
        if (lx.at(Tk::Comma)) { lx.next(); continue; }
        if (lx.atIdent("reversed") && t.tag == "for") { lx.next(); reversed = true; continue; }
        if (lx.at(Tk::Ident) && lx.peek(1).kind == Tk::Colon) {
          std::string k = lx.next().text;
          lx.next();
          OperandP v = parseOperand(lx, 0);
          if (k == "limit") limit = v;
          else if (k == "offset") offset = v;
          else if (k == "cols" && t.tag == "tablerow") cols = v;
          else parseFail(name, t.line, "unknown option \"" + k + "\" in tag " + t.tag);
          continue;
        }
        parseFail(name, t.line, "unexpected \"" + lx.peek().text + "\" in tag " + t.tag);
      }
      if (t.tag == "tablerow") {
        auto n = std::make_unique<TablerowNode>();
        n->var = var;
        n->coll = coll;
        n->limit = limit;
        n->offset = offset;
        n->cols = cols;
        if (parse(n->body, {"endtablerow"}) != "endtablerow") unclosed(t, "endtablerow");
        return n;
      }
      auto n = std::make_unique<ForNode>();
      n->var = var;
      n->coll = coll;
      n->limit = limit;
      n->offset = offset;
      n->reversed = reversed;
      std::string stop = parse(n->body, {"else", "endfor"});
      if (stop == "else") stop = parse(n->otherwise, {"endfor"});
      if (stop != "endfor") unclosed(t, "endfor");
      return n;
    }
    if (t.tag == "assign") {
      auto n = std::make_unique<AssignNode>();
      if (!lx.at(Tk::Ident)) parseFail(name, t.line, "tag assign needs a variable name");
      n->name = lx.next().text;
      if (!(lx.at(Tk::Op) && lx.peek().text == "=")) parseFail(name, t.line, "tag assign needs \"=\"");
      lx.next();
      n->expr = parseExpr(lx, e);
      done(lx, t);
      return n;
    }
    if (t.tag == "capture") {
      auto n = std::make_unique<CaptureNode>();
      if (lx.at(Tk::Ident) || lx.at(Tk::String)) n->name = lx.next().text;
      else parseFail(name, t.line, "tag capture needs a variable name");
      done(lx, t);
      if (parse(n->body, {"endcapture"}) != "endcapture") unclosed(t, "endcapture");
      return n;
    }
    if (t.tag == "echo") {
      auto n = std::make_unique<OutputNode>();
      n->expr = parseExpr(lx, e);
      done(lx, t);
      return n;
    }
    if (t.tag == "break" || t.tag == "continue") {
      auto n = std::make_unique<JumpNode>();
      n->kind = t.tag == "break" ? Context::Jump::Break : Context::Jump::Continue;
      done(lx, t);
      return n;
    }
    if (t.tag == "increment" || t.tag == "decrement") {
      auto n = std::make_unique<CounterNode>();
      if (!lx.at(Tk::Ident)) parseFail(name, t.line, "tag " + t.tag + " needs a variable name");
      n->name = lx.next().text;
      n->up = t.tag == "increment";
      done(lx, t);
      return n;
    }
    if (t.tag == "cycle") {
      auto n = std::make_unique<CycleNode>();
      n->values.push_back(parseOperand(lx, 0));
      while (lx.at(Tk::Comma)) {
        lx.next();
        n->values.push_back(parseOperand(lx, 0));
      }
      done(lx, t);
      n->key = name + "#" + std::to_string(++cycles);
      return n;
    }
    if (t.tag == "include" || t.tag == "render") {
      auto n = std::make_unique<IncludeNode>();
      n->isolated = t.tag == "render";
      n->name = parseOperand(lx, 0);
      while (!lx.at(Tk::End)) {
        if (lx.at(Tk::Comma)) { lx.next(); continue; }
        if (lx.atIdent("with") || lx.atIdent("for")) {
          bool isFor = lx.next().text == "for";
          (isFor ? n->forColl : n->with) = parseOperand(lx, 0);
          if (lx.atIdent("as")) {
            lx.next();
            if (!lx.at(Tk::Ident)) parseFail(name, t.line, "expected a name after \"as\"");
            n->alias = lx.next().text;
          }
          continue;
        }
        if (lx.at(Tk::Ident) && lx.peek(1).kind == Tk::Colon) {
          std::string k = lx.next().text;
          lx.next();
          n->args.emplace_back(k, parseOperand(lx, 0));
          continue;
        }
        parseFail(name, t.line, "unexpected \"" + lx.peek().text + "\" in tag " + t.tag);
      }
      return n;
    }
    if (t.tag.rfind("end", 0) == 0 || t.tag == "else" || t.tag == "elsif" || t.tag == "when")
      parseFail(name, t.line, "tag " + t.tag + " has no block to close");
    parseFail(name, t.line, "unknown tag \"" + t.tag + "\"");
  }
};

}  // namespace

Engine::Engine(const Options& opts) : opts_(opts) {}

std::shared_ptr<Template> Engine::Parse(std::string_view name, std::string_view source) const {
  auto t = std::make_shared<Template>();
  t->name = std::string(name);
  BlockParser p{*this, t->name, tokenize(t->name, source)};
  p.parse(t->body, {});
  if (p.pos < p.toks.size()) parseFail(t->name, p.toks[p.pos].line, "unexpected tag");
  return t;
}

void Engine::Render(const Template& t, const Value& data, std::string* out) {
  Context c(*this);
  c.tmpl_name = t.name;
  c.out = out;
  c.scopes.emplace_back();
  if (data.kind() == Value::Kind::Object) c.globals = &data.AsObject();
  renderBlock(c, t.body);
  if (c.output_cut) c.Fail("the output is larger than the limit", true);
}

}  // namespace tavmo::tmpl::internal
