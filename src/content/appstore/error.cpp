#include "content/appstore/error.h"

#include <utility>

namespace tavmo::appstore {

base::Error StoreError(std::string_view code, std::string message) {
  return StoreError(Error{std::string(code), std::move(message), {}});
}

base::Error StoreError(Error e) {
  std::string text = e.Text();
  return base::Error(std::move(text)).WithPayload(std::move(e));
}

}  // namespace tavmo::appstore
