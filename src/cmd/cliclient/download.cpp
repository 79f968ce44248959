// Reading file content: whole downloads that never pass on anything but the
// complete file, ranged reads and the one-byte size query. Every read asks
// for a byte range, so a status report or another part of the file sent in
// its place is noticed.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/progress.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {

namespace {

// What is read of a refusal's body, and what is drained before a reuse.
constexpr size_t kRefusalBytes = 4096;
constexpr size_t kDrainBytes = 1 << 20;

std::optional<int64_t> decimal(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<http::ClientResponse> rangeGet(const Client& c, const base::Context& ctx, const RemotePath& p,
                                            const std::string& range) {
  base::Values q;
  q.Set("action", "download");
  q.Set("path", p.String());
  Request r = TRY(newRequest(c, ctx, "GET", kManagerRoute, &q));
  r.req.headers.Set("Range", range);
  return send(c, std::move(r));
}

// At most max bytes of the body (less at its end).
base::Result<std::string> readUpTo(base::Reader& body, size_t max) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (out.size() < max) {
    size_t want = std::min(buf.size(), max - out.size());
    size_t n = TRY(body.Read(buf.data(), want));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

base::Error refusal(http::ClientResponse& resp) {
  auto head = readUpTo(resp.body(), kRefusalBytes);
  return ErrorOf(apiErrorFrom(resp.status(), head ? std::move(*head) : std::string()));
}

}  // namespace

std::string SizeMismatchError::Error() const {
  return fmt::format("{}: the server listed {} bytes but sent {}; nothing was written", Remote, Want, Got);
}

base::Error sizeMismatch(std::string remote, int64_t want, int64_t got) {
  SizeMismatchError e{std::move(remote), want, got};
  std::string text = e.Error();
  return base::Error(std::move(text)).WithPayload(std::move(e));
}

std::optional<int64_t> wholeObjectRange(std::string_view content_range) {
  std::string_view s = base::TrimSpace(content_range);
  if (!s.starts_with("bytes ")) return std::nullopt;
  auto slash = base::Cut(s.substr(6), "/");
  if (!slash.found) return std::nullopt;
  auto dash = base::Cut(slash.before, "-");
  if (!dash.found) return std::nullopt;
  auto first = decimal(dash.before), last = decimal(dash.after), total = decimal(slash.after);
  if (!first || !last || !total || *first != 0 || *total <= 0 || *total != *last + 1) return std::nullopt;
  return *total;
}

std::optional<int64_t> unsatisfiedRangeTotal(std::string_view content_range) {
  std::string_view s = base::TrimSpace(content_range);
  if (!s.starts_with("bytes */")) return std::nullopt;
  auto total = decimal(s.substr(8));
  if (!total || *total < 0) return std::nullopt;
  return total;
}

base::Result<int64_t> Client::Download(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                       int64_t* written) const {
  return DownloadSized(ctx, remote, w, -1, written);
}

base::Result<int64_t> Client::DownloadSized(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                            int64_t expected, int64_t* written) const {
  if (written != nullptr) *written = 0;
  RemotePath p = TRY(ParseRemotePath(remote));
  if (p.IsRoot()) return base::Fail("download needs a file path, not a storage root");
  http::ClientResponse resp = TRY(rangeGet(*this, ctx, p, "bytes=0-"));
  const int status = resp.status();
  int64_t announced = -1;
  if (status == 200) {
    announced = resp.content_length();
  } else if (status == 206) {
    std::string range = resp.headers().Get("Content-Range");
    auto total = wholeObjectRange(range);
    if (!total) {
      return base::Fail(base::Errorf(
          "{}: the server answered bytes=0- with {} instead of the whole file; nothing was written", remote,
          base::Quote(range)));
    }
    announced = *total;
  } else if (status == 416) {
    auto total = unsatisfiedRangeTotal(resp.headers().Get("Content-Range"));
    if (total && *total == 0 && expected <= 0) return int64_t{0};
    return base::Fail(refusal(resp));
  } else {
    base::Error err = refusal(resp);
    if (status == 202) {
      const APIError* api = AsAPIError(err);
      APIError preparing = *api;
      preparing.Message = "the server is still preparing this file and sent a status report instead of it (" +
                          api->Message + "); nothing was written";
      err = ErrorOf(std::move(preparing));
    }
    return base::Fail(err);
  }
  if (expected >= 0 && announced >= 0 && expected != announced) {
    return base::Fail(sizeMismatch(std::string(remote), expected, announced));
  }

  auto body = Paced(DownLimit, ctx, resp.body());
  const ByteProgress* progress = ByteProgressOf(ctx);
  const std::string name = p.String();
  if (progress != nullptr) (*progress)(name, 0, announced);
  std::vector<char> buf(256 * 1024);
  int64_t n = 0;
  for (;;) {
    auto got = body->Read(buf.data(), buf.size());
    if (!got) {
      if (written != nullptr) *written = n;
      return base::Fail(got.error());
    }
    if (*got == 0) break;
    // A body running past the expected size gives the writer no byte more.
    size_t take = *got;
    const bool over = expected >= 0 && n + static_cast<int64_t>(take) > expected;
    if (over) take = static_cast<size_t>(expected - n);
    if (auto st = take > 0 ? w.Write(std::string_view(buf.data(), take)) : base::Ok(); !st) {
      if (written != nullptr) *written = n;
      return base::Fail(st.error());
    }
    n += static_cast<int64_t>(take);
    if (progress != nullptr) (*progress)(name, n, announced);
    if (over) {
      if (written != nullptr) *written = n;
      return base::Fail(sizeMismatch(std::string(remote), expected, n + static_cast<int64_t>(*got - take)));
    }
  }
  if (written != nullptr) *written = n;
  if (expected >= 0 && n != expected) return base::Fail(sizeMismatch(std::string(remote), expected, n));
  if (announced >= 0 && n != announced) {
    return base::Fail(base::Errorf("{}: the transfer ended after {} of {} bytes", remote, n, announced));
  }
  return n;
}

base::Result<std::string> Client::ReadRange(const base::Context& ctx, std::string_view remote, int64_t offset,
                                            int64_t length) const {
  if (offset < 0 || length < 1) return base::Fail(base::Errorf("cliclient: bad range {}+{}", offset, length));
  RemotePath p = TRY(ParseRemotePath(remote));
  http::ClientResponse resp = TRY(rangeGet(*this, ctx, p, fmt::format("bytes={}-{}", offset, offset + length - 1)));
  switch (resp.status()) {
    case 206:
      return readUpTo(resp.body(), static_cast<size_t>(length));
    case 200:
      if (offset != 0) return base::Fail(ErrRangeIgnored);
      return readUpTo(resp.body(), static_cast<size_t>(length));
    case 416:
      return base::Fail(ErrEOF);
    default:
      return base::Fail(refusal(resp));
  }
}

base::Result<int64_t> Client::SizeOf(const base::Context& ctx, std::string_view remote) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  http::ClientResponse resp = TRY(rangeGet(*this, ctx, p, "bytes=0-0"));
  // A little of the body is read and dropped so the connection can serve again.
  (void)readUpTo(resp.body(), kDrainBytes);
  const int status = resp.status();
  if (status == 206) {
    std::string range = resp.headers().Get("Content-Range");
    size_t slash = range.rfind('/');
    if (slash != std::string::npos) {
      if (auto total = decimal(range.substr(slash + 1))) return *total;
    }
  } else if (status == 200 && resp.content_length() >= 0) {
    return resp.content_length();
  } else if (status < 200 || status > 299) {
    APIError bare;
    bare.Status = status;
    return base::Fail(ErrorOf(std::move(bare)));
  }
  return base::Fail("cliclient: the server did not report a size");
}

}  // namespace tavmo::cliclient
