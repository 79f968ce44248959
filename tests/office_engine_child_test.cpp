// The hidden office-engine command as the server starts it, through the
// real executable run by a shell: the one Hello line on standard output and
// the exit status for a missing, undecodable and usable configuration, and
// the command kept out of the help.
#include <string>

#include <gtest/gtest.h>

#include "base/testdir.h"

namespace {

using tavmo::base::CommandOutput;

std::string bin() { return std::string("'") + TAVMO_BIN + "'"; }

TEST(OfficeEngineChild, WritesOneHelloLineAndItsExitStatus) {
  const std::string noConfig =
      "{\"error\":\"office engine: no configuration (TAVMO_OFFICE_ENGINE_CONFIG): this command is started by tavmo, "
      "not by hand\"}\nexit=1\n";
  struct row {
    std::string env, want;
  } rows[] = {
      {"env -u TAVMO_OFFICE_ENGINE_CONFIG", noConfig},
      {"env TAVMO_OFFICE_ENGINE_CONFIG=", noConfig},
      {"env TAVMO_OFFICE_ENGINE_CONFIG='not json'", noConfig},
      {"env TAVMO_OFFICE_ENGINE_CONFIG='{\"work\":1}'", noConfig},
      // A configuration that decodes reaches the engine, which cannot open
      // without packages; the request waiting on standard input is never
      // answered.
      {"env TAVMO_OFFICE_ENGINE_CONFIG='{\"work\":\"/tmp/w\",\"cache\":\"/tmp/c\",\"max_mb\":2048}'",
       "{\"error\":\"office engine: the configuration names no engine package or interface bundle\"}\nexit=1\n"},
  };
  for (const row& r : rows) {
    std::string cmd = "echo '{\"id\":1,\"op\":\"convert\"}' | " + r.env + " " + bin() +
                      " office-engine 2>/dev/null; echo \"exit=$?\"";
    EXPECT_EQ(CommandOutput(cmd), r.want) << r.env;
  }
}

TEST(OfficeEngineChild, IsHiddenAndTakesNoArguments) {
  EXPECT_EQ(CommandOutput(bin() + " --help | grep -c office-engine"), "0\n");
  EXPECT_EQ(CommandOutput(bin() + " help | grep -c office-engine"), "0\n");
  EXPECT_EQ(CommandOutput(bin() + " completion bash | grep -c office-engine"), "0\n");
  // A word after it is a usage error on standard error; standard output,
  // the protocol's channel, stays empty.
  EXPECT_EQ(CommandOutput(bin() + " office-engine extra </dev/null 2>/dev/null; echo \"exit=$?\""), "exit=1\n");
  std::string err = CommandOutput(bin() + " office-engine extra </dev/null 2>&1 >/dev/null");
  EXPECT_NE(err.find("The following argument was not expected: extra"), std::string::npos) << err;
  EXPECT_NE(CommandOutput(bin() + " office-engine --help").find("Run an app's office engine (started by tavmo itself)"),
            std::string::npos);
}

}  // namespace
