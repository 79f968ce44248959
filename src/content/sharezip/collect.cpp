#include "content/sharezip/collect.h"

#include <fmt/format.h>

#include "backends/storage/storage.h"
#include "kit/syspath/syspath.h"

namespace tavmo::sharezip {

namespace {

struct collectWalk {
  const base::Context& ctx;
  storage::Driver& d;
  std::vector<File> out;
  int64_t seen = 0;

  base::Status walk(const std::string& folder, const std::string& prefix, int depth) {
    if (depth > kMaxDepth)
      return base::Fail(base::Wrap(base::Error(ErrTreeTooLarge), fmt::format("deeper than {} folders", kMaxDepth)));
    if (ctx.Done()) return ctx.Err();
    auto list = d.List(ctx, folder);
    if (!list) return base::Fail(list.error());
    for (const storage::Object& o : *list) {
      if (++seen > kMaxEntries)
        return base::Fail(base::Wrap(base::Error(ErrTreeTooLarge), fmt::format("more than {} entries", kMaxEntries)));
      if (syspath::IsName(o.Name)) continue;
      std::string rel = prefix + o.Name;
      std::string path = o.Path.empty() ? (folder.empty() ? o.Name : folder + "/" + o.Name) : o.Path;
      if (o.Kind == storage::KindDir) {
        TRY(walk(path, rel + "/", depth + 1));
      } else if (o.Kind == storage::KindFile) {
        out.push_back(File{path, rel, o.Size, o.Mtime});
      }
    }
    return base::Ok();
  }
};

}  // namespace

base::Result<std::vector<File>> CollectFiles(const base::Context& ctx, storage::Driver& d, std::string_view folder) {
  collectWalk w{ctx, d, {}};
  TRY(w.walk(std::string(folder), "", 0));
  return std::move(w.out);
}

}  // namespace tavmo::sharezip
