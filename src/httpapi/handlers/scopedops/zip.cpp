// Zip and Unzip through the core: archives of one storage built in a
// temporary file and uploaded whole; extraction member by member with
// what was left out reported.
#include <filesystem>

#include <fmt/format.h>

#include "backends/storage/guards.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "content/filebody/filebody.h"
#include "content/zipstream/zipstream.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "files/doorperm/doorperm.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

std::string ReasonOfWrite(const base::Error& err) {
  if (storage::IsNameTooLong(&err)) return "name_too_long";
  if (const auto* le = base::As<leafname::Error>(err); le != nullptr && !le->Reason.empty()) {
    return "name_not_allowed";
  }
  return "";
}

namespace {

// A name with every rune a saved name may not hold replaced.
std::string zipSavedName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    base::DecodedRune d = base::DecodeRune(name, i);
    base::AppendRune(out, leafname::SavedRune(d.rune));
    i += d.width;
  }
  return out;
}

// Refuses an archive of more file members or more bytes than the policy
// lets one extraction write.
base::Status withinLimits(const std::vector<AIZipArchive::member>& members, const AIArchiveKit::limits& lim) {
  int64_t files = 0, bytes = 0;
  for (const auto& m : members) {
    if (m.raw.ends_with("/")) continue;
    files++;
    if (m.size < 0 || __builtin_add_overflow(bytes, m.size, &bytes) || bytes > lim.MaxExpandedBytes) {
      return base::Fail(base::Errorf("{}: the members expand to more than {} bytes", kErrExtractionLimit.message(),
                                     lim.MaxExpandedBytes)
                            .WithSentinel(kErrExtractionLimit));
    }
  }
  if (files > lim.MaxEntries) {
    return base::Fail(base::Errorf("{}: {} files, more than {}", kErrExtractionLimit.message(), files, lim.MaxEntries)
                          .WithSentinel(kErrExtractionLimit));
  }
  return base::Ok();
}

}  // namespace

void MemberSkips::add(std::string name, std::string reason) {
  if (List.size() < kListed) {
    List.push_back(skippedMember{std::move(name), std::move(reason)});
  } else {
    More++;
  }
}

// The state of one Zip: the storage, its driver, the namer, the member
// rule and the members gathered so far.
struct AIOps::zipWalk {
  const model::Storage& st;
  storage::DriverPtr drv;
  std::unique_ptr<AIMemberNamer> namer;
  kit::MemberRule rule;
  std::vector<zipstream::Member> members;
};

base::Status AIOps::zipAdd(const base::Context& ctx, zipWalk& walk, std::string_view src,
                           std::string_view name) const {
  storage::Object obj = TRY(walk.drv->Stat(ctx, src));
  if (obj.Kind == storage::KindDir) {
    auto children = TRY(walk.drv->List(ctx, src));
    if (children.empty()) {
      std::string folder(base::Trim(name, "/"));
      if (folder.empty()) return base::Ok();
      zipstream::Member m;
      m.Name = zipSavedName(name) + "/";
      m.Dir = true;
      walk.members.push_back(std::move(m));
      return base::Ok();
    }
    for (const auto& c : children) {
      if (syspath::IsName(c.Name)) continue;
      TRY(zipAdd(ctx, walk, std::string(src) + "/" + c.Name, std::string(name) + "/" + c.Name));
    }
    return base::Ok();
  }
  if (!walk.rule.allows(ctx, walk.st.ID, src)) return base::Ok();
  auto named = TRY(walk.namer->name(name));
  if (named.seen) return base::Ok();
  zipstream::Member m;
  m.Name = named.name;
  m.Size = obj.Size;
  m.Open = [this, drv = walk.drv, id = walk.st.ID,
            path = std::string(src)](const base::Context& c) -> base::Result<std::unique_ptr<base::ReadCloser>> {
    if (!body_) return base::Fail(base::Error("no file body resolver"));
    auto source = TRY(body_->Resolve(c, drv, id, path, nullptr));
    return source.Open(c);
  };
  walk.members.push_back(std::move(m));
  return base::Ok();
}

