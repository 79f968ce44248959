// The one-sentence summaries of trash restores, trash purges and trash
// emptying, in the reader's language from the server's message catalogue:
// for the answers of the trash endpoints and for the rows of the
// operations list. Pure functions over the immutable catalogue; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "edge/srvtext/srvtext.h"
#include "files/ops/op.h"

namespace tavmo::ops {

// A batch of kind "restore" or "purge": done (or queued) count, then the
// failures by reason ("exists", "not_found", "forbidden", else "failed")
// with the name that goes with "exists". Empty for other kinds.
std::string SayTrashBatch(std::string_view lang, std::string_view kind, bool queued, int64_t succeeded,
                          int64_t failed, std::string_view reason, std::string_view name);
// Where a trash-empty operation stands.
std::string SayTrashEmpty(std::string_view lang, const Op* op);
// What an emptying would delete.
std::string SayTrashEmptyPreview(std::string_view lang, int64_t rows, int64_t bytes);

// The row sentence of a trash-empty, restore or purge operation; empty
// for other kinds and statuses.
std::string sayRow(std::string_view lang, const Op& op);
// The reason of a failed restore or purge row: by its error code, else by
// its text.
std::pair<std::string, std::string> rowReasonOf(const Op& op);
std::pair<std::string, std::string> rowReason(std::string_view text);
// key's plural form for n, with count written in the language's digits.
std::string counted(std::string_view lang, std::string_view key, int64_t n, srvtext::Vars vars = {});

}  // namespace tavmo::ops
