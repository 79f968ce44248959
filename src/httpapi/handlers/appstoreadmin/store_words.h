// How a store failure is worded for the person who meets it: the store
// client reports an English diagnostic under a stable code, and the answer
// carries the code's sentence from the server catalogue in the caller's
// language, with the diagnostic kept in the detail as "reason".
//
// Pure functions over plain values and the immutable catalogue; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "content/appstore/error.h"

namespace tavmo::handlers::appstoreadmin {

// The error as it is written to the caller: the catalogue's sentence as
// the message and the client's text as detail "reason" (when it differs);
// the error itself when the catalogue has no sentence for it, or when it
// is a storage plug-in's, already worded ("kind" "storage").
appstore::Error storeSaid(std::string_view lang, const appstore::Error& e);
// The sentence of the error in lang, its variables taken from the detail;
// "" when the catalogue has none for it.
std::string storeSentence(std::string_view lang, const appstore::Error& e);
// A short phrase naming where a plug-in came from: a store and its
// repository, a repository taken directly, or an upload or address.
std::string storeSourceText(std::string_view lang, std::string_view store, std::string_view repo,
                            std::string_view source_url);

}  // namespace tavmo::handlers::appstoreadmin
