// The one error of language-model provider failures: which provider, the
// HTTP status (0 when there was no HTTP answer or the failure came inside a
// stream) and a readable message with the API key already blanked.
//
// A ProviderError travels as the payload of a base::Error whose message is
// its Text(); read it back with AsProviderError.
#pragma once

#include <string>

#include "base/error.h"
#include "content/assistant/model.h"

namespace tavmo::assistant {

struct ProviderError {
  Kind Provider;
  int Status = 0;
  std::string Message;

  // "kind: message", or "kind answered 503: message" when there is a status.
  std::string Text() const;
  // Whether the provider refused the key (401 or 403).
  bool Unauthorized() const { return Status == 401 || Status == 403; }
};

// The error that carries pe.
base::Error ToError(ProviderError pe);
// The ProviderError err is or wraps, or nullptr.
const ProviderError* AsProviderError(const base::Error& err);

}  // namespace tavmo::assistant
