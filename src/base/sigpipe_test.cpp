#include "base/sigpipe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace tavmo::base {
namespace {

// Runs body in a child with SIGPIPE at its default disposition; the
// child's wait status.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// A write to a pipe whose reader is gone.
int writeToGone() {
  int fds[2];
  if (::pipe(fds) != 0) return 90;
  ::close(fds[0]);
  ssize_t n = ::write(fds[1], "x", 1);
  int e = errno;
  ::close(fds[1]);
  return n < 0 && e == EPIPE ? 0 : 91;
}

TEST(PipeSignalBlock, AWriteToAGonePeerFailsInsteadOfEndingTheProcess) {
  // Unguarded, the default action ends the process: the case the block is for.
  int bare = inChild([] { return writeToGone(); });
  ASSERT_TRUE(WIFSIGNALED(bare));
  EXPECT_EQ(WTERMSIG(bare), SIGPIPE);

  // Guarded (and nested), the write fails with EPIPE, the raised signal is
  // taken before the mask comes back, and the mask is the thread's own again.
  int guarded = inChild([] {
    int rc;
    {
      PipeSignalBlock outer;
      {
        PipeSignalBlock inner;
        rc = writeToGone();
      }
      if (rc == 0) rc = writeToGone();
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    if (rc == 0 && sigismember(&now, SIGPIPE) == 1) rc = 92;
    return rc;
  });
  ASSERT_TRUE(WIFEXITED(guarded)) << "ended by signal " << (WIFSIGNALED(guarded) ? WTERMSIG(guarded) : 0);
  EXPECT_EQ(WEXITSTATUS(guarded), 0);

  // Ignored for the process, as the executable does first of all.
  int ignored = inChild([] {
    IgnorePipeSignal();
    return writeToGone();
  });
  ASSERT_TRUE(WIFEXITED(ignored));
  EXPECT_EQ(WEXITSTATUS(ignored), 0);
}

}  // namespace
}  // namespace tavmo::base