base::Result<AIEntry> AIOps::Zip(const base::Context& ctx, const std::vector<std::string>& sources,
                                 std::string_view dest) const {
  if (sources.empty()) return base::Fail(deniedErr("at least one source path required", kErrBadRequest));
  auto [st, rel] = TRY(resolveStorage(ctx, dest));
  if (rel.empty()) return base::Fail(deniedErr("dest path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  TRY(can(ctx, st, rel, writeNeed(ctx, st, rel)));
  TRY(checkE2E(ctx, st, rel));
  TRY(plaintextRefusal(ctx, st, AIParent(rel)));
  if (!archives_) return base::Fail(kErrNoArchives);
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto* writer = storage::As<storage::Writer>(drv);
  if (writer == nullptr) return base::Fail(storage::ErrUnsupported);

  std::vector<std::string> rels;
  for (const auto& source : sources) {
    auto [from, srcRel] = TRY(resolveStorage(ctx, source));
    if (srcRel.empty()) return base::Fail(deniedErr("source path required (cannot zip a storage root)", kErrBadRequest));
    if (from.ID != st.ID) return base::Fail(deniedErr("zip sources must be on the same storage as dest", kErrBadRequest));
    if (auto refused = kit::PackSourceRefusal(ctx, acl_.get(), store_.get(), st.ID, srcRel); !refused) {
      const auto* pack = base::As<kit::PackRefusal>(refused.error());
      if (pack == nullptr) return base::Fail(refused.error());
      if (pack->verdict.ByPerm()) {
        return base::Fail(deniedErr(fmt::format("access denied: your account lacks the {} permission (packing {} "
                                                "takes its bytes)",
                                                "files.download", source),
                                    kErrAccessDenied));
      }
      return base::Fail(deniedErr(fmt::format("access denied: no permission to download {}", source), kErrAccessDenied));
    }
    rels.push_back(std::move(srcRel));
  }
  if (auto guarded = e2e::GuardTransfer(ctx, store_.get(), st.ID, rels, st.ID, AIParent(rel)); !guarded) {
    if (!(plaintextConsented(ctx) && base::Is(guarded.error(), e2e::ErrIntoEncrypted))) {
      return base::Fail(guarded.error());
    }
  }

  auto temp = TRY(tempfile::Create(std::filesystem::temp_directory_path(), "tavmo-ai-zip-", ".zip"));
  tempfile::Remover remove(temp.Path);
  zipWalk walk{st, drv, archives_->NewNamer(), kit::MemberRule(acl_.get(), store_.get()), {}};
  for (const auto& srcRel : rels) TRY(zipAdd(ctx, walk, srcRel, base::PathBase(srcRel)));
  auto [skips, written] = zipstream::Write(ctx, *temp.File, walk.members);
  if (!written) return base::Fail(written.error());
  if (!skips.empty()) return base::Fail(skips.front().Err);
  TRY(temp.File->Close());
  auto packed = TRY(base::File::Open(temp.Path));
  int64_t size = TRY(packed->Size());

  TRY(storage::EnsureFileTarget(ctx, drv.get(), rel));
  auto kept = fm::GuardOverwrite(ctx, st.ID, rel);  // held until the row is written
  if (!kept) {
    return base::Fail(base::Wrap(kept.error(), kErrNothingPreserved.message()).WithSentinel(kErrNothingPreserved));
  }
  TRY(writer->Write(ctx, rel, *packed, size));
  std::string mime = fm::MimeByExt(base::PathBase(rel));
  if (mime.empty()) mime = "application/zip";
  cacheUpsertFile(ctx, st, rel, size, mime);
  AIEntry e = entryOf(st, rel, false);
  e.size = size;
  e.mime = mime;
  e.last_modified = aiMillis(base::Now());
  e2eRoots roots(*this);
  roots.apply(ctx, st, e);
  return e;
}

base::Status AIOps::unzipLiftRefusal(const base::Context& ctx, const model::Storage& src, std::string_view src_rel,
                                     const model::Storage& dst, std::string_view dst_folder,
                                     const std::vector<AIZipArchive::member>& members) const {
  if (!acl_) return base::Ok();
  kit::SetPtr set = TRY(kit::CallerSetOn(ctx, acl_.get(), store_.get(), src.ID));
  if (doorperm::CanRead(set->ACLSet(), src_rel)) return base::Ok();
  for (const auto& m : members) {
    auto clean = archives_->CleanMemberPath(m.name);
    if (!clean) continue;
    std::string target(base::Trim(std::string(dst_folder) + "/" + *clean, "/"));
    if (doorperm::DownloadLifted(set->ACLSet(), src_rel, set->ACLSet(), target)) {
      return base::Fail(liftDenied(aiAddress(src.Name, src_rel), aiAddress(dst.Name, target)));
    }
  }
  return base::Ok();
}

aiUnzipResult AIOps::Unzip(const base::Context& ctx, std::string_view src, std::string_view dest) const {
  aiUnzipResult out;
  auto failed = [&out](base::Error e) {
    out.err = std::move(e);
    return out;
  };
  auto from = resolveStorage(ctx, src);
  if (!from) return failed(from.error());
  auto& [st, srcRel] = *from;
  if (srcRel.empty()) return failed(deniedErr("src path required", kErrBadRequest));
  auto to = resolveStorage(ctx, dest);
  if (!to) return failed(to.error());
  const std::string& destRel = to->rel;
  if (to->storage.ID != st.ID) return failed(deniedErr("unzip dest must be on the same storage as src", kErrBadRequest));
  if (st.ReadOnly) return failed(storage::ErrReadOnly);
  if (auto ok = can(ctx, st, destRel, "files.create"); !ok) return failed(ok.error());
  if (auto ok = encryptedRefusal(ctx, st, srcRel); !ok) return failed(ok.error());
  if (!archives_) return failed(kErrNoArchives);
  auto drv = resolver_(st.ID);
  if (!drv) return failed(drv.error());
  auto* writer = storage::As<storage::Writer>(*drv);
  if (writer == nullptr) return failed(storage::ErrUnsupported);
  if (!body_) return failed(base::Error("no file body resolver"));

  auto temp = tempfile::Create(std::filesystem::temp_directory_path(), "tavmo-ai-unzip-", ".zip");
  if (!temp) return failed(temp.error());
  tempfile::Remover remove(temp->Path);
  {
    auto source = body_->Resolve(ctx, *drv, st.ID, srcRel, nullptr);
    if (!source) return failed(source.error());
    auto in = source->Open(ctx);
    if (!in) return failed(in.error());
    auto copied = base::Copy(ctx, *temp->File, **in);
    (void)(*in)->Close();
    if (!copied) return failed(copied.error());
    if (auto closed = temp->File->Close(); !closed) return failed(closed.error());
  }
  auto zip = archives_->OpenZip(ctx, temp->Path.string());
  if (!zip) return failed(base::Wrap(zip.error(), "not a zip"));
  const auto& members = (*zip)->Members();
  if (auto ok = withinLimits(members, archives_->Limits(ctx)); !ok) return failed(ok.error());
  const std::string under = destRel.empty() ? std::string() : destRel + "/";
  auto targetOf = [&](std::string_view clean) { return std::string(base::Trim(destRel + "/" + std::string(clean), "/")); };

  if (!plaintextConsented(ctx)) {
    e2eRoots roots(*this);
    for (const auto& m : members) {
      auto clean = archives_->CleanMemberPath(m.name);
      if (!clean) continue;
      std::string parent = AIParent(targetOf(*clean));
      if (roots.rootOf(ctx, st.ID, parent)) {
        if (auto refused = plaintextRefusal(ctx, st, parent); !refused) return failed(refused.error());
      }
    }
  }
  if (auto ok = unzipLiftRefusal(ctx, st, srcRel, to->storage, destRel, members); !ok) return failed(ok.error());

  kit::SetPtr locks = acl_ ? acl_->Locks(ctx, st.ID) : nullptr;
  auto view = kit::GateLocksOf(locks);
  auto* mk = storage::As<storage::Mkdirer>(*drv);
  const base::Logger& log = base::DefaultLogger();
  for (size_t i = 0; i < members.size(); i++) {
    if (ctx.Done()) return failed(ctx.Err().error());
    const auto& m = members[i];
    auto clean = archives_->CleanMemberPath(m.name);
    if (!clean) {
      log.Warn("ai unzip: skipped zip-slip entry", {{"name", m.name}, {"err", clean.error()}});
      out.skipped.add(m.name, "unsafe_path");
      continue;
    }
    if (auto ok = leafname::CheckPath(*clean); !ok) {
      log.Warn("ai unzip: skipped a member for its name", {{"why", ok.error()}});
      out.skipped.add(m.name, "name_not_allowed");
      continue;
    }
    std::string target = targetOf(*clean);
    if (auto ok = writegate::Check(view.get(), 0, {aiPlainWrite(target)}); !ok) {
      log.Warn("ai unzip: skipped member", {{"name", m.name}, {"why", ok.error()}});
      if (base::Is(ok.error(), writegate::ErrLocked)) out.refused++;
      continue;
    }
    if (!(target + "/").starts_with(under)) {
      log.Warn("ai unzip: target escapes dest after join", {{"target", target}});
      continue;
    }
    if (m.raw.ends_with("/")) {
      if (mk == nullptr) continue;
      if (auto ok = storage::EnsureDirTarget(ctx, drv->get(), target); !ok) {
        log.Warn("ai unzip: skipped folder colliding with a file", {{"target", target}, {"err", ok.error()}});
        continue;
      }
      (void)mk->Mkdir(ctx, target);
      cacheUpsertDir(ctx, st, target);
      continue;
    }
    if (auto ok = storage::EnsureFileTarget(ctx, drv->get(), target); !ok) {
      log.Warn("ai unzip: skipped member colliding with a folder", {{"target", target}, {"err", ok.error()}});
      continue;
    }
    if (auto ok = checkE2E(ctx, st, target); !ok) {
      if (ok.error().message() != "could not check the encryption policy") {
        log.Warn("ai unzip: skipped a member the encryption rule refused", {{"why", ok.error()}});
      }
      continue;
    }
    auto kept = fm::GuardOverwrite(ctx, st.ID, target);  // held until the row is written
    if (!kept) {
      log.Warn("ai unzip: skipped member refused: snapshot", {{"target", target}, {"err", kept.error()}});
      out.refused++;
      continue;
    }
    auto body = (*zip)->Open(ctx, i);
    if (!body) {
      log.Warn("ai unzip: member open", {{"name", m.name}, {"err", body.error()}});
      continue;
    }
    // Never more than the size the archive declares (its checksum is the
    // reader's to check).
    base::LimitReader bounded(**body, m.size);
    base::Status wrote = writer->Write(ctx, target, bounded, m.size);
    (void)(*body)->Close();
    if (!wrote) {
      log.Warn("ai unzip: write", {{"target", target}, {"err", wrote.error()}});
      if (std::string reason = ReasonOfWrite(wrote.error()); !reason.empty()) out.skipped.add(m.name, reason);
      continue;
    }
    cacheUpsertFile(ctx, st, target, m.size, fm::MimeByExt(base::PathBase(target)));
    out.extracted++;
  }
  if (out.extracted == 0 && out.refused > 0) out.err = base::Error(kErrNothingPreserved);
  return out;
}

}  // namespace tavmo::handlers::scopedops
