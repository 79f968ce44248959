// The file manager's assistant at /api/files/assistant: the caller's
// standing and preference, their stored conversations, and the chat that
// runs the tool-use loop against the configured provider and streams what
// happens as server-sent events; deciding on a waiting action, undoing a
// step, and the retention of old conversations.
//
// One Assistant is built at start and lives for the process; its handlers
// run on many request threads at once. A conversation is worked on by one
// request at a time in this process (the per-conversation locks); across
// processes the revision of the stored row tells a lost race.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "catalogue/model/apps.h"
#include "content/assistant/limiter.h"
#include "content/assistant/model.h"
#include "httpapi/handlers/assistant/config.h"
#include "httpapi/handlers/assistant/conv.h"
#include "httpapi/handlers/assistant/toolbox.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::handlers::assistant {

inline constexpr size_t kMessageMax = 32000;
inline constexpr size_t kPathsMax = 50;
inline constexpr size_t kStateMax = 8 << 20;

// The texts the model reads for calls that never ran, or ran without
// their answer being kept.
inline constexpr std::string_view kNotRunMovedOn =
    "NOT_RUN: the person sent a new message instead of answering this request, so nothing was done.";
inline constexpr std::string_view kNotRunStopped =
    "NOT_RUN: the person stopped the request before this call ran, so nothing was done.";
inline constexpr std::string_view kResultLost =
    "DONE: this call ran before the request was stopped; its answer was not kept.";

// One event stream: each event is written and flushed as one unit. A
// write that fails marks the stream closed and calls onGone once (the
// chat cancels its run with it).
class assistantSSE {
 public:
  assistantSSE(http::ResponseWriter& w, std::function<void()> onGone);
  void send(std::string_view event, const nlohmann::ordered_json& value);
  bool closed() const;

 private:
  http::ResponseWriter& w_;
  std::function<void()> onGone_;
  mutable std::mutex mu_;
  bool closed_ = false;
};
// Sends the stream's header and status 200 and flushes them.
std::unique_ptr<assistantSSE> newAssistantSSE(http::ResponseWriter& w, std::function<void()> onGone);

// Answers every call of b without a result (moved_on: the new-message
// text, else the stopped text; a finished step's call the result-lost
// text), marks running and waiting steps not_run and appends one user
// message with all of b's results.
void closeBatch(assistantConv& conv, llm::Batch b, std::string_view reason);
// Closes the tool calls of a last assistant message left without results.
void closeDangling(assistantConv& conv);
// The note about the steps undone since the last message ("" when none);
// empties the undone list.
std::string undoneNote(assistantConv& conv);

// The conversation id of a path value: base-10, else 0.
int64_t convID(std::string_view text);

class Assistant {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const AssistantConfig> Config;
  std::shared_ptr<const AssistantFiles> MCP;
  std::shared_ptr<kit::ACLResolver> ACL;  // null: no permission check
  // What a door's request keeps of the HTTP request (its origin).
  std::function<base::Context(const base::Context&, const http::Request&)> DoorOrigin;
  llm::Limiter Limiter;
  std::function<base::Time()> Now;  // null: the system clock

  void Me(http::ResponseWriter& w, http::Request& r);
  void SetPrefs(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void DeleteAll(http::ResponseWriter& w, http::Request& r);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Chat(http::ResponseWriter& w, http::Request& r);
  void Decide(http::ResponseWriter& w, http::Request& r);
  void Undo(http::ResponseWriter& w, http::Request& r);

  // The caller's standing: state, permitted, button.
  nlohmann::json Capability(const base::Context& ctx) const;
  // One retention sweep.
  void Sweep(const base::Context& ctx);
  // Sweeps now and hourly until root ends (the server runs it as a task).
  void RunRetention(const base::Context& root);

 private:
  struct gated {
    const model::User* user = nullptr;
    assistantLoaded loaded;
  };
  // A request's toolbox and the context its tools run on; the toolbox is
  // closed when the last copy goes.
  struct opened {
    AssistantTools tools;
    base::Context ctx;
    std::shared_ptr<void> closing;

    AssistantToolbox& box() const { return *tools.box; }
    // Works on conv, the record of row, naming it in what its tools log.
    void attach(assistantConv& conv, const model::AssistantConversation& row) const;
  };
  std::optional<gated> gate(http::ResponseWriter& w, http::Request& r, bool mustBeOn) const;
  bool permitted(const base::Context& ctx) const;
  static std::string personState(const assistantLoaded& l);
  bool confirmAll(const base::Context& ctx, int64_t user) const;
  bool allow(http::ResponseWriter& w, const http::Request& r, int64_t user, const assistantLoaded& l);
  void maybeSweep(const base::Context& ctx);
  std::unique_lock<std::mutex> lock(int64_t id);
  std::optional<std::pair<model::AssistantConversation, assistantConv>> load(http::ResponseWriter& w,
                                                                              const http::Request& r,
                                                                              int64_t user, int64_t id);
  base::Result<model::AssistantConversation> create(const base::Context& ctx, const model::User& user,
                                                    std::string_view lang, std::string_view message);
  base::Result<opened> tools(const http::Request& r, const model::User& user, std::string_view lang,
                             const assistantLoaded& l);
  // tools, or nullopt after answering 500.
  std::optional<opened> openTools(http::ResponseWriter& w, const http::Request& r, const gated& g,
                                  std::string_view lang);
  // The event stream of a chat or a decision: conversation, the run's
  // events, done.
  void stream(http::ResponseWriter& w, opened& o, model::AssistantConversation& row, assistantConv& conv,
              std::optional<llm::Batch> resume, std::string_view lang, const assistantLoaded& l);
  void run(const base::Context& ctx, assistantSSE& sse, AssistantToolbox& box, model::AssistantConversation& row,
           assistantConv& conv, std::optional<llm::Batch> resume, std::string_view lang, const assistantLoaded& l);
  bool save(const base::Context& ctx, model::AssistantConversation& row, const assistantConv& conv);
  int64_t nowMillis() const;

  std::mutex locksMu_;
  std::unordered_map<int64_t, std::shared_ptr<std::mutex>> locks_;
  std::atomic<int64_t> lastSweep_{0};
};

// Fills the Assistant actions of the route tables.
void RegisterAssistant(routes::HandlerSet& set, std::shared_ptr<Assistant> a);

}  // namespace tavmo::handlers::assistant
