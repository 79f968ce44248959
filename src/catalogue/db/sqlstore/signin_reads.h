// The combined sign-in reads of a SQLite or PostgreSQL store (signin_reads.cpp), and
// their seams for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavmo::sql {
class DB;
}

namespace tavmo::db::sqlstore {

class Store;
class SigninReads;
enum class Engine;

// The state of one store's combined reads over db: made by the store,
// which owns it, once db's pool limits are set.
std::shared_ptr<SigninReads> newSigninReads(const sql::DB& db, Engine engine);

namespace signin_testing {

// Runs on the leading thread after each combined statement of the store,
// while it still holds the connection (nullptr: nothing). The function
// must outlive its use; set it while no reads run.
void SetAfterStatement(Store& store, const std::function<void()>* hook);
// How many rounds of session reads the store runs at once.
size_t SessionRounds(Store& store);
// Session reads of the store queued for a statement now.
size_t QueuedSessionReads(Store& store);
// The store's reads answered with a row kept from an earlier statement.
uint64_t SharedAnswers(Store& store);

}  // namespace signin_testing
}  // namespace tavmo::db::sqlstore
