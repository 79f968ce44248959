#include "backends/storageplugin/conformance.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/random.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;
using probeClock = std::chrono::steady_clock;

constexpr size_t kReadBack = 1 << 20;
constexpr base::Duration kRunLimit = 90s;
constexpr base::Duration kWatchProbe = 10s;
constexpr base::Duration kScratchCleanup = 30s;

// randomSuffix: twelve lower-case hex digits.
std::string randomSuffix() {
  auto b = crypto::RandomBytes(6);
  if (!b) return "fallback";
  return base::HexEncode(*b);
}

const std::string& probeContent() {
  static const std::string s(kProbeContent);
  return s;
}

bool isNotFound(const base::Error& e) { return base::Is(e, storage::ErrNotFound); }

// One conformance run: the report it fills and the scratch folder its
// names are made under.
class probeRun {
 public:
  probeRun(Report& rep, std::string scratch) : rep_(rep), scratch_(std::move(scratch)) {}

  // A name under the scratch folder.
  std::string under(std::string_view name) const {
    if (scratch_.empty()) return std::string(name);
    return base::CleanPath(scratch_ + "/" + std::string(name));
  }
  const std::string& scratch() const { return scratch_; }

  // Records a probe begun at start: skipped with a reason, failed with an
  // error, or passed.
  void record(std::string name, probeClock::time_point start, const std::optional<base::Error>& failure,
              std::string skip = "") {
    ProbeResult r;
    r.Name = std::move(name);
    if (!skip.empty()) {
      r.Status = "skip";
      r.Detail = std::move(skip);
    } else if (failure) {
      r.Status = "fail";
      r.Detail = failure->message();
    } else {
      r.Status = "pass";
    }
    r.Took = std::chrono::duration_cast<base::Duration>(probeClock::now() - start);
    r.TookMS = std::chrono::duration_cast<std::chrono::milliseconds>(r.Took).count();
    rep_.Results.push_back(std::move(r));
  }
  void skip(std::string name, std::string reason) { record(std::move(name), probeClock::now(), std::nullopt, std::move(reason)); }

  bool anyFailed() const {
    return std::any_of(rep_.Results.begin(), rep_.Results.end(), [](const ProbeResult& r) { return r.Status == "fail"; });
  }

 private:
  Report& rep_;
  std::string scratch_;
};

std::optional<base::Error> failureOf(const base::Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

// Everything of a body, read and closed.
base::Result<std::string> drainBody(storage::Reader body) {
  auto all = base::ReadAll(*body);
  (void)body->Close();
  return all;
}

}  // namespace

base::Result<std::string> readAll(const base::Context& ctx, storage::Driver& d, std::string_view path) {
  storage::Reader body = TRY(d.Read(ctx, path));
  base::LimitReader first(*body, static_cast<int64_t>(kReadBack));
  auto all = base::ReadAll(first);
  (void)body->Close();
  return all;
}

std::vector<ProbeResult> Report::Failures() const {
  std::vector<ProbeResult> out;
  for (const auto& r : Results)
    if (r.Status == "fail") out.push_back(r);
  return out;
}

std::string Report::Summary() const {
  int passed = 0, failed = 0, other = 0;
  for (const auto& r : Results) {
    if (r.Status == "pass") {
      ++passed;
    } else if (r.Status == "fail") {
      ++failed;
    } else {
      ++other;
    }
  }
  std::string s = fmt::format("{} passed", passed);
  if (failed > 0) s += fmt::format(", {} FAILED", failed);
  if (other > 0) s += fmt::format(", {} skipped", other);
  return s;
}

std::string Summary(const Report* r) { return r == nullptr ? "not verified" : r->Summary(); }

base::Status Report::FailureError() const {
  std::vector<std::string> items;
  for (const auto& r : Results)
    if (r.Status == "fail") items.push_back(fmt::format("{}: {}", r.Name, r.Detail));
  if (items.empty()) return base::Ok();
  return base::Fail(base::Errorf("plugin fails its own claims - {}", base::Join(items, "; ")));
}

void to_json(nlohmann::ordered_json& j, const ProbeResult& r) {
  j = nlohmann::ordered_json{{"name", r.Name}, {"status", r.Status}};
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  j["took_ms"] = r.TookMS;
}

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json{{"verified", r.Verified}, {"scratch", r.Scratch}};
  auto& list = j["results"] = nlohmann::ordered_json::array();
  for (const auto& p : r.Results) list.push_back(p);
  j["ran_at"] = base::FormatRFC3339Nano(r.RanAt);
}

