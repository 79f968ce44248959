#include "content/e2ecrypt/errors.h"

#include "base/strings.h"

namespace tavmo::e2ecrypt {

base::Error Corrupt(std::string_view path, const base::Error& cause) {
  return base::Wrap(cause, path).WithPayload(CorruptError{std::string(path)});
}

base::Error Corrupt(std::string_view path, std::string_view text) { return Corrupt(path, base::Error(std::string(text))); }

base::Error Unsupported(std::vector<std::string> features) {
  std::string msg = "this folder needs a newer tavmo: unsupported feature(s) ";
  for (size_t i = 0; i < features.size(); i++) {
    if (i) msg += ", ";
    msg += features[i];
  }
  return base::Error(std::move(msg)).WithPayload(UnsupportedError{std::move(features)});
}

base::Error Damaged(std::string_view what) { return base::Wrap(base::Error(kErrDamaged), what); }
base::Error ErrTruncated() { return base::Error(kErrTruncated).AlsoIs(kErrDamaged); }
base::Error ErrLengthMismatch() { return base::Error(kErrLengthMismatch).AlsoIs(kErrDamaged); }

}  // namespace tavmo::e2ecrypt
