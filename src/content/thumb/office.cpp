// Office first pages: which files are office documents, the limits and
// slots their drawings run under, the office drawer's answer checked and
// written, and its failures turned into reasons. Failures that may pass
// carry the try number, and are tried again 2, 8, 32, 128 and 512 minutes
// later; a new content starts the count afresh.
#include <array>
#include <cmath>

#include "base/strings.h"
#include "content/thumb/drawer_call.h"
#include "content/thumb/reason.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

namespace {

constexpr std::array<std::string_view, 35> kOfficeExts{
    // word processing
    "doc", "docx", "docm", "dot", "dotx", "dotm", "odt", "ott", "rtf", "epub", "pages",
    // spreadsheets
    "xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "xltm", "ods", "ots", "numbers",
    // presentations
    "ppt", "pptx", "pptm", "pps", "ppsx", "ppsm", "pot", "potx", "potm", "odp", "otp", "key",
    // drawings
    "odg", "vsdx"};

constexpr int kOfficeQuality = 80;

drawOutcome failedRetry(int attempt, std::string_view what, std::optional<base::Error> err) {
  drawOutcome o;
  o.state = "failed";
  o.reason = officeRetryReason(attempt, what);
  o.err = std::move(err);
  return o;
}

}  // namespace

bool isOfficeKind(std::string_view name, std::string_view mime) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(name.substr(dot + 1));
  bool listed = false;
  for (auto e : kOfficeExts) listed = listed || e == ext;
  if (!listed) return false;
  if (ext != "key") return true;
  std::string m = base::ToLower(base::TrimSpace(mime));
  if (auto semi = m.find(';'); semi != std::string::npos) m = base::TrimSpace(m.substr(0, semi));
  return m == "application/zip";
}

bool officeKind(const model::Node& node) { return isOfficeKind(node.Name, routeMime(node)); }

std::string officeWhat(std::string_view what) {
  std::string out;
  for (char c : base::ToLower(what)) {
    if (out.size() == 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out.empty() ? "failed" : out;
}

std::string officeRetryReason(int attempt, std::string_view what) {
  return "oo_retry:" + std::to_string(attempt) + ":" + officeWhat(what);
}

OfficeReason ParseOfficeReason(std::string_view reason) {
  ReasonFields f = DecodeReason(reason);
  OfficeReason out;
  if (f.Code == "oo_password") {
    out.Kind = f.Code;
  } else if (f.Code == "oo_corrupt") {
    out.Kind = f.Code;
    out.What = f.Detail;
  } else if (f.Code == "oo_retry" && f.Tries <= INT32_MAX) {
    out.Kind = f.Code;
    out.What = f.Detail;
    out.Attempt = static_cast<int>(f.Tries);
  }
  return out;
}

int officeTries(const model::Thumbnail* row, std::string_view sig) {
  if (!row) return 0;
  if (!sig.empty() && !row->SourceSig.empty() && row->SourceSig != sig) return 0;
  if (OfficeReason r = ParseOfficeReason(row->Error); r.Kind == "oo_retry") return r.Attempt;
  for (const auto& a : ParseAttempts(row->Attempts)) {
    if (OfficeReason r = ParseOfficeReason(a.R); r.Kind == "oo_retry") return r.Attempt;
  }
  return 0;
}

bool officeRetryDue(const model::Thumbnail* row, base::Time now) {
  int n = officeTries(row, "");
  if (n < 1 || n > 5 || !row->AttemptedAt) return false;
  auto wait = std::chrono::minutes(2) * static_cast<int64_t>(std::pow(4, n - 1));
  return now - *row->AttemptedAt >= wait;
}

base::Error officeError(std::string cls, std::string what, std::optional<base::Error> cause) {
  std::string text = "office thumbnail: " + cls;
  if (!what.empty()) text += " (" + what + ")";
  base::Error e = cause ? base::Wrap(*cause, text) : base::Error(text);
  return e.WithPayload(OfficeError{std::move(cls), std::move(what)});
}

drawOutcome officeOutcome(const base::Error& err, int attempt) {
  const OfficeError* oe = base::As<OfficeError>(err);
  if (!oe) return failedRetry(attempt, "failed", err);
  drawOutcome o;
  if (oe->Class == "corrupt") {
    o.state = "failed";
    o.reason = "oo_corrupt:" + officeWhat(oe->What);
    o.err = err;
  } else if (oe->Class == "password") {
    o.state = "skipped";
    o.reason = "oo_password";
  } else if (oe->Class == "encrypted") {
    o.encrypted = true;
  } else if (oe->Class == "too_large") {
    o.state = "skipped";
    o.reason = "oo_too_large:0";
  } else if (oe->Class == "unconfigured") {
    o.state = "skipped";
    o.reason = "no_tool:office";
  } else {
    return failedRetry(attempt, oe->What, err);
  }
  return o;
}

base::Status officeSlots::acquire(const base::Context& ctx, int limit) {
  if (limit < 1) limit = 1;
  // Registered before the lock is taken: a context that has already ended
  // runs the callback at once, on this thread.
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ < limit || ctx.Done(); });
  bool got = running_ < limit;
  if (got) ++running_;
  lock.unlock();
  reg.Unregister();
  if (!got) return base::Fail(ctx.Err().error());
  return base::Ok();
}