Report RunConformance(const base::Context& parent, storage::Driver& d, const Capabilities& caps,
                      std::string_view scratch, std::string_view label) {
  auto [ctx, cancel] = base::WithTimeout(parent, kRunLimit);
  Report rep;
  rep.Scratch = std::string(label);
  rep.RanAt = base::Now();
  probeRun run(rep, std::string(scratch));
  const std::string& content = probeContent();
  const int64_t size = static_cast<int64_t>(content.size());

  // list
  auto t = probeClock::now();
  if (auto l = d.List(ctx, run.scratch()); !l) {
    run.record("list", t, l.error());
    cancel();
    return rep;
  }
  run.record("list", t, std::nullopt);

  // not_found
  t = probeClock::now();
  {
    auto st = d.Stat(ctx, run.under("does-not-exist-" + randomSuffix()));
    std::optional<base::Error> f;
    if (st) {
      f = base::Error("Stat on a path that does not exist returned success");
    } else if (!isNotFound(st.error())) {
      f = base::Errorf(
          "Stat on a missing path answered {}, want storage.ErrNotFound (return the SDK's ErrNotFound / the protocol's "
          "not_found code, so tavmo answers 404 rather than 500)",
          st.error().message());
    }
    run.record("not_found", t, f);
  }

  if (!caps.Writable()) {
    run.skip("write", "plugin does not declare write");
    run.skip("read", "read-only plugin: nothing was created to read back");
    rep.Verified = !run.anyFailed();
    cancel();
    return rep;
  }
  auto* writer = storage::As<storage::Writer>(d);
  auto* deleter = storage::As<storage::Deleter>(d);
  if (writer == nullptr || deleter == nullptr) {
    run.record("write", probeClock::now(),
               base::Error("declared write+delete but the driver adapter does not offer them (internal error)"));
    cancel();
    return rep;
  }

  // write
  std::string p = run.under("probe-" + randomSuffix() + ".bin");
  t = probeClock::now();
  base::StringReader body(content);
  base::Status wrote = writer->Write(ctx, p, body, size);
  run.record("write", t, failureOf(wrote));

  if (wrote) {
    // read
    t = probeClock::now();
    {
      auto got = readAll(ctx, d, p);
      std::optional<base::Error> f;
      if (!got) {
        f = isNotFound(got.error())
                ? base::Error("the object is gone immediately after a Write that reported success - the write path "
                              "accepted the bytes and stored nothing")
                : base::Wrap(got.error(), "reading back what was just written failed");
      } else if (*got != content) {
        f = base::Errorf("read back {} bytes, wrote {}, and they differ", got->size(), size);
      }
      run.record("read", t, f);
    }

    // stat
    t = probeClock::now();
    {
      auto st = d.Stat(ctx, p);
      std::optional<base::Error> f;
      if (!st) {
        f = isNotFound(st.error()) ? base::Error("Stat cannot find an object that was just written successfully")
                                   : st.error();
      } else if (st->Size != size) {
        f = base::Errorf("Stat reports size {} for an object of {} bytes", st->Size, size);
      } else if (st->Kind != storage::KindFile) {
        f = base::Errorf("Stat reports kind {} for a file", base::Quote(st->Kind));
      }
      run.record("stat", t, f);
    }

    // list_after_write
    t = probeClock::now();
    {
      auto l = d.List(ctx, run.scratch());
      std::optional<base::Error> f;
      if (!l) {
        f = l.error();
      } else {
        std::string want = base::PathBase(p);
        bool seen = std::any_of(l->begin(), l->end(), [&](const storage::Object& o) {
          return base::PathBase(o.Path) == want || o.Name == want;
        });
        if (!seen) f = base::Error("an object that was just written does not appear in its own directory listing");
      }
      run.record("list_after_write", t, f);
    }

    // range
    t = probeClock::now();
    {
      std::optional<base::Error> f;
      auto* rr = storage::As<storage::RangeReader>(d);
      if (rr == nullptr) {
        f = base::Error("the adapter offers no RangeReader (internal error)");
      } else if (auto r = rr->ReadRange(ctx, p, 8, 10); !r) {
        f = r.error();
      } else if (auto got = drainBody(std::move(*r)); !got) {
        f = got.error();
      } else if (*got != content.substr(8, 10)) {
        f = base::Errorf("ranged read of bytes 8-17 returned {}, want {}", base::Quote(*got),
                         base::Quote(content.substr(8, 10)));
      }
      run.record("range", t, f);
    }

    // set_mtime
    t = probeClock::now();
    if (!caps.SetMtime) {
      run.skip("set_mtime", "not declared");
    } else {
      std::optional<base::Error> f;
      auto* toucher = storage::As<storage::Toucher>(d);
      base::Time want = *base::ParseRFC3339("2001-02-03T04:05:06Z");
      if (toucher == nullptr) {
        f = base::Error("declared set_mtime but the driver offers no Toucher (internal error)");
      } else if (auto st = toucher->SetMtime(ctx, p, want); !st) {
        f = st.error();
      } else if (auto after = d.Stat(ctx, p); !after) {
        f = after.error();
      } else if (after->Mtime - want > base::Duration(1s) || want - after->Mtime > base::Duration(1s)) {
        f = base::Errorf(
            "set_mtime was accepted but Stat still reports {} (want {}) - a timestamp that is accepted and dropped "
            "makes every sync run copy everything again",
            base::FormatRFC3339(after->Mtime), base::FormatRFC3339(want));
      }
      run.record("set_mtime", t, f);
    }

    if (caps.Copy || caps.Move) {
      // copy
      t = probeClock::now();
      if (!caps.Copy) {
        run.skip("copy", "not declared (tavmo emulates it as read+write)");
      } else {
        std::string target = run.under("probe-moved-" + randomSuffix() + ".bin");
        std::optional<base::Error> f;
        auto* copier = storage::As<storage::Copier>(d);
        if (copier == nullptr) {
          f = base::Error("declared copy but the driver offers no Copier (internal error)");
        } else if (auto st = copier->Copy(ctx, p, target); !st) {
          f = st.error();
        } else if (auto got = readAll(ctx, d, target); !got) {
          f = got.error();
        } else if (*got != content) {
          f = base::Error("the copy does not have the same bytes as its source");
        }
        run.record("copy", t, f);
        (void)deleter->Delete(ctx, target);
      }

      // move
      t = probeClock::now();
      if (!caps.Move) {
        run.skip("move", "not declared (tavmo emulates it as copy+delete)");
      } else {
        std::optional<base::Error> f;
        auto* mover = storage::As<storage::Mover>(d);
        if (mover == nullptr) {
          f = base::Error("declared move but the driver offers no Mover (internal error)");
        } else {
          std::string moved = run.under("probe-moved2-" + randomSuffix() + ".bin");
          if (auto st = mover->Move(ctx, p, moved); !st) {
            f = st.error();
          } else {
            auto old = d.Stat(ctx, p);
            if (old) {
              f = base::Error("after Move the source still exists");
            } else if (!isNotFound(old.error())) {
              f = base::Errorf("after Move, Stat on the source answered {}, want storage.ErrNotFound",
                               old.error().message());
            }
            p = moved;
          }
        }
        run.record("move", t, f);
      }
    }

    // mkdir
    t = probeClock::now();
    if (!caps.Mkdir) {
      run.skip("mkdir", "not declared (treated as an object store)");
    } else {
      std::string folder = run.under("probe-dir-" + randomSuffix());
      std::optional<base::Error> f;
      auto* mk = storage::As<storage::Mkdirer>(d);
      if (mk == nullptr) {
        f = base::Error("declared mkdir but the driver offers no Mkdirer (internal error)");
      } else {
        f = failureOf(mk->Mkdir(ctx, folder));
      }
      run.record("mkdir", t, f);
      (void)deleter->Delete(ctx, folder);
    }

    // delete
    t = probeClock::now();
    {
      std::optional<base::Error> f = failureOf(deleter->Delete(ctx, p));
      if (!f) {
        auto st = d.Stat(ctx, p);
        if (st) {
          f = base::Error("the object still exists after Delete");
        } else if (!isNotFound(st.error())) {
          f = base::Errorf("after Delete, Stat answered {}, want storage.ErrNotFound", st.error().message());
        }
      }
      run.record("delete", t, f);
    }

    // delete_idempotent
    t = probeClock::now();
    {
      std::optional<base::Error> f;
      if (auto st = deleter->Delete(ctx, p); !st && !isNotFound(st.error())) {
        f = base::Errorf("deleting a path that is already gone answered {} - Delete must be idempotent",
                         st.error().message());
      }
      run.record("delete_idempotent", t, f);
    }
  }

  // presign
  t = probeClock::now();
  if (!caps.Presign) {
    run.skip("presign", "not declared");
  } else {
    std::optional<base::Error> f;
    auto* ps = storage::As<storage::Presigner>(d);
    if (ps == nullptr) {
      f = base::Error("declared presign but the driver offers no Presigner (internal error)");
    } else if (auto url = ps->PresignDownload(ctx, run.under("anything.bin"), 60s); !url) {
      f = url.error();
    } else {
      // An address a browser is sent to: absolute, and http or https.
      auto u = base::ParseURL(*url);
      if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
        f = base::Errorf("presign-download returned {}, which is not an absolute URL", base::Quote(*url));
      }
    }
    run.record("presign", t, f);
  }

  // multipart
  t = probeClock::now();
  if (!caps.Multipart) {
    run.skip("multipart", "not declared");
  } else {
    std::optional<base::Error> f;
    auto* mp = storage::As<storage::PartUploader>(d);
    if (mp == nullptr) {
      f = base::Error("declared multipart but the driver offers no PartUploader (internal error)");
    } else {
      std::string path = run.under("probe-mp-" + randomSuffix() + ".bin");
      auto init = mp->InitMultipart(ctx, path, size, 1);
      if (!init) {
        f = init.error();
      } else {
        base::StringReader part(content);
        auto etag = mp->UploadPart(ctx, path, init->UploadID, 1, part, size);
        if (!etag) {
          f = etag.error();
        } else if (auto done = mp->CompleteMultipart(ctx, path, init->UploadID, {{1, *etag}}); !done) {
          f = done.error();
        } else if (auto got = readAll(ctx, d, path); !got) {
          f = got.error();
        } else if (*got != content) {
          f = base::Error("the object assembled from parts does not match what was uploaded");
        }
        if (f) (void)mp->AbortMultipart(ctx, path, init->UploadID);
        if (deleter != nullptr) (void)deleter->Delete(ctx, path);
      }
    }
    run.record("multipart", t, f);
  }

  // watch
  t = probeClock::now();
  if (!caps.Watch) {
    run.skip("watch", "not declared");
  } else {
    std::optional<base::Error> f;
    auto* w = storage::As<storage::Watcher>(d);
    if (w == nullptr) {
      f = base::Error("declared watch but the driver offers no Watcher (internal error)");
    } else {
      auto [wctx, wcancel] = base::WithTimeout(ctx, kWatchProbe);
      auto q = w->Subscribe(wctx);
      wcancel();
      if (!q) {
        f = q.error();
      } else if (*q == nullptr) {
        f = base::Error("Subscribe returned no channel");
      }
    }
    run.record("watch", t, f);
  }

  auto rank = [](const ProbeResult& r) { return r.Status == "fail" ? 0 : r.Status == "pass" ? 1 : 2; };
  std::stable_sort(rep.Results.begin(), rep.Results.end(),
                   [&](const ProbeResult& a, const ProbeResult& b) { return rank(a) < rank(b); });
  rep.Verified = !run.anyFailed();
  cancel();
  return rep;
}

Report VerifyStorage(const base::Context& ctx, storage::Driver& d, const Capabilities& caps) {
  std::string scratch = ".tavmo-conformance-" + randomSuffix();
  auto* mk = storage::As<storage::Mkdirer>(d);
  if (mk != nullptr && caps.Mkdir) {
    (void)mk->Mkdir(ctx, scratch);
  } else if (!caps.Writable()) {
    scratch.clear();
  }
  Report rep = RunConformance(ctx, d, caps, scratch, "storage");
  if (!scratch.empty()) {
    if (auto* del = storage::As<storage::Deleter>(d)) {
      auto [cctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kScratchCleanup);
      (void)del->Delete(cctx, scratch);
      cancel();
    }
  }
  return rep;
}

}  // namespace tavmo::storageplugin
