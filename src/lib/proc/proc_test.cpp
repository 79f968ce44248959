#include "lib/proc/proc.h"

#include <gtest/gtest.h>

namespace tavmo::proc {
namespace {

Command sh(std::string script, std::string in = "") {
  Command c;
  c.Argv = {"/bin/sh", "-c", std::move(script)};
  c.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  c.Stdin = std::move(in);
  return c;
}

TEST(ProcRun, ExitCodesStreamsStdinAndEnvironment) {
  base::Context ctx = base::Background();
  auto o = proc::Run(ctx, sh("read line; echo \"got $line\"; echo oops >&2; env | sort; exit 3", "secret\n"));
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.ExitCode, 3);
  EXPECT_TRUE(o.Stdout.starts_with("got secret\n")) << o.Stdout;
  EXPECT_NE(o.Stdout.find("\nLC_ALL=C\nPATH=/usr/bin:/bin\n"), std::string::npos) << o.Stdout;
  EXPECT_EQ(o.Stdout.find("HOME="), std::string::npos);
  EXPECT_EQ(o.Stderr, "oops\n");
  auto sig = proc::Run(ctx, sh("kill -9 $$"));
  EXPECT_EQ(sig.ExitCode, -1);
  EXPECT_EQ(sig.Signal, 9);
}

TEST(ProcRun, CapsOutputAndKillsOnTheDeadline) {
  base::Context ctx = base::Background();
  Command big = sh("head -c 1048576 /dev/zero >&2; echo done");
  big.OutputCap = 8192;
  auto o = proc::Run(ctx, big);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.Stderr.size(), 8192u);
  EXPECT_EQ(o.Stdout, "done\n");

  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto slow = proc::Run(tctx, sh("sleep 30 & sleep 30; echo never"));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(slow.Err);
  EXPECT_TRUE(base::Is(*slow.Err, base::kErrDeadlineExceeded)) << slow.Err->message();
  EXPECT_EQ(slow.ExitCode, -1);
  EXPECT_EQ(slow.Stdout, "");
}

TEST(ProcRun, MissingProgramsAreTold) {
  base::Context ctx = base::Background();
  for (const char* prog : {"/nonexistent/pamtester", "no-such-program-here"}) {
    Command c;
    c.Argv = {prog};
    auto o = proc::Run(ctx, c);
    ASSERT_TRUE(o.Err) << prog;
    EXPECT_TRUE(base::Is(*o.Err, kErrNotFound)) << o.Err->message();
    EXPECT_FALSE(o.Started);
  }
  EXPECT_TRUE(proc::Run(ctx, Command{}).Err);
}

}  // namespace
}  // namespace tavmo::proc
