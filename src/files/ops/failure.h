// Failure codes of operations: how a step's error is stored in the error
// column (plain text or a coded failure), read back and rendered in the
// reader's language.
//
// Pure functions over the immutable message catalogue; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/ops/op.h"
#include "edge/srvtext/srvtext.h"
#include "files/trash/finishing.h"

namespace tavmo::ops {

// A rename onto a name that something else already holds.
inline const base::Sentinel& ErrNameTaken = trash::ErrNameExists;

// The stable code of an error and its parameters; an empty code when none
// applies.
std::pair<std::string, srvtext::Vars> errCode(const base::Error* err);
// The text stored in the error column: the error's text, with extra after
// "; ", coded when errCode finds a code.
std::string encodeFailure(const base::Error* err, std::string_view extra = {});
// Splits a stored coded failure into ErrorCode, ErrorParams and Error.
void decodeFailure(Op& op);
// Fills ErrorText of coded rows in the reader's language; admin picks the
// fuller "_admin" message where the catalogue has one.
void sayErrors(std::string_view lang, bool admin, std::vector<Op>& ops);

}  // namespace tavmo::ops
