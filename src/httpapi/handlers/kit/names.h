// Names the handlers test and show: whether a destination name is taken
// (in the catalogue or on the storage, with renames that only change
// letter case on storages that ignore case), storage errors as client
// texts and answers, the display names of accounts, and the loose match of
// a search against labels.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/users.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The catalogue form of a path: "/" + cleaned path ("/" for the root).
std::string NormalizeDBPath(std::string_view path);

// The inner text of an operating-system path or link error (no server
// path), else the error's own text.
std::string ClientErrText(const base::Error& err);
// Whether a storage's failure says it cannot be reached (unavailable after
// its retries, a stall, a refused or lost connection): answered 503 with
// a sentence, its details logged.
bool StorageDown(const base::Error& err);
// The answer status of a storage error (200 for none).
int MapDriverErr(const base::Error* err);
// Answers a refused or too-long name; false (nothing written) otherwise.
bool WriteNameRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// A refused name, or {"error": "<word>: <text>"} with MapDriverErr's status.
void WriteDriverErr(http::ResponseWriter& w, const http::Request& r, std::string_view word, const base::Error& err);

// Display names of the accounts among ids (each id of 1 or more once, one
// catalogue read); empty when none or when the catalogue cannot be read.
std::map<int64_t, std::string> personNames(const base::Context& ctx, db::UsersStore* store,
                                          const std::vector<int64_t>& ids);

// Every loosely folded word of query (split at white space) occurs in the
// labels joined by " | "; an empty query matches.
bool LabelMatches(std::string_view query, const std::vector<std::string>& labels);

}  // namespace tavmo::handlers::kit
