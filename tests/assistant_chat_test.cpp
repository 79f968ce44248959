// The file manager's assistant on the real executable, against the
// project's test model provider: the caller's standing, a chat streamed as
// server-sent events that makes a folder (read with curl -N), undoing it
// and the note the model gets about it next, an overwrite kept as a
// version and undone, a public link that waits for approval (declined,
// then approved), the refusals before anything is stored, the per-minute
// limit, a provider that refuses its key, a browser that goes away
// mid-reply, two chats on one conversation at once, a delete during a
// stream, another person's conversation, and the retention sweep.
//
// test-peer: llm
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/admin_exe.h"
#include "support/llm_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;
using testproc::AdminExe;
using testproc::LlmPeer;

constexpr char kSecretKey[] = "TAVMO_SECRET_KEY=assistant chat test key of 32 bytes!!";
constexpr char kChat[] = "/api/files/assistant/chat";

struct event {
  std::string name;
  json data;
};

// The events of a stream's text.
std::vector<event> eventsOf(const std::string& text) {
  std::vector<event> out;
  std::istringstream in(text);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("event: ", 0) == 0) name = line.substr(7);
    if (line.rfind("data: ", 0) == 0) out.push_back({name, json::parse(line.substr(6), nullptr, false)});
  }
  return out;
}

std::vector<std::string> namesOf(const std::vector<event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    std::string n = e.name;
    if (n == "step") n += ":" + e.data.value("status", "");
    out.push_back(n);
  }
  return out;
}

