// A template engine for the page and mail dialect: parsing with line numbers,
// the dialect's standard tags and filters, strict variables, automatic HTML
// escaping, and the server's own set-up (its filters, its capture block, the
// keyword-first rewrite, safe values, error messages quoting the source line).
//
// Self-contained: the standard library and nlohmann_json only, no system
// calls, so the same sources can be built for a sandbox. Every render has hard
// limits (output bytes, loop iterations, include depth, built string size);
// hitting one is an error, never a silent cut.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavmo::tmpl {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A template value. Arrays and objects are shared between copies (a copy of
// a value is cheap); MarkSafe changes them in place.
class Value {
 public:
  enum class Kind { Nil, Bool, Int, Float, Str, Array, Object, Range };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  Value(int i) : kind_(Kind::Int), i_(i) {}
  Value(int64_t i) : kind_(Kind::Int), i_(i) {}
  Value(double d) : kind_(Kind::Float), d_(d) {}
  Value(const char* s) : kind_(Kind::Str), s_(s) {}
  Value(std::string s) : kind_(Kind::Str), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Str), s_(s) {}
  Value(Array a) : kind_(Kind::Array), a_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : kind_(Kind::Object), o_(std::make_shared<Object>(std::move(o))) {}
  static Value Range(int64_t lo, int64_t hi);
  static Value FromJSON(const nlohmann::json& j);
  // The value of a JSON text, the same as FromJSON of the parsed document
  // (a later duplicate key wins); none for text that is not JSON or nests
  // deeper than 512 levels. One pass, no intermediate document.
  static std::optional<Value> ParseJSON(std::string_view text);
  // The value as JSON (a range as [lo, hi]; the safe mark is not kept).
  nlohmann::json ToJSON() const;

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool IsStr() const { return kind_ == Kind::Str; }
  bool IsNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  // A safe value is a text that is HTML already: written unescaped in HTML mode.
  bool IsSafe() const { return kind_ == Kind::Str && safe_; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  double AsFloat() const { return kind_ == Kind::Int ? static_cast<double>(i_) : d_; }
  const std::string& AsStr() const { return s_; }
  std::string& MutableStr() { return s_; }
  const Array& AsArray() const { return *a_; }
  Array& MutableArray() { return *a_; }
  const Object& AsObject() const { return *o_; }
  Object& MutableObject() { return *o_; }
  int64_t RangeLo() const { return i_; }
  int64_t RangeHi() const { return hi_; }

  // The same text, marked safe (or a plain copy without the mark).
  Value WithSafe(bool safe) const {
    Value v = *this;
    v.safe_ = safe && kind_ == Kind::Str;
    return v;
  }

 private:
  Kind kind_ = Kind::Nil;
  bool safe_ = false;
  int64_t i_ = 0;
  int64_t hi_ = 0;
  double d_ = 0;
  std::string s_;
  std::shared_ptr<Array> a_;
  std::shared_ptr<Object> o_;
};

// A text as a safe value.
Value Safe(std::string text);

// The display text of a value: nil is empty, a safe value its text, numbers
// in their shortest form, arrays their elements joined, objects as JSON.
std::string Text(const Value& v);

// The provider of translated sentences and sizes ("t", "tpl", "bytes").
// Must be safe for concurrent calls.
class Host {
 public:
  virtual ~Host() = default;
  // Returns the text, or sets *err and returns nothing.
  virtual std::optional<std::string> Call(const std::string& op, const std::vector<Value>& args,
                                          std::string* err) = 0;
};

enum class Mode { HTML = 0, Text = 1 };

struct Limits {
  size_t output_bytes = 1 << 20;     // everything one render writes
  size_t string_bytes = 1 << 20;     // one built text (a filter result, a capture)
  int64_t iterations = 10'000'000;   // loop bodies run in one render
  int64_t array_items = 100'000;     // a range turned into a list
  int include_depth = 20;            // nested include/render
  int nesting = 100;                 // nested blocks and sub-expressions
  // Past output_bytes, drop further output and fail only when the render
  // ends: for a render bounded by a deadline, where a template that would
  // write without end should run out of time rather than stop early.
  bool cut_output = false;
};

struct Options {
  Mode mode = Mode::HTML;
  Host* host = nullptr;
  const std::map<std::string, std::string, std::less<>>* partials = nullptr;
  bool strict = false;
  Limits limits;
};

struct Error {
  std::string message;  // the whole message (with the quoted line when there is one)
  std::string engine;   // the engine's own message, names the template and line
  std::string line;     // the quoted source line, may be empty
  int line_no = 0;
  bool limit = false;   // a render limit was reached
};

// Rewrites, parses and renders `source` under `name` with `data` (an object),
// appending the output to *out. Output written before a failure stays there.
std::optional<Error> RenderTo(std::string* out, const Options& opts, std::string_view name,
                              std::string_view source, const Value& data);

#ifdef TAVMO_TMPL_NO_UNWIND
// Built without exceptions, a failed render cannot return: RenderTo hands
// its error to this handler, which must not return (it ends the program;
// a sandboxed guest reports the error and traps).
using FailureHandler = void (*)(const Error&);
void SetFailureHandler(FailureHandler h);
#endif

// Marks the text values at the dotted paths of `data` as safe, in place.
void MarkSafe(Value& data, const std::vector<std::string>& paths);

// The address itself when it may be used as a link, else "#".
std::string SafeURL(std::string_view address);

// The source rewriting done before parsing (the server's capture block, the
// keyword-first rewrite); exposed for tests.
std::string RewriteSource(std::string_view source);

// The five-character HTML escaping used everywhere in the engine.
std::string EscapeHTML(std::string_view s);

}  // namespace tavmo::tmpl
