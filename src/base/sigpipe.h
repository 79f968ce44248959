// SIGPIPE: a write to a socket or pipe whose reader has gone raises it,
// and its default action ends the whole process. A server never dies of a
// peer that stopped reading: the executable ignores it for the process
// before any thread starts, and every socket write that can say so passes
// MSG_NOSIGNAL. PipeSignalBlock covers the writes that cannot (sendfile,
// a child's input pipe, a library writing with write()) on the calling
// thread, so a library stays safe in a process that does not ignore it.
//
// IgnorePipeSignal is for main only. A PipeSignalBlock belongs to the
// thread that made it and must end on that thread.
#pragma once

#include <signal.h>

namespace tavmo::base {

// Ignores SIGPIPE for the whole process; call it before any thread starts,
// so no thread can be the one a peer's departure kills. Children started
// later get default dispositions back (lib/proc resets them).
void IgnorePipeSignal();

// While alive, a write on this thread to a peer that has gone fails with
// EPIPE instead of raising SIGPIPE; a SIGPIPE raised meanwhile is taken
// before the thread's mask comes back. Nested blocks leave the work to the
// outermost one.
class PipeSignalBlock {
 public:
  PipeSignalBlock();
  ~PipeSignalBlock();
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t old_;
  bool mine_ = false;
};

}  // namespace tavmo::base