const event* last(const std::vector<event>& evs, const std::string& name) {
  for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

json turnText(std::vector<std::string> pieces) {
  return {{"turn", {{"model", "m"}, {"blocks", json::array({{{"text", pieces}}})}, {"stop", "stop"}}}};
}
json turnTool(const std::string& id, const std::string& tool, const json& args) {
  return {{"turn",
           {{"model", "m"},
            {"blocks", json::array({{{"tool", tool}, {"id", id}, {"args", json::array({args.dump()})}}})},
            {"stop", "tool_calls"}}}};
}

class AssistantChatExe : public AdminExe {
 protected:
  AssistantChatExe() : AdminExe("assistant_chat", "assistant-chat@example.test", {}) {}
  static void SetUpTestSuite() { peer_ = new LlmPeer("assistant_chat"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_->skip().empty()) GTEST_SKIP() << peer_->skip();
    files = work / "files";
    fs::create_directories(files);
  }
  void StartOn(const json& settings = json::object()) {
    Start({kSecretKey, "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=docs",
           "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"});
    json on = {{"enabled", true}, {"provider", "openai"}, {"base_url", peer_->base() + "/v1"}, {"model", "m"},
               {"api_key", "sk-chat-test-1"}};
    on.update(settings);
    reply r = call("PATCH", "/api/admin/assistant", on);
    ASSERT_EQ(r.status, 200) << r.text;
    ASSERT_EQ(r.body["state"], "on") << r.text;
  }
  // One chat (or decision) read to its end with curl -N, as a browser's
  // stream is read; max_time cuts it (0: none).
  std::vector<event> stream(const std::string& path, const json& body, int maxTime = 0,
                            const std::string& cookie = "") {
    fs::path bodyFile = work / "chat-body.json";
    std::ofstream(bodyFile) << body.dump();
    std::string jarLine = cookie.empty() ? jar : cookie;
    jarLine = jarLine.substr(0, jarLine.find("\r\n"));
    std::string cmd = "curl -sN " + (maxTime > 0 ? "--max-time " + std::to_string(maxTime) + " " : std::string()) +
                      "-H '" + jarLine + "' -H 'Content-Type: application/json' --data-binary @" +
                      bodyFile.string() + " 'http://127.0.0.1:" + std::to_string(proc->port()) + path + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    lastText = out;
    return eventsOf(out);
  }
  std::vector<event> chat(const json& body, int maxTime = 0) { return stream(kChat, body, maxTime); }
  std::string conv(int64_t id) { return "/api/files/assistant/conversations/" + std::to_string(id); }
  // The user message of the peer's last request.
  json lastAsked() {
    auto reqs = peer_->Requests();
    if (reqs.empty()) return nullptr;
    const json& msgs = reqs.back()["body"]["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if ((*it)["role"] == "user") return *it;
    }
    return nullptr;
  }
  std::string userContent(const json& m) {
    if (m.is_null()) return "";
    if (m["content"].is_string()) return m["content"].get<std::string>();
    std::string all;
    for (const auto& c : m["content"]) all += c.value("text", "") + "\n";
    return all;
  }

  static inline LlmPeer* peer_ = nullptr;
  fs::path files;
  std::string lastText;
};

TEST_F(AssistantChatExe, ChatMakesAFolderUndoAndTheNoteTheModelGets) {
  StartOn();
  reply me = call("GET", "/api/files/assistant");
  ASSERT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(me.body["state"], "on");
  EXPECT_EQ(me.body["permitted"], true);
  EXPECT_EQ(me.body["button"], true);
  EXPECT_EQ(me.body["provider"], "openai");
  EXPECT_EQ(me.body["model"], "m");
  EXPECT_EQ(me.body["prefs"]["confirm_all"], false);
  reply list = call("GET", "/api/files/assistant/conversations");
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(list.body["conversations"], json::array()) << "an empty list, not null";

  peer_->Play(json::array({turnTool("c1", "file_mkdir", {{"path", "docs://x"}}), turnText({"do", "ne"})}));
  auto evs = chat({{"message", "make x"}});
  EXPECT_EQ(namesOf(evs), (std::vector<std::string>{"conversation", "step:running", "step:done", "text", "text",
                                                     "done"}))
      << lastText;
  ASSERT_FALSE(evs.empty());
  int64_t id = evs[0].data.value("id", int64_t{0});
  EXPECT_EQ(evs[0].data["title"], "make x");
  ASSERT_NE(last(evs, "done"), nullptr);
  EXPECT_EQ(last(evs, "done")->data["reason"], "end");
  EXPECT_EQ(last(evs, "step")->data["label"], "New folder");
  EXPECT_TRUE(last(evs, "step")->data["can_undo"].get<bool>());
  EXPECT_TRUE(fs::is_directory(files / "x"));
  EXPECT_EQ(sql("SELECT rev FROM assistant_conversations WHERE id = " + std::to_string(id)), "2");
  // The tool call went through the file server as the person, marked as
  // the assistant's.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE json_extract(metadata_json, '$.via') = 'assistant'"), "1");

  reply got = call("GET", conv(id));
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["id"], id);

  reply undo = call("POST", conv(id) + "/undo", {{"step_id", 1}});
  ASSERT_EQ(undo.status, 200) << undo.text;
  EXPECT_EQ(undo.body["step"]["status"], "undone");
  EXPECT_FALSE(fs::exists(files / "x"));
  reply again = call("POST", conv(id) + "/undo", {{"step_id", 1}});
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body["error"], "assistant_no_undo");

  // The next message starts with the note about it; the one after has none.
  peer_->Play(json::array({turnText({"ok"}), turnText({"ok"})}));
  evs = chat({{"conversation_id", id}, {"message", "thanks"}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText;
  std::string asked = userContent(lastAsked());
  EXPECT_EQ(asked.rfind("Since your last answer the person undid these steps of yours", 0), 0u) << asked;
  EXPECT_NE(asked.find("- file_mkdir docs://x"), std::string::npos) << asked;
  evs = chat({{"conversation_id", id}, {"message", "and now"}});
  EXPECT_EQ(userContent(lastAsked()).find("undid"), std::string::npos);
  EXPECT_EQ(sql("SELECT rev FROM assistant_conversations WHERE id = " + std::to_string(id)), "5");

  // Deleting: gone for good, then 404.
  EXPECT_EQ(call("DELETE", conv(id)).status, 204);
  reply gone = call("GET", conv(id));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "assistant_not_found");
  EXPECT_EQ(call("GET", "/api/files/assistant/conversations/abc").body["error"], "assistant_not_found");
}

