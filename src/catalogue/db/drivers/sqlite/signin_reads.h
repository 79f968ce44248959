// Seams of the combined sign-in reads (signin_reads.cpp) for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavmo::db::sqlite::signin_testing {

// Runs on the leading thread after each combined statement, while it
// still holds the connection (nullptr: nothing). The function must
// outlive its use; set it while no reads run.
void SetAfterStatement(const std::function<void()>* hook);
// Session reads queued for a statement now.
size_t QueuedSessionReads();
// Reads answered with a row kept from an earlier statement, since the
// process started.
uint64_t SharedAnswers();

}  // namespace tavmo::db::sqlite::signin_testing
