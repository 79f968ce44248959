// The JSON-RPC exchange of an MCP server.
#include "lib/mcp/server.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tavmo::mcp {

namespace {

using json = nlohmann::json;

json rpcResult(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

json textContent(std::string text) { return json::array({{{"type", "text"}, {"text", std::move(text)}}}); }

}  // namespace

json RPCError(const json& id, int code, std::string message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

const std::vector<std::string>& ProtocolVersions() {
  static const std::vector<std::string> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                     "2024-10-07"};
  return kVersions;
}

void Server::Withdraw(std::span<const std::string_view> names) {
  for (auto n : names) {
    if (auto i = tools_->Find(n)) offered_[*i] = false;
  }
}

json Server::call(const base::Context& ctx, const json& id, const json& params) const {
  if (!params.contains("name") || !params["name"].is_string()) {
    return RPCError(id, kInvalidParams, "Invalid params: name must be a string");
  }
  const std::string& name = params["name"].get_ref<const std::string&>();
  auto at = tools_->Find(name);
  if (!at || !offered_[*at]) return RPCError(id, kInvalidParams, "Unknown tool: " + name);
  const Tool& tool = (*tools_)[*at];
  static const json kNoArgs = json::object();
  const json& args = params.contains("arguments") && !params["arguments"].is_null() ? params["arguments"] : kNoArgs;
  if (!args.is_object()) return RPCError(id, kInvalidParams, "Invalid params: arguments must be an object");
  if (std::string why = CheckArgs(tool.input, args); !why.empty()) {
    return rpcResult(id, {{"content", textContent(std::move(why))}, {"isError", true}});
  }
  json out = json::object();
  Outcome o = tool.run(ctx, Args(args), out);
  if (o.error) {
    json r{{"content", textContent(std::move(*o.error))}, {"isError", true}};
    if (out.is_object() && !out.empty()) r["structuredContent"] = std::move(out);
    return rpcResult(id, std::move(r));
  }
  std::string text = out.dump();
  return rpcResult(id, {{"content", textContent(std::move(text))}, {"structuredContent", std::move(out)}});
}

json Server::Handle(const base::Context& ctx, const json& msg, int& status) const {
  status = 200;
  if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0" || !msg.contains("method") ||
      !msg["method"].is_string()) {
    status = 400;
    json id = msg.is_object() && msg.contains("id") ? msg["id"] : json();
    return RPCError(id, kInvalidRequest, "Invalid Request");
  }
  const std::string& method = msg["method"].get_ref<const std::string&>();
  if (!msg.contains("id")) {  // a notification: nothing to answer
    status = 202;
    return nullptr;
  }
  const json& id = msg["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    status = 400;
    return RPCError(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  static const json kEmpty = json::object();
  const json& params = msg.contains("params") ? msg["params"] : kEmpty;
  if (!params.is_object()) return RPCError(id, kInvalidParams, "Invalid params: params must be an object");

  if (method == "initialize") {
    const auto& versions = ProtocolVersions();
    std::string asked = params.contains("protocolVersion") && params["protocolVersion"].is_string()
                            ? params["protocolVersion"].get<std::string>()
                            : "";
    std::string answer = versions.front();
    for (const auto& v : versions)
      if (v == asked) answer = v;
    return rpcResult(id, {{"protocolVersion", answer},
                          {"capabilities", {{"tools", {{"listChanged", true}}}}},
                          {"serverInfo",
                           {{"name", identity_->name}, {"title", identity_->title}, {"version", identity_->version}}}});
  }
  if (method == "ping") return rpcResult(id, json::object());
  if (method == "tools/list") {
    json tools = json::array();
    for (size_t i = 0; i < tools_->size(); ++i) {
      if (!offered_[i]) continue;
      const Tool& t = (*tools_)[i];
      json entry{{"name", t.name}, {"description", t.description}, {"inputSchema", RecordSchema(t.input, true)}};
      if (!t.output.empty()) entry["outputSchema"] = RecordSchema(t.output, false);
      tools.push_back(std::move(entry));
    }
    return rpcResult(id, {{"tools", std::move(tools)}});
  }
  if (method == "tools/call") return call(ctx, id, params);
  return RPCError(id, kMethodNotFound, "Method not found: " + method);
}

json Server::HandleText(const base::Context& ctx, std::string_view text, int& status) const {
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded()) {
    status = 400;
    return RPCError(nullptr, kParseError, "Parse error");
  }
  if (msg.is_array()) {
    status = 400;
    return RPCError(nullptr, kInvalidRequest, "Invalid Request: batches are not accepted");
  }
  return Handle(ctx, msg, status);
}

}  // namespace tavmo::mcp
