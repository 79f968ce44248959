#include "content/e2ecrypt/convert.h"

#include <fmt/format.h>

#include <deque>
#include <set>

#include "content/e2ecrypt/content.h"
#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2ecrypt {
namespace {

std::string_view TrimSlash(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

void Failure(std::vector<ConvertFailure>& list, int& count, const std::string& path, std::string text) {
  list.push_back({path, base::Error(std::move(text))});
  count++;
}

}  // namespace

std::string ConvertRow::Expect() const {
  if (Size < 0 || Modified < 0) return "";
  return fmt::format("{}:{}", Size, Modified);
}

std::string NumberedName(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

base::Status RunConversion(const std::string& root, ConvertIO& io, ConvertResult& res) {
  struct Item {
    std::string folder;
    ConvertRow row;
  };
  std::vector<Item> items;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    std::string folder = std::move(queue.front());
    queue.pop_front();
    if (io.Stopped()) return base::Fail(kErrStopped);
    auto rows = io.List(folder);
    if (!rows) {
      Failure(res.Failures, res.Failed, folder, rows.error().message());
      continue;
    }
    bool atRoot = TrimSlash(folder) == TrimSlash(root);
    for (auto& row : *rows) {
      if (row.Dir) {
        queue.push_back(row.Path);
        continue;
      }
      if (atRoot && row.Name == e2eformat::kKeyFileName) continue;
      if (ClassifyStoredName(row.Name).Class == StoredClass::Sidecar) continue;
      items.push_back({folder, std::move(row)});
    }
  }
  res.Total = static_cast<int>(items.size());
  for (const auto& it : items) {
    if (io.Stopped()) return base::Fail(kErrStopped);
    auto head = io.Head(it.row.Path);
    if (!head) {
      Failure(res.Failures, res.Failed, it.row.Path, head.error().message());
      continue;
    }
    if (head->starts_with(e2eformat::kContentMagic)) {
      res.AlreadyEncrypted++;
      continue;
    }
    if (it.row.Size < 0) {
      Failure(res.Failures, res.Failed, it.row.Path, "the listing did not give its size");
      continue;
    }
    if (res.Progress) res.Progress(it.row.Path, it.row.Size);
    if (auto st = io.Convert(it.folder, it.row, it.row.Expect()); !st) {
      Failure(res.Failures, res.Failed, it.row.Path, st.error().message());
      continue;
    }
    res.Converted++;
    if (it.row.Size > kOneShotLimit) res.Large++;
  }
  return base::Ok();
}

base::Status RunNamePass(const NameKey& key, const std::string& root, NamePassIO& io, NamePassResult& res) {
  struct Folder {
    std::string path, id;
    std::vector<ConvertRow> rows;
  };
  std::vector<Folder> folders;
  std::deque<std::pair<std::string, std::string>> queue{{root, key.RootID}};
  while (!queue.empty()) {
    auto [path, id] = std::move(queue.front());
    queue.pop_front();
    if (io.Stopped()) return base::Fail(kErrStopped);
    auto rows = io.List(path);
    if (!rows) {
      Failure(res.Failures, res.Failed, path, rows.error().message());
      continue;
    }
    for (const auto& row : *rows) {
      if (!row.Dir) continue;
      auto child = key.EffectiveDirID(id, row.Name);
      if (!child) {
        Failure(res.Failures, res.Failed, row.Path, child.error().message());
        continue;
      }
      queue.emplace_back(row.Path, *child);
    }
    folders.push_back({std::move(path), std::move(id), std::move(*rows)});
  }
  std::vector<std::string> candidates;
  for (const auto& f : folders) candidates.push_back(f.id);

  // Children before their folder: a folder's entries are sealed under the
  // id its current stored name gives, which its new name then carries.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    std::set<std::string> taken;
    for (const auto& row : f->rows) taken.insert(row.Name);
    const std::string& folder = f->path;
    SidecarReader sidecars = [&io, &folder](std::string_view name) {
      return io.ReadSidecar(folder, std::string(name));
    };
    for (const auto& row : f->rows) {
      if (io.Stopped()) return base::Fail(kErrStopped);
      if (row.Name == e2eformat::kKeyFileName) continue;
      auto [name, state] = key.DecryptStoredName(row.Name, f->id, sidecars);
      if (state == NameState::Decrypted || state == NameState::Sidecar) continue;
      res.Needed++;
      auto found = key.RecoverMoved(row.Name, f->id, candidates, sidecars);
      if (found && !NameProblem(*found).empty()) found.reset();
      std::string plain;
      if (found) {
        plain = *found;
      } else if (state == NameState::Unreadable) {
        Failure(res.Failures, res.Failed, row.Path,
                "the name cannot be read here (moved in from another folder, or damaged)");
        continue;
      } else {
        plain = row.Name;
      }
      if (auto word = NameProblem(plain); !word.empty()) {
        Failure(res.Failures, res.Failed, row.Path, "a name a disk cannot hold (" + word + ")");
        continue;
      }
      std::optional<std::string> own;
      if (row.Dir) {
        auto id = key.EffectiveDirID(f->id, row.Name);
        if (!id) {
          Failure(res.Failures, res.Failed, row.Path, id.error().message());
          continue;
        }
        own = *id;
      }
      auto seal = [&](const std::string& n) {
        return key.EncryptName(n, f->id, own ? std::optional<std::string_view>(*own) : std::nullopt);
      };
      auto enc = seal(plain);
      for (int n = 2; enc && taken.count(enc->Stored) && n <= 99; n++) enc = seal(NumberedName(plain, n));
      if (!enc) {
        Failure(res.Failures, res.Failed, row.Path, enc.error().message());
        continue;
      }
      if (taken.count(enc->Stored)) {
        Failure(res.Failures, res.Failed, row.Path, "no free name");
        continue;
      }
      if (!enc->SidecarName.empty()) {
        if (auto st = io.WriteSidecar(folder, enc->SidecarName, enc->SidecarContent); !st) {
          Failure(res.Failures, res.Failed, row.Path, st.error().message());
          continue;
        }
      }
      if (auto st = io.Rename(folder, row, enc->Stored); !st) {
        Failure(res.Failures, res.Failed, row.Path, st.error().message());
        continue;
      }
      taken.erase(row.Name);
      taken.insert(enc->Stored);
      res.Encrypted++;
      if (found) res.Moved++;
    }
  }
  return base::Ok();
}

}  // namespace tavmo::e2ecrypt
