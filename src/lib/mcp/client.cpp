// The in-memory transport pair, the serving loop and the client.
#include "lib/mcp/client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.h"

namespace tavmo::mcp {

namespace {

using json = nlohmann::json;

// One direction of the pair.
struct memoryQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
};

struct memoryShared {
  memoryQueue a_to_b, b_to_a;
  std::mutex mu;
  bool closed = false;
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    for (memoryQueue* q : {&a_to_b, &b_to_a}) {
      std::lock_guard lock(q->mu);
      q->cv.notify_all();
    }
  }
};

class memoryEnd final : public Transport {
 public:
  memoryEnd(std::shared_ptr<memoryShared> shared, memoryQueue& out, memoryQueue& in)
      : shared_(std::move(shared)), out_(out), in_(in) {}
  ~memoryEnd() override { Close(); }

  base::Status Send(std::string message) override {
    if (shared_->isClosed()) return base::Fail(base::kErrClosed);
    std::lock_guard lock(out_.mu);
    out_.messages.push_back(std::move(message));
    out_.cv.notify_one();
    return base::Ok();
  }

  base::Result<std::string> Receive(const base::Context& ctx) override {
    // A cancelled context wakes the wait. The wake-up is removed again on
    // the way out: the context may be cancelled long after this end is
    // gone. It holds the shared queues, not this end.
    memoryQueue* in = &in_;
    auto reg = ctx.OnCancel([keep = shared_, in] {
      std::lock_guard lock(in->mu);
      in->cv.notify_all();
    });
    struct unregister {
      base::CancelRegistration& r;
      ~unregister() { r.Unregister(); }
    } drop{reg};
    std::unique_lock lock(in_.mu);
    for (;;) {
      if (!in_.messages.empty()) {
        std::string m = std::move(in_.messages.front());
        in_.messages.pop_front();
        return m;
      }
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      if (shared_->isClosed()) return base::Fail(base::kErrClosed);
      in_.cv.wait(lock);
    }
  }

  void Close() override { shared_->close(); }

 private:
  std::shared_ptr<memoryShared> shared_;
  memoryQueue& out_;
  memoryQueue& in_;
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewMemoryPair() {
  auto shared = std::make_shared<memoryShared>();
  auto a = std::make_unique<memoryEnd>(shared, shared->a_to_b, shared->b_to_a);
  auto b = std::make_unique<memoryEnd>(shared, shared->b_to_a, shared->a_to_b);
  return {std::move(a), std::move(b)};
}

base::Status Serve(const base::Context& ctx, const Server& server, Transport& t) {
  for (;;) {
    auto msg = t.Receive(ctx);
    if (!msg) {
      if (base::Is(msg.error(), base::kErrClosed)) return base::Ok();
      return base::Fail(msg.error());
    }
    int status = 200;
    json answer = server.HandleText(ctx, *msg, status);
    if (answer.is_null()) continue;
    if (auto st = t.Send(answer.dump()); !st) {
      if (base::Is(st.error(), base::kErrClosed)) return base::Ok();
      return st;
    }
  }
}

base::Status Client::request(const base::Context& ctx, std::string_view method, const json& params, json& result) {
  int64_t id = next_id_++;
  json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (auto st = t_.Send(msg.dump()); !st) return st;
  for (;;) {
    auto text = t_.Receive(ctx);
    if (!text) return base::Fail(text.error());
    json answer = json::parse(*text, nullptr, false);
    if (!answer.is_object()) return base::Fail(base::Errorf("mcp: {}: the server's answer is not a JSON object", method));
    // Notifications and answers of earlier requests are not this answer.
    if (!answer.contains("id") || answer["id"] != id) continue;
    if (auto err = answer.find("error"); err != answer.end() && err->is_object()) {
      RPCFailure f{err->value("code", 0), err->value("message", "")};
      std::string what = fmt::format("mcp: {}: {} ({})", method, f.message, f.code);
      return base::Fail(base::Error(std::move(what)).WithPayload(std::move(f)));
    }
    auto res = answer.find("result");
    if (res == answer.end() || !res->is_object()) {
      return base::Fail(base::Errorf("mcp: {}: the server's answer has no result", method));
    }
    result = std::move(*res);
    return base::Ok();
  }
}

base::Status Client::Initialize(const base::Context& ctx, json& result) {
  json params{{"protocolVersion", ProtocolVersions().front()},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "tavmo"}, {"version", "1"}}}};
  if (auto st = request(ctx, "initialize", params, result); !st) return st;
  return t_.Send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
}

base::Status Client::ListTools(const base::Context& ctx, json& tools) {
  json result;
  if (auto st = request(ctx, "tools/list", json::object(), result); !st) return st;
  tools = result.contains("tools") ? result["tools"] : json::array();
  return base::Ok();
}

base::Status Client::CallTool(const base::Context& ctx, std::string_view name, const json& args, json& result) {
  return request(ctx, "tools/call", {{"name", name}, {"arguments", args}}, result);
}

}  // namespace tavmo::mcp
