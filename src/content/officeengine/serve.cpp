#include "content/officeengine/serve.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::officeengine {

namespace {

// One lock for every line the process writes.
std::mutex& lineLock() {
  static std::mutex mu;
  return mu;
}

// Reads lines through a 64 KiB buffer; a line longer than the cap is
// skipped to its end and reported, not kept.
class lineReader {
 public:
  explicit lineReader(base::Reader& in) : in_(in), buf_(64 << 10, '\0') {}

  struct line {
    std::string text;
    bool tooLong = false;
    bool last = false;  // the input ended (or failed) at this line's end
  };

  line next(size_t cap) {
    line l;
    while (true) {
      if (pos_ == len_) {
        if (ended_) {
          l.last = true;
          return l;
        }
        auto got = in_.Read(buf_.data(), buf_.size());
        if (!got || *got == 0) {
          ended_ = true;
          l.last = true;
          return l;
        }
        pos_ = 0;
        len_ = *got;
      }
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      size_t content = nl ? take - 1 : take;
      if (!l.tooLong) {
        if (l.text.size() + content > cap) {
          l.tooLong = true;
          std::string().swap(l.text);
        } else {
          l.text.append(start, content);
        }
      }
      pos_ += take;
      if (nl) return l;
    }
  }

 private:
  base::Reader& in_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

Hello failedHello(const base::Error& err) {
  Hello h;
  h.Error = err.message();
  return h;
}

// The answer to a line that is no request.
Answer undecodable(std::string why) {
  Answer a;
  a.Code = -1;
  a.What = "request";
  a.Error = std::move(why);
  return a;
}

// Whether a line is empty or only white space.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Status writeLine(base::Writer& out, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  std::lock_guard lock(lineLock());
  TRY(out.Write(bytes));
  // A pipe cannot be synced; only a file written to disk is.
  if (auto* f = dynamic_cast<base::File*>(&out)) (void)f->Sync();
  return base::Ok();
}

base::Status Serve(const base::Context& ctx, base::Reader& in, base::Writer& out, const ChildConfig& cfg,
                   const engineOpener& open) {
  auto start = std::chrono::steady_clock::now();
  auto opened = open(ctx, cfg);
  if (!opened) {
    (void)writeLine(out, Encode(failedHello(opened.error())));
    return base::Fail(opened.error());
  }
  std::unique_ptr<engine> eng = std::move(*opened);
  base::Defer closeEngine{[&] { eng->close(ctx); }};

  if (cfg.Prepare) {
    if (auto warmed = eng->warm(ctx); !warmed) {
      (void)writeLine(out, Encode(failedHello(warmed.error())));
      return base::Fail(warmed.error());
    }
    Hello h;
    h.Prepared = true;
    h.CompileMs = msSince(start);
    return writeLine(out, Encode(h));
  }

  Hello ready;
  ready.Ready = true;
  ready.CompileMs = msSince(start);
  TRY(writeLine(out, Encode(ready)));
  lineReader lines(in);
  while (true) {
    lineReader::line l = lines.next(kMaxRequestLine);
    if (l.tooLong || !blank(l.text)) {
      Answer a;
      if (l.tooLong) {
        a = undecodable(fmt::format("the request line is longer than {} bytes", kMaxRequestLine));
      } else if (auto req = DecodeRequest(l.text); !req) {
        a = undecodable(req.error().message());
        a.ID = RequestIDOf(l.text);
      } else {
        a = eng->handle(ctx, *req);
        a.ID = req->ID;
      }
      std::string().swap(l.text);
      // The runner is gone when its pipe cannot be written: nobody reads
      // another answer.
      TRY(writeLine(out, Encode(a)));
      // Memory freed by the job goes back to the system before the child
      // idles.
      ::malloc_trim(0);
    }
    if (l.last) break;
  }
  return base::Ok();
}

int Main(base::Reader& in, base::Writer& out, const engineOpener& open) {
  const char* env = std::getenv(std::string(kConfigEnv).c_str());
  std::optional<ChildConfig> cfg;
  if (env != nullptr && *env != 0) {
    if (auto c = DecodeChildConfig(env)) cfg = std::move(*c);
  }
  if (!cfg) {
    Hello h;
    h.Error = kNoConfiguration;
    (void)writeLine(out, Encode(h));
    return 1;
  }
  return Serve(base::Background(), in, out, *cfg, open) ? 0 : 1;
}

base::Result<plan> requestPlan(const Request& req) {
  if (req.Op == "convert") return planFor(req.From, req.To);
  if (req.Op == "thumbnail") {
    std::string from = base::ToLower(req.From);
    std::string_view kind = matchExtPattern(from) ? KindOf(from) : std::string_view();
    if (kind.empty()) return base::Fail(Failure(-7, "from-" + from));
    return plan{std::string(kind), "image", 1029, "png"};
  }
  return base::Fail(Failure(-1, "op", base::Errorf("unknown op {}", base::Quote(req.Op))));
}

std::string clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = 0;
  while (end < n) {
    size_t w = base::DecodeRune(text, end).width;
    if (end + w > n) break;
    end += w;
  }
  return std::string(text.substr(0, end));
}

Answer answerFor(const base::Result<jobResult>& outcome) {
  Answer a;
  if (outcome) {
    a.OK = true;
    a.Bytes = outcome->bytes;
    a.Pages = outcome->pages;
    a.Ms = outcome->ms;
    return a;
  }
  std::optional<Error> e = AsError(outcome.error());
  if (!e) e = Error{-1, "io", false, outcome.error()};
  a.Code = e->Code;
  a.What = e->What;
  if (e->Err) a.Error = clip(e->Err->message(), 2000);
  a.Over = e->Over;
  return a;
}

}  // namespace tavmo::officeengine
