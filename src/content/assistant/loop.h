// The tool-use loop: model turns alternate with batches of tool calls until
// the model ends, a bound is reached (tool rounds, output length, the token
// budget of the run) or a call waits for the person's approval.
//
// A Loop is built for one request and run once, on the caller's task: the
// provider's text sink, OnText, OnMessage and the toolbox are all called on
// that task, in order. Nothing here touches storage or the network beyond
// what the provider and the toolbox do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/assistant/model.h"
#include "content/assistant/provider.h"

namespace tavmo::assistant {

// The texts the model reads for calls that were not run.
inline constexpr std::string_view kNotRunRounds =
    "NOT_RUN: this request reached the most tool rounds the administrator allows, so nothing was done. "
    "Tell the person what is left; they can ask you to go on.";
inline constexpr std::string_view kNotRunLength =
    "NOT_RUN: your reply reached its length limit before this call was complete, so nothing was done. "
    "Ask for less at a time.";
inline constexpr std::string_view kNotRunBudget =
    "NOT_RUN: this request used up its token budget, so nothing was done. "
    "Tell the person what is left; they can ask you to go on.";

struct RunResult {
  // Only the messages this run appended, in order.
  std::vector<Message> Messages;
  // The batch that waits for approval (Stop is kPending), else none.
  std::optional<Batch> Pending;
  assistant::Stop Stop = assistant::Stop::kEnd;
  // Summed over this run's turns only.
  assistant::Usage Usage;
  std::string Model;
  std::string RefusalCategory;
};

struct Loop {
  std::shared_ptr<assistant::Provider> Provider;
  std::string Model;
  std::string System;
  std::shared_ptr<Toolbox> Tools;
  int MaxRounds = 0;      // most tool batches run in one Run
  int64_t MaxTokens = 0;  // output limit of one turn
  int64_t Budget = 0;     // tokens of one Run; 0 or less for none
  std::function<void(std::string_view)> OnText;
  std::function<void(const Message&)> OnMessage;

  // Runs the loop over a copy of history, continuing pending first when
  // given. The status is an error only when the context ended (its error)
  // or the provider failed (its error unchanged); the result then holds
  // what was gathered before.
  std::pair<RunResult, base::Status> Run(const base::Context& ctx, const std::vector<Message>& history,
                                         std::optional<Batch> pending = std::nullopt) const;
};

}  // namespace tavmo::assistant