TEST_F(AssistantChatExe, OverwriteKeptAsAVersionAndAShareThatWaits) {
  StartOn();
  std::ofstream(files / "old.txt") << "old bytes";
  // The catalogue learns the file first.
  peer_->Play(json::array({turnTool("r1", "file_info", {{"path", "docs://old.txt"}}), turnText({"seen"})}));
  auto evs = chat({{"message", "look at old.txt"}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText;
  int64_t id = evs[0].data.value("id", int64_t{0});

  std::string before = sql("SELECT count(*) FROM node_versions");
  peer_->Play(json::array(
      {turnTool("w1", "file_write", {{"path", "docs://old.txt"}, {"content", "new bytes"}}), turnText({"written"})}));
  evs = chat({{"conversation_id", id}, {"message", "replace it"}});
  ASSERT_NE(last(evs, "step"), nullptr) << lastText;
  EXPECT_EQ(last(evs, "step")->data["status"], "done") << lastText;
  EXPECT_EQ(testproc::ReadText(files / "old.txt"), "new bytes");
  // The version the undo names was kept before the write (the write's own
  // overwrite guard may keep one more of the same bytes).
  EXPECT_GE(std::stoi(sql("SELECT count(*) FROM node_versions")), std::stoi(before) + 1);
  int64_t step = last(evs, "step")->data.value("id", int64_t{0});
  reply undo = call("POST", conv(id) + "/undo", {{"step_id", step}});
  ASSERT_EQ(undo.status, 200) << undo.text;
  EXPECT_EQ(testproc::ReadText(files / "old.txt"), "old bytes");

  // A public link always waits; declined, nothing is made.
  peer_->Play(json::array({turnTool("s1", "file_share", {{"path", "docs://old.txt"}}), turnText({"as you wish"})}));
  evs = chat({{"conversation_id", id}, {"message", "share it"}});
  ASSERT_NE(last(evs, "approval"), nullptr) << lastText;
  EXPECT_EQ(last(evs, "approval")->data["status"], "waiting");
  EXPECT_FALSE(last(evs, "approval")->data.value("question", "").empty());
  EXPECT_EQ(last(evs, "done")->data["reason"], "pending");
  evs = stream(conv(id) + "/decide", {{"approve", false}});
  ASSERT_NE(last(evs, "step"), nullptr) << lastText;
  EXPECT_EQ(last(evs, "step")->data["status"], "denied");
  EXPECT_EQ(last(evs, "done")->data["reason"], "end");
  EXPECT_EQ(sql("SELECT count(*) FROM shares"), "0");
  reply twice = call("POST", conv(id) + "/decide", {{"approve", true}});
  EXPECT_EQ(twice.status, 409) << twice.text;
  EXPECT_EQ(twice.body["error"], "assistant_nothing_waiting");

  // Approved, the link is made.
  peer_->Play(json::array({turnTool("s2", "file_share", {{"path", "docs://old.txt"}}), turnText({"shared"})}));
  evs = chat({{"conversation_id", id}, {"message", "share it after all"}});
  ASSERT_NE(last(evs, "approval"), nullptr) << lastText;
  evs = stream(conv(id) + "/decide", {{"approve", true}});
  ASSERT_NE(last(evs, "step"), nullptr) << lastText;
  EXPECT_EQ(last(evs, "step")->data["status"], "done") << lastText;
  EXPECT_FALSE(last(evs, "step")->data["can_undo"].get<bool>());
  EXPECT_EQ(sql("SELECT count(*) FROM shares"), "1");

  // A message written while a call waits closes it: not run.
  peer_->Play(json::array({turnTool("s3", "file_share", {{"path", "docs://old.txt"}}), turnText({"fine"})}));
  evs = chat({{"conversation_id", id}, {"message", "one more link"}});
  ASSERT_NE(last(evs, "approval"), nullptr) << lastText;
  evs = chat({{"conversation_id", id}, {"message", "never mind"}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText;
  auto reqs = peer_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back()["body_text"].get<std::string>().find("NOT_RUN: the person sent a new message"),
            std::string::npos);
  reply shown = call("GET", conv(id));
  bool notRun = false;
  for (const auto& item : shown.body["items"]) {
    if (item.value("kind", "") == "step" && item["step"]["status"] == "not_run") notRun = true;
  }
  EXPECT_TRUE(notRun) << shown.text;
  EXPECT_EQ(sql("SELECT count(*) FROM shares"), "1");
}

TEST_F(AssistantChatExe, RefusalsBeforeAnythingIsStoredAndTheLimit) {
  StartOn({{"requests_per_minute", 20}});
  std::string count = "SELECT count(*) FROM assistant_conversations";
  std::vector<std::string> many(51, "docs://a");
  struct refusal {
    json body;
    int status;
    std::string code;
  } cases[] = {
      {{{"message", std::string(32001, 'a')}}, 413, "assistant_message_long"},
      {{{"message", std::string(16001, 'a') + std::string(16000, 'b')}}, 413, "assistant_message_long"},
      {{{"message", "   "}}, 400, "assistant_empty"},
      {{{"message", "hi"}, {"paths", many}}, 400, "assistant_too_many_paths"},
      {{{"message", 5}}, 400, "bad_json"},
      {{{"message", "hi"}, {"conversation_id", "7"}}, 400, "bad_json"},
      // Admitted by the limit, refused by the path guard.
      {{{"message", "hi"}, {"paths", {"docs://a.txt", "docs://vault.tve"}}}, 403, "assistant_encrypted"},
  };
  for (const auto& c : cases) {
    reply r = call("POST", kChat, c.body);
    EXPECT_EQ(r.status, c.status) << c.code << ": " << r.text;
    EXPECT_EQ(r.body["error"], c.code) << r.text;
    EXPECT_FALSE(r.body.value("message", "").empty()) << r.text;
  }
  EXPECT_EQ(sql(count), "0");
  reply longer = call("POST", kChat, {{"message", std::string(32001, 'a')}});
  EXPECT_EQ(longer.body["params"]["max"], "32000") << longer.text;

  // Characters, not bytes: 32000 two-byte letters pass the check.
  peer_->Play(json::array({{{"times", 30}, {"turn", turnText({"ok"})["turn"]}}}));
  std::string wide;
  for (int i = 0; i < 32000; ++i) wide += "ç";
  auto evs = chat({{"message", wide}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText.substr(0, 300);
  // The limit counts every chat admitted in the minute: the encrypted
  // refusal and the wide one; the refusals before the limit do not count.
  int admitted = 2;
  for (; admitted < 20; ++admitted) {
    reply r = call("POST", kChat, {{"message", "hi"}});
    ASSERT_EQ(r.status, 200) << admitted << ": " << r.text;
  }
  reply busy = call("POST", kChat, {{"message", "hi"}});
  EXPECT_EQ(busy.status, 429) << busy.text;
  EXPECT_EQ(busy.body["error"], "assistant_busy");
  EXPECT_EQ(sql(count), "19");

  // Hidden: off for the person, and only the routes that need it on refuse.
  ASSERT_EQ(call("PATCH", "/api/admin/assistant", {{"hide_button", true}}).status, 200);
  reply me = call("GET", "/api/files/assistant");
  EXPECT_EQ(me.body["state"], "off");
  EXPECT_EQ(me.body["button"], false);
  EXPECT_FALSE(me.body.contains("provider"));
  reply off = call("POST", kChat, {{"message", "hi"}});
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body["error"], "assistant_off");
  reply prefs = call("PUT", "/api/files/assistant/prefs", {{"confirm_all", true}});
  EXPECT_EQ(prefs.status, 200) << prefs.text;
  EXPECT_EQ(call("GET", "/api/files/assistant").body["prefs"]["confirm_all"], true);
  EXPECT_EQ(call("PUT", "/api/files/assistant/prefs", {{"confirm_all", "yes"}}).body["error"], "bad_json");
  EXPECT_EQ(call("DELETE", "/api/files/assistant/conversations").status, 204);
  EXPECT_EQ(sql(count), "0");
}

TEST_F(AssistantChatExe, ProviderRefusesItsKeyAndABrowserThatGoes) {
  StartOn();
  peer_->Play(json::array({{{"status", 401}, {"json", {{"error", {{"message", "Incorrect API key provided"}}}}}}}));
  auto evs = chat({{"message", "hello"}});
  EXPECT_EQ(namesOf(evs), (std::vector<std::string>{"conversation", "error", "done"})) << lastText;
  ASSERT_NE(last(evs, "error"), nullptr);
  EXPECT_EQ(last(evs, "error")->data["error"], "assistant_provider");
  EXPECT_EQ(last(evs, "error")->data["message"],
            "The AI provider refused the API key. An administrator has to check it (Admin, Settings, AI assistant).");
  EXPECT_EQ(last(evs, "done")->data["reason"], "error");
  int64_t id = evs[0].data.value("id", int64_t{0});
  EXPECT_NE(sql("SELECT state FROM assistant_conversations WHERE id = " + std::to_string(id)).find("provider_failed"),
            std::string::npos);

  // A reply streamed slowly, the browser gone after a second: saved with
  // the note stopped.
  peer_->Play(json::array({{{"turn", turnText(std::vector<std::string>(40, "word "))["turn"]},
                            {"piece_delay", 0.25}}}));
  evs = chat({{"conversation_id", id}, {"message", "tell me a long story"}}, 1);
  EXPECT_EQ(last(evs, "done"), nullptr) << lastText;
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    state = sql("SELECT state FROM assistant_conversations WHERE id = " + std::to_string(id));
    if (state.find("\"stopped\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(state.find("\"stopped\""), std::string::npos) << state;
  // The run stopped with the browser: what it saved is a part of the reply.
  size_t words = 0;
  for (size_t at = state.find("word"); at != std::string::npos; at = state.find("word", at + 4)) words++;
  EXPECT_LT(words, 40u) << "the run stopped with the browser, before the whole reply: " << state;
  EXPECT_EQ(sql("SELECT rev FROM assistant_conversations WHERE id = " + std::to_string(id)), "3");
}

TEST_F(AssistantChatExe, TwoChatsAtOnceADeleteDuringAStreamAndAnotherPerson) {
  StartOn();
  peer_->Play(json::array({turnText({"first"})}));
  auto evs = chat({{"message", "start"}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText;
  int64_t id = evs[0].data.value("id", int64_t{0});

  // The first streams slowly; the second waits for it and follows its
  // messages.
  peer_->Play(json::array({{{"turn", turnText({"a", "b", "c", "d"})["turn"]}, {"piece_delay", 0.3}},
                           turnText({"second"})}));
  std::vector<event> one, two;
  std::thread a([&] { one = eventsOf(testproc::SendJSON(proc->port(), "POST", kChat, jar,
                                                        {{"conversation_id", id}, {"message", "one"}}).body); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread b([&] { two = eventsOf(testproc::SendJSON(proc->port(), "POST", kChat, jar,
                                                        {{"conversation_id", id}, {"message", "two"}}).body); });
  a.join();
  b.join();
  ASSERT_NE(last(one, "done"), nullptr);
  ASSERT_NE(last(two, "done"), nullptr);
  EXPECT_EQ(last(one, "done")->data["reason"], "end");
  EXPECT_EQ(last(two, "done")->data["reason"], "end");
  EXPECT_EQ(last(two, "error"), nullptr);
  EXPECT_EQ(sql("SELECT rev FROM assistant_conversations WHERE id = " + std::to_string(id)), "4");
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1]["body_text"].get<std::string>().find("abcd"), std::string::npos) << "the second saw the first";

  // Deleted while it streams: the save finds it gone.
  peer_->Play(json::array({{{"turn", turnText({"x", "y", "z"})["turn"]}, {"piece_delay", 0.4}}}));
  std::vector<event> cut;
  std::thread c([&] { cut = eventsOf(testproc::SendJSON(proc->port(), "POST", kChat, jar,
                                                        {{"conversation_id", id}, {"message", "three"}}).body); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(call("DELETE", conv(id)).status, 204);
  c.join();
  ASSERT_NE(last(cut, "error"), nullptr);
  EXPECT_EQ(last(cut, "error")->data["error"], "assistant_conflict");
  EXPECT_NE(last(cut, "done"), nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM assistant_conversations WHERE id = " + std::to_string(id)), "0");

  // Another person never reaches the first one's conversation.
  peer_->Play(json::array({turnTool("m1", "file_mkdir", {{"path", "docs://y"}}), turnText({"ok"})}));
  evs = chat({{"message", "make y"}});
  ASSERT_NE(last(evs, "done"), nullptr) << lastText;
  int64_t mine = evs[0].data.value("id", int64_t{0});
  std::string state = sql("SELECT state || rev FROM assistant_conversations WHERE id = " + std::to_string(mine));
  reply made = call("POST", "/api/admin/users", {{"email", "bea@example.test"}, {"password", "correct-horse-battery-9"}});
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.text;
  auto login = testproc::SendJSON(proc->port(), "POST", "/api/auth/login", "",
                                  {{"email", "bea@example.test"}, {"password", "correct-horse-battery-9"}});
  ASSERT_EQ(login.status, 200) << login.body;
  std::string bea = "Cookie: tavmo_session=" + json::parse(login.body).value("token", "") + "\r\n";
  struct route {
    std::string method, path;
    json body;
  } routes[] = {{"GET", conv(mine), nullptr},
                {"DELETE", conv(mine), nullptr},
                {"POST", conv(mine) + "/undo", {{"step_id", 1}}},
                {"POST", conv(mine) + "/decide", {{"approve", true}}},
                {"POST", kChat, {{"conversation_id", mine}, {"message", "mine now"}}}};
  for (const auto& rt : routes) {
    auto a2 = testproc::SendJSON(proc->port(), rt.method, rt.path, bea, rt.body);
    EXPECT_EQ(a2.status, 404) << rt.method << " " << rt.path << ": " << a2.body;
    EXPECT_EQ(testproc::ErrorCode(a2), "assistant_not_found") << rt.path;
  }
  auto theirs = testproc::SendJSON(proc->port(), "GET", "/api/files/assistant/conversations", bea, nullptr);
  EXPECT_EQ(json::parse(theirs.body, nullptr, false)["conversations"], json::array()) << theirs.body;
  EXPECT_EQ(sql("SELECT state || rev FROM assistant_conversations WHERE id = " + std::to_string(mine)), state);
  EXPECT_TRUE(fs::is_directory(files / "y"));
  // Without a session: the plain 401.
  auto anon = testproc::Send(proc->port(), "GET", "/api/files/assistant");
  EXPECT_EQ(anon.status, 401);
}

TEST_F(AssistantChatExe, RetentionSweepsOldConversations) {
  StartOn({{"retention_days", 1}});
  peer_->Play(json::array({{{"times", 2}, {"turn", turnText({"ok"})["turn"]}}}));
  auto old = chat({{"message", "old one"}});
  auto fresh = chat({{"message", "fresh one"}});
  ASSERT_NE(last(old, "done"), nullptr) << lastText;
  ASSERT_NE(last(fresh, "done"), nullptr) << lastText;
  int64_t oldID = old[0].data.value("id", int64_t{0});
  int64_t twoDays = 2LL * 24 * 3600 * 1000;
  sql("UPDATE assistant_conversations SET updated_ms = updated_ms - " + std::to_string(twoDays) +
      " WHERE id = " + std::to_string(oldID));
  // The start's sweep ran; the next is the hourly one, so a restart sweeps.
  proc.reset();
  Start({kSecretKey, "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=docs",
         "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files.string() + "\"}"});
  std::string left;
  for (int i = 0; i < 50; ++i) {
    left = sql("SELECT count(*) FROM assistant_conversations");
    if (left == "1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, "1");
  reply list = call("GET", "/api/files/assistant/conversations");
  ASSERT_EQ(list.body["conversations"].size(), 1u) << list.text;
  EXPECT_EQ(list.body["conversations"][0]["title"], "fresh one");
}

}  // namespace
