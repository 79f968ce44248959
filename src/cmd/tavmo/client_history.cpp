#include "cmd/tavmo/client_history.h"

#include <charconv>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/cliclient/client.h"

namespace tavmo::cmd {

namespace {

constexpr std::string_view kNameTheFile = "name the file (adapter://path) or pass --id";

// The file a version or tag command is about: --id above 0 wins, else the
// path is looked up.
base::Result<int64_t> nodeIDArg(const cliclient::Client& c, const base::Context& ctx, int64_t id,
                                const std::string& path) {
  if (id > 0) return id;
  if (!path.empty()) return c.NodeID(ctx, path);
  return base::Fail(std::string(kNameTheFile));
}


// ---- trash ----

struct trashLsFlags {
  int64_t storage_id = 0;
  int limit = 50;
  int offset = 0;
};

base::Status runTrashLs(const clientOpts& opts, const trashLsFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  auto page = c.Trash(clientContext(), f.storage_id, f.limit, f.offset);
  if (!page) return base::Fail(authHint(page.error()));
  if (opts.json) {
    printRaw(out, page->Raw);
    return base::Ok();
  }
  renderTrash(out, *page);
  return base::Ok();
}

base::Status runTrashRestore(const clientOpts& opts, const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  std::vector<int64_t> ids = TRY(parseIDs(args));
  cliclient::Client c = TRY(opts.api(true, err));
  for (int64_t id : ids) {
    auto back = c.RestoreTrash(clientContext(), id);
    if (!back) return base::Fail(authHint(base::Wrapf(back.error(), "restore {}", id)));
    if (opts.json) {
      printTrimmed(out, *back);
    } else {
      out << "Restored " << id << "\n";
    }
    out << std::flush;
  }
  return base::Ok();
}

// ---- versions ----

struct versionsFlags {
  int64_t id = 0;
  std::vector<std::string> args;
};

base::Status runVersionsLs(const clientOpts& opts, const versionsFlags& f, std::ostream& out, std::ostream& err) {
  const std::string path = f.args.empty() ? "" : f.args.front();
  if (f.id <= 0 && path.empty()) return base::Fail(std::string(kNameTheFile));
  cliclient::Client c = TRY(opts.api(true, err));
  base::Context ctx = clientContext();
  auto node = nodeIDArg(c, ctx, f.id, path);
  if (!node) return base::Fail(authHint(node.error()));
  auto list = c.Versions(ctx, *node);
  if (!list) return base::Fail(authHint(list.error()));
  if (opts.json) {
    printRaw(out, list->Raw);
    return base::Ok();
  }
  if (list->Versions.empty()) {
    out << "No versions recorded.\n";
    return base::Ok();
  }
  alignedTable t({"VERSION", "ID", "SIZE", "RECORDED"});
  for (const auto& v : list->Versions) {
    t.Add({std::to_string(v.VersionN), std::to_string(v.ID), humanSize(v.Size), fmtTime(v.CreatedAt)});
  }
  t.Write(out);
  return base::Ok();
}

base::Status runVersionsRestore(const clientOpts& opts, const versionsFlags& f, std::ostream& out,
                                std::ostream& err) {
  const int64_t version = TRY(parseVersionID(f.args.back()));
  const std::string path = f.args.size() == 2 ? f.args.front() : "";
  if (f.id <= 0 && path.empty()) return base::Fail(std::string(kNameTheFile));
  cliclient::Client c = TRY(opts.api(true, err));
  base::Context ctx = clientContext();
  auto node = nodeIDArg(c, ctx, f.id, path);
  if (!node) return base::Fail(authHint(node.error()));
  auto done = c.RestoreVersion(ctx, *node, version);
  if (!done) return base::Fail(authHint(done.error()));
  if (opts.json) {
    printTrimmed(out, *done);
  } else {
    out << fmt::format("Restored version {} of {}; the content it replaced is kept as a version\n", version,
                       path.empty() ? "file " + std::to_string(*node) : path);
  }
  return base::Ok();
}

// ---- tags ----

struct tagFlags {
  int64_t id = 0;
  bool team = false, personal = false;
  int limit = 500;
  std::vector<std::string> args;
};

base::Status runTagLs(const clientOpts& opts, const tagFlags& f, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  base::Context ctx = clientContext();
  const std::string path = f.args.empty() ? "" : f.args.front();
  std::vector<cliclient::TagItem> tags;
  std::string raw;
  if (!path.empty() || f.id != 0) {
    auto node = nodeIDArg(c, ctx, f.id, path);
    if (!node) return base::Fail(authHint(node.error()));
    auto got = c.TagsOf(ctx, *node);
    if (!got) return base::Fail(authHint(got.error()));
    tags = std::move(got->Items);
    raw = std::move(got->Raw);
  } else {
    auto got = c.AllTags(ctx);
    if (!got) return base::Fail(authHint(got.error()));
    tags = std::move(got->first);
    raw = std::move(got->second);
  }
  if (opts.json) {
    printRaw(out, raw);
  } else {
    renderTags(out, tags);
  }
  return base::Ok();
}

// The shared body of tag add and tag rm: args are the path, then the names.
base::Status editTags(const clientOpts& opts, const std::vector<std::string>& args, bool adding,
                      const std::string& kind, std::ostream& out, std::ostream& err) {
  cliclient::Client c = TRY(opts.api(true, err));
  base::Context ctx = clientContext();
  std::vector<std::string> names(args.begin() + 1, args.end());
  auto node = c.NodeID(ctx, args.front());
  if (!node) return base::Fail(authHint(node.error()));
  auto got = adding ? c.EditTags(ctx, *node, names, {}, kind) : c.EditTags(ctx, *node, {}, names, kind);
  if (!got) return base::Fail(authHint(got.error()));
  if (opts.json) {
    printRaw(out, got->Raw);
  } else {
    renderTags(out, got->Items);
  }
  return base::Ok();
}

base::Status runTagFiles(const clientOpts& opts, const tagFlags& f, std::ostream& out, std::ostream& err) {
  const std::string kind = TRY(tagKind(f.team, f.personal));
  cliclient::Client c = TRY(opts.api(true, err));
  auto got = c.TaggedFiles(clientContext(), f.args.front(), kind, f.limit);
  if (!got) return base::Fail(authHint(got.error()));
  if (opts.json) {
    printRaw(out, got->second);
    return base::Ok();
  }
  if (got->first.empty()) {
    out << "No files carry this tag.\n";
    return base::Ok();
  }
  alignedTable t({"TYPE", "SIZE", "PATH"});
  for (const auto& file : got->first) {
    t.Add({file.Type, file.Type == "file" ? humanSize(file.Size) : "-", file.Location()});
  }
  t.Write(out);
  return base::Ok();
}

constexpr const char* kTrashRestoreHelp =
    "Restore trash entries to their original place. A place that is taken again is refused\n"
    "(409 EXISTS) and the entry stays in the trash: nothing is replaced.";

constexpr const char* kTagHelp =
    "A personal tag is yours alone, like a star; a team tag is seen by everyone in your\n"
    "organisation who can see the file, and changing one needs edit permission on it.";

}  // namespace

base::Result<int64_t> parseVersionID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v <= 0 || text.front() == '+') {
    return base::Fail(base::Errorf("bad version id {}: use the ID column of `versions ls`", base::Quote(text)));
  }
  return v;
}

