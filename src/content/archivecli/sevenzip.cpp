// Listing, testing and extracting through 7-Zip, and the budgets of an
// extraction.
#include "content/archivecli/sevenzip.h"

#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/defer.h"
#include "base/strings.h"
#include "kit/diskfree/diskfree.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"
#include "lib/proc/proc.h"

namespace tavmo::archivecli {

namespace fs = std::filesystem;

// ---- running ----

void outputKeeper::add(std::string_view piece) {
  if (head.size() < kKeep) head.append(piece.substr(0, std::min(piece.size(), kKeep - head.size())));
  tail.append(piece);
  if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
  total += piece.size();
}

std::string outputKeeper::text() const {
  if (total <= head.size()) return head;
  if (total <= 2 * kKeep && total == tail.size()) return tail;
  return head + "\n...\n" + tail;
}

sevenZipRun runSevenZip(const base::Context& ctx, const std::string& bin, std::vector<std::string> args,
                        std::string_view password, const runOptions& opt) {
  proc::Command c;
  c.Argv.reserve(args.size() + 1);
  c.Argv.push_back(bin);
  for (auto& a : args) c.Argv.push_back(std::move(a));
  c.Env = childEnvironment();
  c.Dir = opt.dir;
  c.MaxFileBytes = opt.maxFileBytes;
  c.StdinFd = opt.stdinFd;
  c.StdoutFd = opt.stdoutFd;
  if (!password.empty()) {
    c.Stdin.reserve(password.size() + 1);
    c.Stdin.append(password);
    c.Stdin.push_back('\n');
  }
  sevenZipRun r;
  std::mutex mu;  // both callbacks run on this thread; the lock keeps that promise cheap
  c.OnStdout = [&](std::string_view piece) {
    std::lock_guard lock(mu);
    r.out.add(piece);
    return opt.onStdout ? opt.onStdout(piece) : true;
  };
  c.OnStderr = [&](std::string_view piece) {
    std::lock_guard lock(mu);
    r.out.add(piece);
    return opt.onStderr ? opt.onStderr(piece) : true;
  };
  proc::Outcome o = proc::Run(ctx, c);
  crypto::Cleanse(c.Stdin);
  r.stopped = o.Err && base::Is(*o.Err, proc::kErrStopped);
  if (o.Err) {
    r.err = *o.Err;
  } else if (o.Signal != 0) {
    r.err = base::Errorf("signal: {}", o.Signal);
  } else if (o.ExitCode != 0) {
    r.err = base::Errorf("exit status {}", o.ExitCode);
  }
  return r;
}

// ---- classifying ----

base::Error classify(std::string_view output, const base::Error& runErr) {
  std::string low = base::ToLower(output);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (has("wrong password") || has("incorrect password")) return Wrapped(ErrIncorrectPassword, firstLine(output));
  if (has("password") && (has("required") || has("enter password"))) {
    return Wrapped(ErrPasswordRequired, firstLine(output));
  }
  if (has("cannot open encrypted archive") || has("headers error")) return Wrapped(ErrPasswordRequired, firstLine(output));
  if (has("is not supported archive") || has("cannot open the file as") || has("unsupported archive type")) {
    return Wrapped(ErrUnsupportedFormat, firstLine(output));
  }
  std::string_view t = base::TrimSpace(output);
  if (t.size() > 2048) t = t.substr(t.size() - 2048);
  return base::Errorf("archive provider: {}: {}", runErr.message(), t);
}

std::optional<base::Error> classifyPassword(std::string_view output, std::string_view password,
                                            const std::optional<base::Error>& runErr) {
  if (!runErr) return std::nullopt;
  base::Error e = classify(output, *runErr);
  if (password.empty() && base::Is(e, ErrIncorrectPassword)) return Wrapped(ErrPasswordRequired, firstLine(output));
  return e;
}

// ---- the technical listing ----

namespace {

const RE2& keyLine() {
  static const RE2 re(R"(^([A-Z][A-Za-z0-9 ]*[A-Za-z0-9]) = (.*)$)");
  return re;
}

const RE2& modePattern() {
  static const RE2 re(R"(^[-dlcbps?][-rwxsStT]{9}$)");
  return re;
}

base::Time parseModified(std::string_view v) {
  // "2006-01-02 15:04:05" with an optional fraction.
  int y, mo, d, h, mi, s;
  char tail = 0;
  std::string text(v);
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (n < 6 || text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ') return base::kZeroTime;
  int64_t nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.') return base::kZeroTime;
    std::string frac = text.substr(20);
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos) return base::kZeroTime;
    frac.resize(9, '0');
    nanos = std::stoll(frac.substr(0, 9));
  }
  return base::FromCivil(base::Civil{y, mo, d, h, mi, s, nanos});
}

std::string lexClean(std::string_view p) { return base::CleanPath(p); }

}  // namespace

