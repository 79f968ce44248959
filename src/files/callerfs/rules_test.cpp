// The layer's permission and scope rules as one table over roles and the
// calls each door makes of it: a caller without files.modify (an overwrite
// through a spooled upload, as SFTP, FTP and NFS make it, or a whole
// object, as WebDAV and S3 put it, and a rename onto a file, as SFTP's
// posix-rename, FTP's RNTO, NFS's RENAME and WebDAV's MOVE ask), without
// files.purge (a removal where the storage keeps no trash), without
// files.download in one folder (a move out of it would lift the rule), and
// a caller held to a folder (an API token's root, an S3 key's prefix, an
// NFS export) reaching through a link that leads out of it. Each cell is
// allowed or refused, and a refused call changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "files/callerfs/layer_testkit.h"

namespace tavmo::callerfs {
namespace {

namespace fs = std::filesystem;
using test::LayerTest;

struct rulesRole {
  const char* name;
  std::string email;
  std::function<void(principal::Principal&)> shape;
};

struct rulesCall {
  const char* door;
  std::function<base::Status(Files& f)> run;
  // The roles refused (by name); every other role is allowed.
  std::vector<std::string> refused;
};

class RulesTable : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    noTrash = AddStorage("notrash", [](std::shared_ptr<storage::local::Driver> l) -> storage::DriverPtr {
      return std::make_shared<test::NoTrashDriver>(l);
    });
    AddUser("plain@t.test", "user");
    AddUser("nomodify@t.test", "user", R"({"files.modify":"deny"})");
    AddUser("nopurge@t.test", "user", R"({"files.purge":"deny"})");
    AddUser("private@t.test", "user");
    // A role that withholds downloads in the folder "private" only.
    Exec("INSERT INTO permission_rules (name, enabled, permissions_json, effects_json, conditions_json) VALUES "
         "('no private downloads', 1, ?, '{\"files.download\":\"deny\"}', ?)",
         std::string(R"(["files.download","files.create","files.modify","files.rename","files.move","files.delete",)"
                     R"("files.purge"])"),
         std::string(R"({"storage_ids":[)") + std::to_string(st.ID) + R"(],"paths":["private"]})");
    Exec("INSERT INTO user_custom_roles (user_id, role_id) SELECT ?, id FROM permission_rules WHERE name = "
         "'no private downloads'",
         users.at("private@t.test").ID);
  }

  // The same files and rows before every cell.
  void Reseed() {
    for (const auto& dir : {root, extraRoots.front()}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    Exec("DELETE FROM nodes");
    auto put = [&](const model::Storage& s, const fs::path& dir, const std::string& rel, const std::string& data) {
      fs::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel, std::ios::binary) << data;
      ASSERT_TRUE(rows->Write(ctx, s, rel, static_cast<int64_t>(data.size()), "text/plain"));
    };
    put(st, root, "doc.txt", "doc");
    put(st, root, "other.txt", "other");
    put(st, root, "private/p.txt", "private");
    put(st, root, "team/t.txt", "team");
    put(st, root, "elsewhere/secret.txt", "secret");
    fs::create_directory_symlink("../elsewhere", root / "team/lnk");
    put(noTrash, extraRoots.front(), "gone.txt", "gone");
  }

  // What both storages hold, the second's paths under "notrash/".
  std::map<std::string, std::string> Everything() {
    auto out = OnStorage();
    for (auto it = fs::recursive_directory_iterator(extraRoots.front()); it != fs::recursive_directory_iterator();
         ++it) {
      out["notrash/" + fs::relative(it->path(), extraRoots.front()).string()] =
          it->is_directory() ? "dir" : std::to_string(fs::file_size(it->path()));
    }
    return out;
  }

  model::Storage noTrash;
};

base::Status rulesPut(Files& f, const std::string& path, const std::string& data) {
  base::StringReader body(data);
  TRY(f.Put(path, body, static_cast<int64_t>(data.size()), {}));
  return base::Ok();
}

TEST_F(RulesTable, EachRoleIsAllowedOrRefusedAtEveryDoorAlike) {
  auto held = [](principal::Principal& p) { p.Confine = confine::Root{"files", "team", false}; };
  const std::vector<rulesRole> roles = {
      {"administrator", "admin@t.test", nullptr},
      {"user", "plain@t.test", nullptr},
      {"without modify", "nomodify@t.test", nullptr},
      {"without purge", "nopurge@t.test", nullptr},
      {"without private downloads", "private@t.test", nullptr},
      {"held to team", "plain@t.test", held},
  };
  const std::vector<rulesCall> calls = {
      {"overwrite through a spooled upload (SFTP, FTP, NFS)",
       [](Files& f) -> base::Status {
         WriteMode m;
         m.Keep = WriteMode::kKeepAll;
         auto up = TRY(f.OpenWrite("files/doc.txt", m));
         TRY(up->Append("!"));
         return up->Commit();
       },
       {"without modify", "held to team"}},
      {"overwrite with a whole object (WebDAV, S3)", [](Files& f) { return rulesPut(f, "files/doc.txt", "new"); },
       {"without modify", "held to team"}},
      {"a new file beside (every door)", [](Files& f) { return rulesPut(f, "files/team/new.txt", "new"); }, {}},
      {"rename onto a file (SFTP posix-rename, FTP RNTO, NFS, WebDAV MOVE)",
       [](Files& f) { return f.Rename("files/other.txt", "files/doc.txt", true); },
       {"without modify", "held to team"}},
      {"delete where no trash is kept", [](Files& f) { return f.Remove("notrash/gone.txt", Files::Kind::kFile); },
       {"without purge", "held to team"}},
      {"move out of a folder without downloads",
       [](Files& f) { return f.Rename("files/private/p.txt", "files/p.txt", false); },
       {"without private downloads", "held to team"}},
      {"read through a link out of the held folder",
       [](Files& f) -> base::Status {
         TRY(f.OpenRead("files/team/lnk/secret.txt"));
         return base::Ok();
       },
       {"held to team"}},
      {"list through a link out of the held folder",
       [](Files& f) -> base::Status {
         TRY(f.List("files/team/lnk"));
         return base::Ok();
       },
       {"held to team"}},
      {"rename through a link out of the held folder",
       [](Files& f) { return f.Rename("files/team/lnk/secret.txt", "files/team/stolen.txt", false); },
       {"held to team"}},
  };
  for (const auto& c : calls) {
    for (const auto& role : roles) {
      SCOPED_TRACE(std::string(c.door) + " as " + role.name);
      Reseed();
      if (HasFatalFailure()) return;
      const auto before = Everything();
      Files& f = As(role.email, role.shape);
      base::Status got = c.run(f);
      files.reset();
      bool refuse = std::find(c.refused.begin(), c.refused.end(), role.name) != c.refused.end();
      if (refuse) {
        ASSERT_FALSE(got) << "allowed";
        EXPECT_TRUE(FaultOf(got.error()) == Fault::kDenied || FaultOf(got.error()) == Fault::kNotFound)
            << got.error().message();
        EXPECT_EQ(Everything(), before) << "a refused call changed the storage";
      } else {
        EXPECT_TRUE(got) << got.error().message();
      }
      EXPECT_EQ(OnStorage(), InCatalogue());
    }
  }
}

}  // namespace
}  // namespace tavmo::callerfs
