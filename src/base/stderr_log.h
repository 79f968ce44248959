// The standard-error sink's pending lines. StderrSink (log.h) hands its
// lines to a writer thread of its own, which writes them whole and in order
// (logging threads never wait on the file); what is still pending is
// written at exit, and by the crash handlers through these calls.
#pragma once

namespace tavmo::base {

// Writes out the lines the standard-error sink still holds.
void FlushStderrLog();
// The same from a fatal-signal handler: waits for nothing, may skip.
void FlushStderrLogFromSignal();

}  // namespace tavmo::base