technicalListParser::technicalListParser(std::string archive, int64_t limit)
    : archive_(lexClean(archive)), limit_(limit) {}

bool technicalListParser::feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t at = 0;
  for (;;) {
    size_t nl = pending_.find('\n', at);
    if (nl == std::string::npos) break;
    line(std::string_view(pending_).substr(at, nl - at));
    at = nl + 1;
    if (full()) break;
  }
  pending_.erase(0, at);
  // A line this long is no listing of 7-Zip's; keep the buffer bounded.
  if (pending_.size() > kMaxLine) pending_.clear();
  return !full();
}

void technicalListParser::finish() {
  if (!pending_.empty() && !full()) {
    line(pending_);
    pending_.clear();
  }
  if (!full() && !rec_.empty()) finishRecord();
}

void technicalListParser::line(std::string_view l) {
  if (l.ends_with('\r')) l.remove_suffix(1);
  if (base::TrimSpace(l).empty()) {
    ++gap_;
    return;
  }
  std::string key, value;
  if (RE2::FullMatch(l, keyLine(), &key, &value)) {
    if (key == "Path" && !rec_.empty()) finishRecord();
    rec_[key] = value;
    cur_ = key;
    gap_ = 0;
    return;
  }
  if (!cur_.empty()) {
    std::string& v = rec_[cur_];
    v.append(gap_ + 1, '\n');
    v.append(l);
  }
  gap_ = 0;
}

void technicalListParser::finishRecord() {
  std::map<std::string, std::string> r;
  r.swap(rec_);
  cur_.clear();
  auto get = [&](const char* k) -> std::string {
    auto it = r.find(k);
    return it == r.end() ? std::string() : it->second;
  };
  std::string path = get("Path");
  if (base::TrimSpace(path).empty()) return;
  if (lexClean(path) == archive_) return;
  Entry e;
  e.Name = path;
  std::string_view size = base::TrimSpace(get("Size"));
  bool sized = false;
  if (!size.empty()) {
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), e.Size);
    sized = ec == std::errc() && p == size.data() + size.size();
    if (!sized) e.Size = 0;
  }
  e.Mtime = parseModified(base::TrimSpace(get("Modified")));
  std::string mode(base::TrimSpace(get("Mode")));
  if (!RE2::FullMatch(mode, modePattern())) {
    auto fields = base::Fields(get("Attributes"));
    mode = !fields.empty() && RE2::FullMatch(fields.back(), modePattern()) ? fields.back() : "";
  }
  char letter = mode.empty() ? 0 : mode[0];
  e.IsLink = !base::TrimSpace(get("Symbolic Link")).empty() || !base::TrimSpace(get("Hard Link")).empty() ||
             !base::TrimSpace(get("Copy Link")).empty() || letter == 'l';
  if (!e.IsLink) {
    e.IsDir = base::TrimSpace(get("Folder")) == "+" || base::TrimSpace(get("Attributes")).starts_with("D") ||
              path.ends_with("/") || letter == 'd';
  }
  e.Encrypted = base::TrimSpace(get("Encrypted")) == "+";
  e.Special = letter == 'b' || letter == 'c' || letter == 'p' || letter == 's';
  e.SizeUnknown = !e.IsDir && !sized;
  entries_.push_back(std::move(e));
}

std::vector<Entry> parseTechnicalList(std::string_view output, std::string_view archive) {
  technicalListParser p{std::string(archive), 0};
  p.feed(output);
  p.finish();
  return p.take();
}

// ---- listing and testing ----

base::Result<std::vector<Entry>> Service::ListAs(const base::Context& ctx, const std::string& path,
                                                 const std::string& name, std::string_view password) {
  if (auto sf = streamFormatFor(name); sf.builtin) return listStream(ctx, path, name, sf.codec, sf.tar);
  std::string type = TRY(sevenZipType(path, name));
  std::string bin = TRY(sevenZipReady(ctx, type));
  auto [tctx, cancel] = timeoutContext(ctx);
  // The listing is parsed as it arrives and stops one entry past the
  // policy's limit: the caller refuses the archive on that count.
  technicalListParser parser(path, Policy(ctx).MaxEntries + 1);
  runOptions opt;
  opt.onStdout = [&](std::string_view piece) { return parser.feed(piece); };
  sevenZipRun r = runSevenZip(tctx, bin, {"l", "-t" + type, "-slt", "-ba", "-sccUTF-8", "-bd", "--", path}, password, opt);
  bool ended = tctx.Done();
  auto tErr = tctx.Err();
  cancel();
  if (ended && !r.stopped) return base::Fail(tErr ? base::Error(base::kErrCanceled) : tErr.error());
  if (r.stopped) return parser.take();
  if (auto e = classifyPassword(r.out.text(), password, r.err)) return base::Fail(*e);
  parser.finish();
  return parser.take();
}

