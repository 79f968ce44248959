#include "content/assistant/provider_error.h"

#include <utility>

#include <fmt/format.h>

namespace tavmo::assistant {

std::string ProviderError::Text() const {
  if (Status <= 0) return fmt::format("{}: {}", Provider, Message);
  return fmt::format("{} answered {}: {}", Provider, Status, Message);
}

base::Error ToError(ProviderError pe) {
  std::string text = pe.Text();
  return base::Error(std::move(text)).WithPayload(std::move(pe));
}

const ProviderError* AsProviderError(const base::Error& err) { return base::As<ProviderError>(err); }

}  // namespace tavmo::assistant