base::Result<std::string> tagKind(bool team, bool personal) {
  if (team && personal) return base::Fail("--team and --personal are each other's opposite: give one");
  if (team) return std::string("team");
  if (personal) return std::string("personal");
  return std::string();
}

void renderTags(std::ostream& out, const std::vector<cliclient::TagItem>& tags) {
  if (tags.empty()) {
    out << "No tags.\n";
    return;
  }
  alignedTable t({"TAG", "KIND"});
  for (const auto& tag : tags) t.Add({tag.Name, tag.Kind});
  t.Write(out);
}

void renderTrash(std::ostream& out, const cliclient::TrashPage& page) {
  if (page.Entries.empty()) {
    out << "The trash is empty.\n";
    return;
  }
  alignedTable t({"ID", "DELETED", "SIZE", "BY", "LOCATION"});
  for (const auto& e : page.Entries) {
    std::string by = e.DeletedBySelf ? "you" : !e.DeletedByName.empty() ? e.DeletedByName : "-";
    std::string where = e.Location();
    if (!e.E2eRoot.empty()) where += "  (encrypted folder " + e.E2eRoot + ")";
    t.Add({std::to_string(e.ID), fmtTime(e.DeletedAt), humanSize(e.Size), by, where});
  }
  t.Write(out);
  const int64_t shown = page.Offset + static_cast<int64_t>(page.Entries.size());
  if (shown < page.Total) {
    out << fmt::format("{}-{} of {}; --offset {} for the next page\n", page.Offset + 1, shown, page.Total, shown);
  }
}

std::shared_ptr<CLI::App> newClientGroup(std::string_view name, std::string_view short_help,
                                         std::string_view long_help, CommandRun& run) {
  auto g = newClientLeaf(name, short_help, long_help);
  g->require_subcommand(0, 1);
  helpWhenAlone(g.get(), run);
  return g;
}