base::Status Service::TestAs(const base::Context& ctx, const std::string& path, const std::string& name,
                             std::string_view password) {
  std::string type = TRY(sevenZipType(path, name));
  std::string bin = TRY(sevenZipReady(ctx, type));
  auto [tctx, cancel] = timeoutContext(ctx);
  sevenZipRun r = runSevenZip(tctx, bin, {"t", "-t" + type, "-bd", "-sccUTF-8", "--", path}, password, {});
  bool ended = tctx.Done();
  auto tErr = tctx.Err();
  cancel();
  if (ended) return base::Fail(tErr ? base::Error(base::kErrCanceled) : tErr.error());
  if (auto e = classifyPassword(r.out.text(), password, r.err)) return base::Fail(*e);
  return base::Ok();
}

// ---- budgets ----

namespace {

base::Error extractionLimitError() { return Wrapped(ErrLimitsExceeded, "extraction limit exceeded"); }

}  // namespace

base::Status checkExtractionBudget(const std::string& folder, int64_t maxEntries, int64_t maxBytes) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return base::Fail(base::Errorf("walk {}: {}", folder, ec.message()));
  }
  int64_t count = 0, total = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++count > maxEntries) return base::Fail(extractionLimitError());
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;  // vanished meanwhile
    if (st.type() == fs::file_type::regular) {
      std::error_code zec;
      auto size = static_cast<int64_t>(it->file_size(zec));
      if (zec) continue;
      if (size > maxBytes - total) return base::Fail(extractionLimitError());
      total += size;
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(base::Errorf("walk {}: {}", folder, ec.message()));
  return base::Ok();
}

namespace {

// Walks the folder while a run goes on; cancels the run at the first limit
// passed. The walks are spaced at four times their own length (100 ms to
// 2 s).
class budgetMonitor {
 public:
  budgetMonitor(std::string folder, int64_t maxEntries, int64_t maxBytes, base::CancelFunc cancel)
      : folder_(std::move(folder)), maxEntries_(maxEntries), maxBytes_(maxBytes), cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { run(); });
  }
  // Raises the done signal and gives the monitor's verdict.
  base::Status stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  ~budgetMonitor() { (void)stop(); }

 private:
  void run() {
    auto delay = std::chrono::milliseconds(100);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, delay, [&] { return done_; })) return;
      }
      auto t0 = std::chrono::steady_clock::now();
      auto st = checkExtractionBudget(folder_, maxEntries_, maxBytes_);
      if (!st) {
        result_ = st;
        cancel_();
        return;
      }
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      delay = std::clamp(took * 4, std::chrono::milliseconds(100), std::chrono::milliseconds(2000));
    }
  }
  std::string folder_;
  int64_t maxEntries_, maxBytes_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  base::Status result_;
  std::thread thread_;
};

}  // namespace

// ---- extraction ----

base::Status Service::ExtractAs(const base::Context& ctx, const std::string& path, const std::string& name,
                                const std::string& dest, std::string_view password,
                                const std::vector<std::string>& members) {
  if (auto sf = streamFormatFor(name); sf.builtin) return extractStream(ctx, path, name, dest, members, sf.codec, sf.tar);
  std::string type = TRY(sevenZipType(path, name));
  return extractSevenZip(ctx, path, type, dest, password, members);
}

base::Status Service::extractSevenZip(const base::Context& ctx, const std::string& path, const std::string& type,
                                      const std::string& dest, std::string_view password,
                                      const std::vector<std::string>& members) {
  std::string bin = TRY(sevenZipReady(ctx, type));
  TRY(runSevenZipExtract(ctx, bin, type, path, dest, dest, password, true, members));
  return extractLineBreakMembers(ctx, bin, type, path, dest, password, members);
}

