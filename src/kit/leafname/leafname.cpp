#include "kit/leafname/leafname.h"

namespace tavmo::leafname {
namespace {

bool isInvisible(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Byte length of the invisible rune s starts with, or 0. Every one of
// them is two (U+061C) or three bytes long.
size_t invisibleAt(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xD8 && b(1) == 0x9C) return 2;  // U+061C
  if (s.size() >= 3 && b(0) == 0xE2) {
    if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) return 3;
    if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return 3;  // U+2066-2069
  }
  return 0;
}

Error refusal(std::string_view name, std::string_view reason) {
  return Error{std::string(name), std::string(reason)};
}

}  // namespace

std::string Error::Message() const {
  if (Reason == kReasonEmpty) return "a name cannot be empty";
  if (Reason == kReasonSeparator) return "a name cannot contain / or \\";
  if (Reason == kReasonNUL) return "a name cannot contain a NUL character";
  if (Reason == kReasonControl) return "a name cannot contain a control character (a tab, a line break)";
  return "a name cannot be . or .. or only dots and spaces";
}

base::Error Error::AsError() const { return base::Error(Message()).WithSentinel(kErrNotAllowed).WithPayload(*this); }

bool IsNotAllowed(const base::Error& err) {
  return base::Is(err, kErrNotAllowed) || base::As<Error>(err) != nullptr;
}

base::Status Check(std::string_view name) {
  if (name.find_first_not_of(' ') == std::string_view::npos) {
    return base::Fail(refusal(name, kReasonEmpty).AsError());
  }
  if (name.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(refusal(name, kReasonSeparator).AsError());
  }
  if (name.find('\0') != std::string_view::npos) return base::Fail(refusal(name, kReasonNUL).AsError());
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return base::Fail(refusal(name, kReasonControl).AsError());
  }
  if (OnlyDots(name)) return base::Fail(refusal(name, kReasonDots).AsError());
  return base::Ok();
}

base::Status CheckPath(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (auto st = Check(segment); !st) return st;
    if (end == std::string_view::npos) return base::Ok();
    start = end + 1;
  }
}

bool OnlyDots(std::string_view name) {
  return name.find('.') != std::string_view::npos && name.find_first_not_of(". ") == std::string_view::npos;
}

bool DotSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return true;
  return segment.find("..") != std::string_view::npos &&
         segment.find_first_not_of(". ") == std::string_view::npos;
}

std::string Visible(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = invisibleAt(text.substr(i))) {
      out.append(text.substr(copied, i - copied)).append("\uFFFD");
      i += n;
      copied = i;
    } else {
      ++i;
    }
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

char32_t SavedRune(char32_t r) { return isControl(r) || isInvisible(r) ? U'_' : r; }

}  // namespace tavmo::leafname