std::shared_ptr<CLI::App> clientTrashLsCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<trashLsFlags>();
  auto cmd = newClientLeaf("ls", "List the items in the trash you may see, newest first");
  cmd->add_option("--storage-id", f->storage_id, "only this storage's trash (0 = every storage)");
  cmd->add_option("--limit", f->limit, "entries per page (at most 500)");
  cmd->add_option("--offset", f->offset, "skip this many entries");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runTrashLs(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientTrashCmd(const clientOpts& opts, CommandRun& run) {
  auto g = newClientGroup("trash", "List the trash and restore what `rm` put there", "", run);
  g->add_subcommand(clientTrashLsCmd(opts, run));
  auto ids = std::make_shared<std::vector<std::string>>();
  CLI::App* restore = clientLeaf(*g, "restore <id>...",
                                 "Put trash entries back where they were deleted from (ids from `trash ls`)",
                                 kTrashRestoreHelp);
  words(*restore, "ids", *ids, 1, -1, "trash entry ids (the ID column of trash ls)");
  onRun(*restore, run,
        [&opts, ids](std::ostream& out, std::ostream& err) { return runTrashRestore(opts, *ids, out, err); });
  return g;
}

std::shared_ptr<CLI::App> clientVersionsLsCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<versionsFlags>();
  auto cmd = newClientLeaf("ls <adapter://file>", "List the recorded versions of a file, newest first");
  words(*cmd, "file", f->args, 0, 1, "adapter://path of the file");
  cmd->add_option("--id", f->id, "the file's id instead of its path");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runVersionsLs(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientVersionsRestoreCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<versionsFlags>();
  auto cmd = newClientLeaf("restore <adapter://file> <version-id>",
                           "Make a recorded version the file's content (the current content is kept as a version)");
  words(*cmd, "args", f->args, 1, 2, "adapter://path of the file, then the version id (ID of versions ls)");
  cmd->add_option("--id", f->id, "the file's id instead of its path (then give only the version id)");
  onRun(*cmd, run,
        [&opts, f](std::ostream& out, std::ostream& err) { return runVersionsRestore(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientVersionsCmd(const clientOpts& opts, CommandRun& run) {
  auto g = newClientGroup("versions", "List a file's versions and restore one", "", run);
  g->add_subcommand(clientVersionsLsCmd(opts, run));
  g->add_subcommand(clientVersionsRestoreCmd(opts, run));
  return g;
}

std::shared_ptr<CLI::App> clientTagLsCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<tagFlags>();
  auto cmd = newClientLeaf("ls [adapter://path]", "A file's tags (no argument: every tag you can see)");
  words(*cmd, "path", f->args, 0, 1, "adapter://path of the file or folder");
  cmd->add_option("--id", f->id, "the file's id instead of its path");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runTagLs(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientTagAddCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<tagFlags>();
  auto cmd = newClientLeaf("add <adapter://path> <tag>...", "Add tags to a file (personal; --team for team tags)");
  words(*cmd, "args", f->args, 2, -1, "adapter://path of the file, then the tag names");
  cmd->add_flag("--team", f->team, "add team tags (seen by everyone who can see the file; needs edit permission)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) {
    return editTags(opts, f->args, true, f->team ? "team" : "personal", out, err);
  });
  return cmd;
}

std::shared_ptr<CLI::App> clientTagRmCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<tagFlags>();
  auto cmd = newClientLeaf("rm <adapter://path> <tag>...",
                           "Remove tags from a file (both kinds unless --team or --personal)");
  words(*cmd, "args", f->args, 2, -1, "adapter://path of the file, then the tag names");
  cmd->add_flag("--team", f->team, "remove only team tags of that name");
  cmd->add_flag("--personal", f->personal, "remove only your personal tags of that name");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) -> base::Status {
    const std::string kind = TRY(tagKind(f->team, f->personal));
    return editTags(opts, f->args, false, kind, out, err);
  });
  return cmd;
}

std::shared_ptr<CLI::App> clientTagFilesCmd(const clientOpts& opts, CommandRun& run) {
  auto f = std::make_shared<tagFlags>();
  auto cmd = newClientLeaf("files <tag>", "The files carrying a tag, newest first");
  words(*cmd, "tag", f->args, 1, 1, "the tag's name");
  cmd->add_flag("--team", f->team, "only the team tag of that name");
  cmd->add_flag("--personal", f->personal, "only your personal tag of that name");
  cmd->add_option("--limit", f->limit, "maximum number of files (at most 1000)");
  onRun(*cmd, run, [&opts, f](std::ostream& out, std::ostream& err) { return runTagFiles(opts, *f, out, err); });
  return cmd;
}

std::shared_ptr<CLI::App> clientTagCmd(const clientOpts& opts, CommandRun& run) {
  auto g = newClientGroup("tag", "Read and change tags (personal or team)", kTagHelp, run);
  g->add_subcommand(clientTagLsCmd(opts, run));
  g->add_subcommand(clientTagAddCmd(opts, run));
  g->add_subcommand(clientTagRmCmd(opts, run));
  g->add_subcommand(clientTagFilesCmd(opts, run));
  return g;
}

}  // namespace tavmo::cmd
