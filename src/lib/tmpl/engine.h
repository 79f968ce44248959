// The engine underneath RenderTo: parsed templates, the render context and
// the filter table. Internal to lib/tmpl.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tmpl/tmpl.h"

namespace tavmo::tmpl::internal {

// Raised inside the engine; RenderTo turns it into an Error. The message
// already names the template and line ("name:3: …").
struct Failure {
  std::string message;
  int line = 0;
  bool limit = false;
};

// Ends the render with the failure. It is thrown, and RenderTo catches it;
// built with TAVMO_TMPL_NO_UNWIND (a target without exceptions) it goes to
// the failure handler of tmpl.h, which does not return.
[[noreturn]] void Raise(Failure f);

class Context;
using FilterFn = std::function<Value(Context&, const Value& in, const std::vector<Value>& args,
                                     const Object& kwargs)>;

// A custom block: `check` runs on the tag's arguments when parsing (returns an
// error text or ""), `render` gets the arguments and the rendered body.
struct BlockTag {
  std::function<std::string(const std::string& args)> check;
  std::function<void(Context&, const std::string& args, std::string body)> render;
};

struct Template;

class Engine {
 public:
  explicit Engine(const Options& opts);
  const Options& options() const { return opts_; }

  std::map<std::string, FilterFn, std::less<>> filters;
  std::set<std::string, std::less<>> disabled_tags;
  std::map<std::string, BlockTag, std::less<>> blocks;
  // Turns a shared piece's source into what is parsed (the source rewriting).
  std::function<std::string(std::string_view)> rewrite;

  // Parses; raises Failure.
  std::shared_ptr<Template> Parse(std::string_view name, std::string_view source) const;
  // Renders into *out; raises Failure.
  void Render(const Template& t, const Value& data, std::string* out);

 private:
  friend class Context;
  Options opts_;
};

// What filters and blocks see of a render.
class Context {
 public:
  Engine& engine;
  explicit Context(Engine& e) : engine(e) {}
  [[noreturn]] void Fail(const std::string& msg, bool limit = false) const;
  void Set(const std::string& name, Value v);  // as assign does
  void CheckString(const std::string& s) const;  // the built string limit
  void CountItems(int64_t n) const;              // the list size limit
  Mode mode() const { return engine.options().mode; }
  Host* host() const { return engine.options().host; }

  // Render state (used by the engine).
  std::string tmpl_name;
  int line = 0;
  std::deque<Object> scopes;  // innermost last; scopes[0] holds assigns (a deque: entries never move)
  const Object* globals = nullptr;
  std::map<std::string, int64_t, std::less<>> counters;
  std::map<std::string, size_t, std::less<>> cycles;
  std::map<std::string, std::shared_ptr<Template>, std::less<>> parsed_pieces;
  std::string* out = nullptr;
  int capturing = 0;  // > 0 while a block's body is rendered into a text
  size_t written = 0;
  int64_t iterations = 0;
  int depth = 0;
  enum class Jump { None, Break, Continue } jump = Jump::None;
  // While a filter runs on a variable's value: its name and the variable's.
  const std::string* failing_filter = nullptr;
  const std::string* failing_var = nullptr;
  bool output_cut = false;  // output past the limit was dropped (Limits::cut_output)
};

// The standard filter set.
void AddStandardFilters(std::map<std::string, FilterFn, std::less<>>& into);

// Shared helpers of the engine's files.
bool Truthy(const Value& v);
bool Equal(const Value& a, const Value& b);
Value ToArray(Context& c, const Value& v);  // ranges expanded, nil empty, scalars as one
std::string NumberText(double d);
std::string JSONText(const Value& v);
std::optional<double> ParseNumber(std::string_view s);

}  // namespace tavmo::tmpl::internal
