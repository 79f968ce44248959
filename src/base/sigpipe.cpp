#include "base/sigpipe.h"

#include <pthread.h>

#include <ctime>

namespace tavmo::base {

namespace {

sigset_t pipeOnly() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

}  // namespace

void IgnorePipeSignal() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  (void)::sigaction(SIGPIPE, &ign, nullptr);
}

PipeSignalBlock::PipeSignalBlock() {
  sigset_t s = pipeOnly();
  if (pthread_sigmask(SIG_BLOCK, &s, &old_) != 0) return;
  mine_ = sigismember(&old_, SIGPIPE) == 0;
}

PipeSignalBlock::~PipeSignalBlock() {
  if (!mine_) return;
  sigset_t s = pipeOnly();
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    while (sigtimedwait(&s, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace tavmo::base
