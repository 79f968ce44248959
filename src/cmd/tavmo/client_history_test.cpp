// The trash, version, tag, app, archive and plug-in request commands inside
// the process: their help, what each checks before a client is built, the
// parameters of `run`, the rows they print and the waiting line of queued
// work. Against a running server they are tested in tests/.
#include "cmd/tavmo/client_history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "cmd/tavmo/client_apps.h"
#include "cmd/tavmo/client_progress.h"
#include "cmd/tavmo/root.h"

namespace tavmo::cmd {
namespace {

TEST(MoreClientCommandHelp, UseLinesFlagsAndGroupsThatPrintTheirHelp) {
  struct Case {
    std::vector<std::string> cmd;
    std::string usage;
    std::vector<std::string> has;
  };
  const Case cases[] = {
      {{"trash", "ls"}, "Usage: tavmo client trash ls [OPTIONS]", {"--storage-id", "--limit", "--offset"}},
      {{"trash", "restore"}, "Usage: tavmo client trash restore <id>... [OPTIONS]", {"(409 EXISTS)"}},
      {{"versions", "ls"}, "Usage: tavmo client versions ls <adapter://file> [OPTIONS]", {"--id"}},
      {{"versions", "restore"},
       "Usage: tavmo client versions restore <adapter://file> <version-id> [OPTIONS]",
       {"then give only the version id"}},
      {{"tag", "ls"}, "Usage: tavmo client tag ls [adapter://path] [OPTIONS]", {"--id"}},
      {{"tag", "add"}, "Usage: tavmo client tag add <adapter://path> <tag>... [OPTIONS]", {"--team"}},
      {{"tag", "rm"}, "Usage: tavmo client tag rm <adapter://path> <tag>... [OPTIONS]", {"--team", "--personal"}},
      {{"tag", "files"}, "Usage: tavmo client tag files <tag> [OPTIONS]", {"--team", "--personal", "--limit"}},
      {{"actions"}, "Usage: tavmo client actions [OPTIONS]", {"--lang"}},
      {{"run"},
       "Usage: tavmo client run <app> <action> <adapter://path>... [OPTIONS]",
       {"--param", "--param-json", "tavmo client run convert convert docs://data/table.csv --param target=xlsx"}},
      {{"archive", "create"},
       "Usage: tavmo client archive create <adapter://archive> <adapter://source>... [OPTIONS]",
       {"--format", "--password-stdin", "--encrypt-names", "--compression", "< pw.txt"}},
      {{"archive", "extract"},
       "Usage: tavmo client archive extract <adapter://archive> [adapter://folder] [OPTIONS]",
       {"--password-stdin", "--member"}},
      {{"plugins", "request"},
       "Usage: tavmo client plugins request [OPTIONS]",
       {"--kind", "--upgrade", "--name", "--plugin-id", "--github-repo", "--ref", "--manifest-url", "--url",
        "--sha256", "--source", "--reason", "--upgrade --name sign --reason \"security fix\""}},
      {{"plugins", "requests"}, "Usage: tavmo client plugins requests [OPTIONS]", {"--status"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client"};
    args.insert(args.end(), c.cmd.begin(), c.cmd.end());
    args.push_back("--help");
    std::ostringstream out, err;
    EXPECT_EQ(Execute(args, out, err), 0) << c.usage;
    EXPECT_NE(out.str().find(c.usage + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("The client group's options work here too"), std::string::npos) << c.usage;
    for (const auto& h : c.has) EXPECT_NE(out.str().find(h), std::string::npos) << c.usage << ": " << h;
  }
  // A group alone prints its help (exit 0) and names its commands.
  for (auto [group, sub, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"trash", "restore", ""},
           {"versions", "restore", ""},
           {"tag", "files", "a team tag is seen by everyone"},
           {"archive", "extract", "never from the command line"},
           {"plugins", "requests", "Plugins \xE2\x86\x92 Install requests"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(Execute({"client", group}, out, err), 0) << group << err.str();
    EXPECT_NE(out.str().find("\n  " + sub + " "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(text), std::string::npos) << out.str();
  }
}

// No server address anywhere for one test: an empty home, no variables.
class noServer {
 public:
  noServer() : home_(base::MakeTestDir("no_server_home")) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~noServer() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, v] : saved_) ::setenv(name.c_str(), v.c_str(), 1);
    std::filesystem::remove_all(home_);
  }

 private:
  static constexpr const char* kNames[] = {"HOME", "TAVMO_URL", "TAVMO_TOKEN", "TAVMO_CLI_CONFIG"};
  std::filesystem::path home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(MoreClientCommandArgs, RefusedBeforeAnyClientIsBuilt) {
  noServer none;
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  };
  // No address is configured anywhere: each refusal comes before the
  // client would need one.
  const Case cases[] = {
      {{"trash", "restore", "5", "x"}, "", "tavmo: bad id \"x\": want a number from the ID column\n"},
      {{"trash", "restore", "0"}, "", "tavmo: bad id \"0\": want a number from the ID column\n"},
      {{"versions", "restore", "7"}, "", "tavmo: name the file (adapter://path) or pass --id\n"},
      {{"versions", "restore", "a://f", " 7"}, "", "tavmo: bad version id \" 7\": use the ID column of `versions ls`\n"},
      {{"versions", "restore", "a://f", "0"}, "", "tavmo: bad version id \"0\": use the ID column of `versions ls`\n"},
      {{"tag", "rm", "--team", "--personal", "a://f", "red"},
       "",
       "tavmo: --team and --personal are each other's opposite: give one\n"},
      {{"tag", "files", "--team", "--personal", "red"},
       "",
       "tavmo: --team and --personal are each other's opposite: give one\n"},
      {{"tag", "add", "a://f"}, "", "tavmo: args: At least 2 required but received 1\n"},
      {{"run", "a", "b", "c://x", "--param", "=x"}, "", "tavmo: bad --param \"=x\": want key=value\n"},
      {{"run", "a", "b", "c://x", "--param-json", "nokey"}, "", "tavmo: bad --param-json \"nokey\": want key=<json>\n"},
      {{"archive", "extract", "--password-stdin", "a://x.zip"}, "\n", "tavmo: empty password\n"},
      {{"archive", "create", "--password-stdin", "a://x.zip", "a://y"}, "", "tavmo: read password: EOF\n"},
      {{"plugins", "request", "--kind", "app", "--reason", "  "},
       "",
       "tavmo: --reason is required: the administrator who approves it reads it\n"},
      {{"plugins", "request", "--reason", "x"}, "", "tavmo: --kind is required\n"},
      // The command's own --url is the plug-in's address, not the server's.
      {{"plugins", "request", "--kind", "app", "--url", "https://apps.example.com/sign.wasm", "--reason", "x"},
       "",
       "tavmo: no server URL - pass --url, set TAVMO_URL, or run `tavmo client login`\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::istringstream in(c.in);
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    std::ostringstream out, err;
    int code = Execute(args, out, err);
    std::cin.rdbuf(old);
    std::cin.clear();
    EXPECT_EQ(code, 1) << c.err;
    EXPECT_TRUE(err.str().ends_with(c.err)) << err.str();
  }
}

TEST(RunParams, TextThenJSONTheLaterWins) {
  auto none = parseParams({}, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto p = parseParams({"k=a", " name =x=y", "empty="}, {"k=1", "list=[\"a@b.c\"]", "obj={\"a\":null}"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->has_value());
  const auto& m = **p;
  EXPECT_EQ(nlohmann::json::parse(m.at("k")), 1);  // the JSON value wins
  EXPECT_EQ(nlohmann::json::parse(m.at("name")), "x=y");
  EXPECT_EQ(nlohmann::json::parse(m.at("empty")), "");
  EXPECT_EQ(nlohmann::json::parse(m.at("list")), nlohmann::json::array({"a@b.c"}));
  EXPECT_TRUE(nlohmann::json::parse(m.at("obj"))["a"].is_null());

  auto bad = parseParams({}, {" n =1e"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("bad --param-json  n : ")) << bad.error().message();
  bad = parseParams({"noequals"}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad --param \"noequals\": want key=value");
}

TEST(MoreClientOutput, TrashRowsActionFilesAndPluginAnswers) {
  cliclient::TrashPage page;
  cliclient::TrashEntry mine;
  mine.ID = 5;
  mine.StorageName = "Files";
  mine.Path = "/a.txt";
  mine.Size = 2048;
  mine.DeletedBySelf = true;
  cliclient::TrashEntry theirs = mine;
  theirs.ID = 6;
  theirs.DeletedBySelf = false;
  theirs.DeletedByName = "ada";
  theirs.E2eRoot = "Files://vault";
  cliclient::TrashEntry anon = mine;
  anon.ID = 7;
  anon.DeletedBySelf = false;
  page.Entries = {mine, theirs, anon};
  page.Total = 13;
  page.Offset = 3;
  std::ostringstream out;
  renderTrash(out, page);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("ID  DELETED  SIZE    BY   LOCATION\n")) << text;
  EXPECT_NE(text.find("5   -        2.0 KB  you  Files://a.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ada  Files://a.txt  (encrypted folder Files://vault)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("7   -        2.0 KB  -    Files://a.txt\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("4-6 of 13; --offset 6 for the next page\n")) << text;
  std::ostringstream empty;
  renderTrash(empty, cliclient::TrashPage{});
  EXPECT_EQ(empty.str(), "The trash is empty.\n");

  cliclient::AppAction a;
  a.Applies.Ext = {"csv", "tsv"};
  EXPECT_EQ(actionFiles(a), "file .csv .tsv");
  a.Applies.Kind = "folder";
  a.Applies.Ext.clear();
  EXPECT_EQ(actionFiles(a), "folder");

  cliclient::PluginRequestAnswer ans;
  ans.Request.ID = 4;
  ans.Request.Op = "install";
  ans.Request.Kind = "app";
  ans.Request.Name = "sign";
  ans.Request.Version = "1.2.0";
  ans.Request.Status = "pending";
  EXPECT_EQ(pluginAnswerText(ans), "Already requested #4: install app sign 1.2.0 - pending\nsha256:      \n\n");
  ans.Created = true;
  ans.Request.Permissions = {"files.read", "net"};
  ans.Request.SHA256 = "ab12";
  ans.Message = "An administrator will look at it.";
  EXPECT_EQ(pluginAnswerText(ans), "Request #4: install app sign 1.2.0 - pending\nPermissions: files.read, net\n"
                                   "sha256:      ab12\nAn administrator will look at it.\n");
}

TEST(OpSpinner, PhaseAndPercentWhenReportedAndClearedAtTheEnd) {
  cliclient::Op op;
  op.Status = "queued";
  EXPECT_EQ(opSpinnerText("Packing Files://out.zip", 0, op, 80), "| Packing Files://out.zip  queued");
  op.Status = "running";
  op.Total = 100;
  op.Done = 45;
  EXPECT_EQ(opSpinnerText("Packing Files://out.zip", 1, op, 80), "/ Packing Files://out.zip  running  45%");
  op.BytesTotal = 1000;
  op.BytesDone = 900;
  op.WaitText = "waiting for a free worker";
  EXPECT_EQ(opSpinnerText("x", 3, op, 80), "\\ x  waiting for a free worker  90%");
  EXPECT_EQ(opSpinnerText("Packing Files://out.zip", 4, op, 12), "| Packing F\xE2\x80\xA6");

  std::ostringstream err;
  {
    opSpinner off(err, false, "x");
    off.update(op);
  }
  EXPECT_EQ(err.str(), "");
  opSpinner on(err, true, "x");
  on.update(op);
  const std::string drawn = err.str();
  EXPECT_TRUE(drawn.starts_with("\r| x  ")) << drawn;
  on.Clear();
  const size_t width = drawn.size() - 1;
  EXPECT_EQ(err.str(), drawn + "\r" + std::string(width, ' ') + "\r");
  on.update(op);  // nothing after the end
  EXPECT_EQ(err.str().size(), drawn.size() + width + 2);
}

}  // namespace
}  // namespace tavmo::cmd
