// The combined sign-in reads of a SQLite store (signin_reads.cpp), and
// their seams for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavmo::db::sqlite {

class Store;
class SigninReads;

// The state of one store's combined reads: made by the store, which owns
// it.
std::shared_ptr<SigninReads> newSigninReads();

namespace signin_testing {

// Runs on the leading thread after each combined statement of the store,
// while it still holds the connection (nullptr: nothing). The function
// must outlive its use; set it while no reads run.
void SetAfterStatement(Store& store, const std::function<void()>* hook);
// Session reads of the store queued for a statement now.
size_t QueuedSessionReads(Store& store);
// The store's reads answered with a row kept from an earlier statement.
uint64_t SharedAnswers(Store& store);

}  // namespace signin_testing
}  // namespace tavmo::db::sqlite
