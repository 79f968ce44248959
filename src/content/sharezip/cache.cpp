#include "content/sharezip/cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/zipstream/zipstream.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/hash.h"

namespace tavmo::sharezip {

namespace fs = std::filesystem;

int Gen::Percent() const {
  if (Total <= 0) return 99;
  int64_t p = done_.load() * 100 / Total;
  return static_cast<int>(std::clamp<int64_t>(p, 0, 99));
}

bool Gen::Finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

base::Status Gen::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!finished_) {
    if (ctx.Done()) return ctx.Err();
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

void Gen::finish(std::optional<base::Error> err) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    finished_ = true;
  }
  cv_.notify_all();
}

std::string Signature(const std::vector<File>& files) {
  std::vector<const File*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->Rel < b->Rel; });
  crypto::Hasher h = crypto::Hasher::Md5();
  for (const File* f : sorted) {
    std::string line = f->Rel;
    line.push_back('\0');
    line += std::to_string(f->Size);
    line.push_back('\0');
    line += std::to_string(base::UnixSeconds(f->Mtime));
    line.push_back('\n');
    (void)h.Write(line);
  }
  return base::HexEncode(h.Sum()).substr(0, 16);
}

Cache::Cache(fs::path dir) : dir_(std::move(dir)) {
  std::tie(root_, stop_) = base::WithCancel(base::Background());
}

Cache::~Cache() {
  stop_();
  tasks_.Wait();
}

base::Result<Cache::plan> Cache::Plan(const base::Context& ctx, storage::Driver& d, std::string_view folder,
                                      int64_t node_id, const Keep& keep) const {
  auto files = TRY(CollectFiles(ctx, d, folder));
  if (keep) std::erase_if(files, [&](const File& f) { return !keep(f.Path); });
  plan p;
  p.archive = dir_ / fmt::format("{}-{}.zip", node_id, Signature(files));
  p.files = std::move(files);
  return p;
}

std::optional<int64_t> Cache::Cached(const fs::path& archive) const {
  std::error_code ec;
  auto st = fs::status(archive, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(archive, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

std::shared_ptr<Gen> Cache::StartOrGet(const fs::path& archive, std::vector<File> files, int64_t node_id,
                                       std::shared_ptr<storage::Driver> d) {
  std::lock_guard lock(mu_);
  if (auto it = gens_.find(archive); it != gens_.end()) return it->second;
  auto gen = std::make_shared<Gen>(static_cast<int64_t>(files.size()));
  if (Cached(archive)) {
    gen->done_ = gen->Total;
    gen->finish(std::nullopt);
    return gen;
  }
  gens_[archive] = gen;
  tasks_.Go("sharezip build", [this, archive, files = std::move(files), node_id, d = std::move(d), gen]() mutable {
    run(archive, std::move(files), node_id, std::move(d), gen);
  });
  return gen;
}

void Cache::run(fs::path archive, std::vector<File> files, int64_t node_id, std::shared_ptr<storage::Driver> d,
                std::shared_ptr<Gen> gen) {
  auto done = [&](std::optional<base::Error> err) {
    gen->finish(std::move(err));
    std::lock_guard lock(mu_);
    if (auto it = gens_.find(archive); it != gens_.end() && it->second == gen) gens_.erase(it);
  };
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return done(base::Errorf("sharezip: make {}: {}", dir_.string(), ec.message()));
  auto temp = tempfile::Create(dir_, ".tmp-", ".zip", 0644);
  if (!temp) return done(temp.error());
  tempfile::Remover remove(temp->Path);

  std::vector<zipstream::Member> members;
  members.reserve(files.size());
  for (const auto& f : files) {
    zipstream::Member m;
    m.Name = f.Rel;
    m.Size = f.Size;
    m.Mtime = f.Mtime;
    m.Open = [d, path = f.Path](const base::Context& c) { return d->Read(c, path); };
    members.push_back(std::move(m));
  }
  zipstream::Options o;
  o.onMember = [&](const zipstream::Member&) { gen->done_++; };
  o.onSkip = [&](const zipstream::Skip& s) {
    gen->done_++;
    base::DefaultLogger().Warn("sharezip: member left out", {{"entry", s.Name}, {"err", s.Err}});
  };
  auto [skips, written] = zipstream::Write(root_, *temp->File, members, o);
  if (!written) return done(written.error());
  if (auto closed = temp->File->Close(); !closed) return done(closed.error());
  fs::rename(temp->Path, archive, ec);
  if (ec) return done(base::Errorf("sharezip: keep {}: {}", archive.string(), ec.message()));
  remove.Keep();
  pruneOld(node_id, archive);
  done(std::nullopt);
}

void Cache::pruneOld(int64_t node_id, const fs::path& keep) const {
  std::string prefix = fmt::format("{}-", node_id);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (e.path() == keep || !name.starts_with(prefix) || !name.ends_with(".zip")) continue;
    std::error_code rm;
    fs::remove(e.path(), rm);
  }
}

}  // namespace tavmo::sharezip
