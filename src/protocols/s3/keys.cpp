#include "protocols/s3/keys.h"

#include "kit/leafname/leafname.h"

namespace tavmo::s3 {

namespace {

base::Error nameRefusal(std::string_view segment, std::string_view reason) {
  return leafname::Error{std::string(segment), std::string(reason)}.AsError();
}

// The readable-segment test of every key: not empty, not a dot segment,
// no NUL.
base::Status segmentError(std::string_view segment) {
  if (segment.empty()) return base::Fail(nameRefusal(segment, leafname::kReasonEmpty));
  if (leafname::DotSegment(segment)) return base::Fail(nameRefusal(segment, leafname::kReasonDots));
  if (segment.find('\0') != std::string_view::npos) return base::Fail(nameRefusal(segment, leafname::kReasonNUL));
  return base::Ok();
}

template <class F>
base::Status eachSegment(std::string_view path, F&& f) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    TRY(f(seg, slash == std::string_view::npos ? path.size() : slash));
    if (slash == std::string_view::npos) return base::Ok();
    start = slash + 1;
  }
}

}  // namespace

base::Status KeyError(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return base::Fail(ErrKeyTooLong);
  if (key.ends_with('/')) key.remove_suffix(1);
  return eachSegment(key, [](std::string_view seg, size_t) { return segmentError(seg); });
}

base::Status PrefixError(std::string_view prefix) {
  if (prefix.size() > kMaxKeyBytes) return base::Fail(ErrKeyTooLong);
  size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return base::Ok();
  return eachSegment(prefix.substr(0, slash), [](std::string_view seg, size_t) { return segmentError(seg); });
}

base::Status NewKeyError(std::string_view key, const Exists& exists) {
  if (key.ends_with('/')) key.remove_suffix(1);
  return eachSegment(key, [&](std::string_view seg, size_t end) -> base::Status {
    auto st = leafname::Check(seg);
    if (st) return st;
    // Existing entries keep the names they have.
    if (exists && exists(key.substr(0, end))) return base::Ok();
    return st;
  });
}

KeyAnswer KeyErrorCode(const base::Error& err) {
  if (base::Is(err, ErrKeyTooLong)) return {"KeyTooLongError", "your key is too long"};
  return {"InvalidArgument", "the object key is not valid here: " + err.message()};
}

}  // namespace tavmo::s3