void officeSlots::release() {
  std::lock_guard lock(mu_);
  --running_;
  // Every waiter tries again: each may wait under a different bound.
  cv_.notify_all();
}

drawOutcome Thumbnailer::drawOffice(const base::Context& ctx, const model::Node& node, const storage::DriverPtr& drv,
                                    const std::string& sig, const model::Thumbnail* before) {
  drawOutcome o;
  if (!office_ || !office_->Ready(ctx)) {
    o.state = "skipped";
    o.reason = "no_tool:office";
    return o;
  }
  thumb::OfficeLimits lim = OfficeLimits();
  if (node.Size > lim.MaxBytes) {
    o.state = "skipped";
    o.reason = "oo_too_large:" + std::to_string(lim.MaxBytes);
    return o;
  }
  int attempt = officeTries(before, sig) + 1;
  {
    auto r = openSource(ctx, drv, node);
    if (!r) {
      if (base::Is(r.error(), ErrEncrypted)) {
        o.encrypted = true;
        return o;
      }
      return failedRetry(attempt, "source", r.error());
    }
    (void)(*r)->Close();
  }
  {
    auto [wait, cancel] = base::WithTimeout(ctx, officeWaits_.Slot);
    auto got = officeSlot_.acquire(wait, lim.Slots);
    cancel();
    if (!got) return failedRetry(attempt, "busy", got.error());
  }
  struct slotHold {
    officeSlots& s;
    ~slotHold() { s.release(); }
  } hold{officeSlot_};

  OfficePage page;
  page.NodeID = node.ID;
  page.StorageID = node.StorageID;
  page.Name = node.Name;
  page.ContentSig = sig;
  page.Attempt = attempt;
  page.MaxBytes = kMaxAnswerBytes;
  // Owns what it reads through: a drawer cut off at its deadline may still
  // call it.
  page.Source = [body = body_, drv, node](const base::Context& c) { return openContent(c, body.get(), drv, node); };
  auto [run, cancel] = base::WithTimeout(ctx, officeWaits_.Draw);
  auto answer = callWithin(run, [office = office_, run, page = std::move(page)] { return office->DrawPage(run, page); });
  if (!answer) {
    // The drawer did not answer within its time: a failure that may pass.
    base::Status why = run.Err();
    answer = base::Fail(officeError("transient", ctx.Done() ? "cancelled" : "timeout",
                                    why ? base::Error(base::kErrDeadlineExceeded) : why.error()));
  }
  cancel();
  if (!*answer) {
    drawOutcome failed = officeOutcome(answer->error(), attempt);
    log_.Debug("thumb: the document server did not draw",
               {{"node", node.ID}, {"path", node.Path}, {"reason", failed.reason}, {"err", answer->error().message()}});
    return failed;
  }
  auto img = decodeAnswer(**answer, "the document server");
  if (!img) return failedRetry(attempt, "image", img.error());
  if (auto st = writeJPEG(node.ID, scaleDown(*img, kBox, kBox), kOfficeQuality); !st) {
    o.state = "failed";
    o.reason = st.error().message();
    o.err = st.error();
    return o;
  }
  o.state = "ready";
  return o;
}

}  // namespace tavmo::thumb