base::Status Service::runSevenZipExtract(const base::Context& ctx, const std::string& bin, const std::string& type,
                                         const std::string& archive, const std::string& out,
                                         const std::string& budget, std::string_view password, bool exact,
                                         const std::vector<std::string>& members) {
  std::vector<std::string> args{"x", "-t" + type, "-y", "-aoa", "-bd", "-sccUTF-8"};
  if (exact) args.push_back("-spd");
  args.push_back("-o" + out);
  args.push_back("--");
  args.push_back(archive);
  for (const auto& m : members) args.push_back(m);
  auto [tctx, tcancel] = timeoutContext(ctx);
  auto [cctx, cancel] = base::WithCancel(tctx);
  archivecli::Policy p = Policy(ctx);
  // No single file may pass the byte budget or the free space: the kernel
  // holds the child to it, whatever the archive declares.
  int64_t fileCap = p.MaxExpandedBytes;
  if (auto free = diskfree::Free(budget.empty() ? out : budget)) {
    if (static_cast<uint64_t>(fileCap) > *free) fileCap = static_cast<int64_t>(*free);
  }
  runOptions opt;
  opt.maxFileBytes = std::max<int64_t>(fileCap, 1);
  sevenZipRun r;
  base::Status monitored;
  {
    budgetMonitor mon(budget, p.MaxEntries, p.MaxExpandedBytes, cancel);
    r = runSevenZip(cctx, bin, std::move(args), password, opt);
    monitored = mon.stop();
  }
  bool ended = tctx.Done();
  auto tErr = tctx.Err();
  cancel();
  tcancel();
  if (!monitored) return monitored;
  TRY(checkExtractionBudget(budget, p.MaxEntries, p.MaxExpandedBytes));
  if (ended) return base::Fail(tErr ? base::Error(base::kErrCanceled) : tErr.error());
  if (auto e = classifyPassword(r.out.text(), password, r.err)) return base::Fail(*e);
  return base::Ok();
}

base::Status Service::extractLineBreakMembers(const base::Context& ctx, const std::string& bin,
                                              const std::string& type, const std::string& archive,
                                              const std::string& dest, std::string_view password,
                                              const std::vector<std::string>& members) {
  std::set<std::string> noted;
  std::vector<std::string> patterns;
  for (std::string m : members) {
    if (m.ends_with('/')) m.pop_back();
    if (m.find('_') == std::string::npos || noted.count(m)) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(dest) / m, ec))) continue;
    noted.insert(m);
    patterns.push_back(base::ReplaceAll(m, "_", "?"));
  }
  if (patterns.empty()) return base::Ok();
  std::string tmp = dest + "/.tavmo-linebreak-" + base::HexEncode(crypto::RandomBytes(8).value_or("00000000"));
  std::error_code ec;
  fs::create_directory(tmp, ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", tmp, ec.message()));
  base::Defer rm{[p = std::string(tmp)] {
    std::error_code e;
    fs::remove_all(p, e);
  }};
  TRY(runSevenZipExtract(ctx, bin, type, archive, tmp, dest, password, false, patterns));
  fs::recursive_directory_iterator it(tmp, ec);
  if (ec) return base::Fail(base::Errorf("walk {}: {}", tmp, ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::Errorf("walk {}: {}", tmp, ec.message()));
    std::string rel = fs::relative(it->path(), tmp).string();
    if (rel.find('\n') == std::string::npos) continue;
    if (!noted.count(base::ReplaceAll(rel, "\n", "_"))) continue;
    fs::path target = fs::path(dest) / rel;
    std::error_code mec;
    fs::create_directories(target.parent_path(), mec);
    fs::permissions(target.parent_path(), fs::perms::owner_all, mec);
    bool dir = it->is_directory(mec);
    fs::rename(it->path(), target, mec);
    if (mec) return base::Fail(base::Errorf("move {}: {}", rel, mec.message()));
    if (dir) it.disable_recursion_pending();
  }
  return base::Ok();
}

// ---- the check before extraction ----

base::Status Preflight(const std::vector<Entry>& entries, const archivecli::Policy& p) {
  int64_t total = 0;
  for (const auto& e : entries) {
    if (!CleanMemberPath(e.Name)) return base::Fail(Wrapped(ErrUnsupportedFormat, "archive contains an unsafe member path"));
    if (e.Refused()) return base::Fail(Wrapped(ErrUnsupportedFormat, "archive contains a link or special entry"));
    if (e.IsDir) continue;
    if (e.SizeUnknown) return base::Fail(Wrapped(ErrUnsupportedFormat, "archive does not declare the size of a member"));
    if (e.Size < 0 || e.Size > p.MaxExpandedBytes - total) return base::Fail(extractionLimitError());
    total += e.Size;
  }
  if (static_cast<int64_t>(entries.size()) > p.MaxEntries) return base::Fail(extractionLimitError());
  return base::Ok();
}

}  // namespace tavmo::archivecli
