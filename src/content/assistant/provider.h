// The two seams of the tool-use loop: a language-model provider, which
// answers a request with one turn, and a toolbox, which offers tool
// definitions and runs tool calls.
//
// A provider object serves one assistant request; its text sink is called
// on the task that called Chat, in stream order. A toolbox is called on the
// loop's task only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/assistant/model.h"

namespace tavmo::assistant {

// Receives each piece of visible text as it streams in.
using TextSink = std::function<void(std::string_view text)>;

class Provider {
 public:
  virtual ~Provider() = default;
  // One turn for the request. Failures are the context's own error or a
  // ProviderError (provider_error.h).
  virtual base::Result<Turn> Chat(const base::Context& ctx, const Request& req, const TextSink& sink) = 0;
  virtual assistant::Kind Kind() const = 0;
  // The provider's model names, sorted ascending, empty names left out.
  virtual base::Result<std::vector<std::string>> Models(const base::Context& ctx) = 0;
};

class Toolbox {
 public:
  virtual ~Toolbox() = default;
  // The definitions offered to the model this turn.
  virtual std::vector<ToolDef> Defs() = 0;
  // Runs one call, or tells that it waits for the person's approval.
  virtual ToolOutcome Run(const base::Context& ctx, const ToolCall& call) = 0;
};

}  // namespace tavmo::assistant
