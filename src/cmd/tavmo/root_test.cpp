#include "cmd/tavmo/root.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testdir.h"

namespace tavmo::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Exec(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Root, VersionFlagPrintsVersionText) {
  Outcome r = Exec({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "tavmo version " + VersionText() + "\n");
  EXPECT_EQ(VersionText().rfind("0.", 0), 0u);
}

TEST(Root, BareRootPrintsHelp) {
  Outcome r = Exec({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("tavmo - self-hosted file manager"), std::string::npos);
  EXPECT_NE(r.out.find("--config"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST(Root, UnknownCommandAndFlagFailWithUsage) {
  for (auto args : {std::vector<std::string>{"frobnicate"}, std::vector<std::string>{"--bogus"}}) {
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: tavmo"), std::string::npos);
    EXPECT_NE(r.err.find("\ntavmo: "), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(Root, HelpCommandDescribesCommands) {
  Outcome root = Exec({"help"});
  EXPECT_EQ(root.code, 0);
  EXPECT_NE(root.out.find("tavmo - self-hosted file manager"), std::string::npos) << root.out;
  Outcome serve = Exec({"help", "serve"});
  EXPECT_EQ(serve.code, 0);
  EXPECT_NE(serve.out.find("Start the HTTP server"), std::string::npos) << serve.out;
  Outcome nested = Exec({"help", "completion", "bash"});
  EXPECT_EQ(nested.code, 0);
  EXPECT_NE(nested.out.find("autocompletion script for bash"), std::string::npos) << nested.out;
  Outcome unknown = Exec({"help", "frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("tavmo: unknown help topic \"frobnicate\""), std::string::npos) << unknown.err;
}

TEST(Root, ServeHelpNamesWhatANewServerNeeds) {
  for (auto args : {std::vector<std::string>{"serve", "--help"}, std::vector<std::string>{"help", "serve"}}) {
    Outcome r = Exec(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* want :
         {"--config", "(default: $TAVMO_CONFIG or ~/.tavmo/config.yaml)", "TAVMO_DATA_DIR", "TAVMO_LISTEN",
          "TAVMO_PUBLIC_URL", "TAVMO_SECRET_KEY ", "TAVMO_SECRET_KEY_FILE", "TAVMO_DEFAULT_STORAGE_DRIVER",
          "TAVMO_DEFAULT_STORAGE_PATH", "TAVMO_DEFAULT_STORAGE_NAME", "TAVMO_SFTP ", "TAVMO_SFTP_ADDR", "TAVMO_FTPS ",
          "TAVMO_FTPS_ADDR", "TAVMO_NFS ", "TAVMO_NFS_ADDR", "TAVMO_LOG_LEVEL", "$TAVMO_DATA_DIR/.first-run.txt"})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

TEST(Root, BashCompletionScriptIsValidAndNamesTheCommands) {
  Outcome r = Exec({"completion", "bash"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("complete -o default -F _tavmo tavmo"), std::string::npos) << r.out;
  for (const char* word : {"serve", "help", "completion", "--config", "--version"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // The script parses, and completes the first word from the command list.
  // A folder of this run's own: parallel runs never share the script.
  const std::filesystem::path dir = base::MakeTestDir("completion");
  ASSERT_FALSE(dir.empty());
  std::string script = (dir / "tavmo_completion.bash").string();
  {
    std::ofstream f(script);
    f << r.out << "COMP_WORDS=(tavmo se); COMP_CWORD=1; _tavmo; echo \"${COMPREPLY[*]}\"\n"
      << "COMP_WORDS=(tavmo --config /x completion ''); COMP_CWORD=4; _tavmo; echo \"${COMPREPLY[*]}\"\n";
  }
  FILE* p = ::popen(("bash " + script + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << got;
  EXPECT_EQ(got, "serve settings self-update\nbash --help\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::cmd
