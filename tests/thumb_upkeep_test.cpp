// The thumbnail cache's upkeep in the real executable: SVG drawings within
// their limits (a raised limit draws the skipped file again at its next
// listing), the sweep of orphaned cache files and the re-fit of oversized
// ones at start, the one-shot backfill at start, the backfill command, and
// the administration's repairs run to their end or cancelled midway.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "lib/picture/picture.h"
#include "support/fm_server.h"

namespace {

using namespace tavmo;
using testproc::FmServer;

std::string upkeepForm(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b = "--upB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n";
  for (const auto& [name, data] : files) {
    b += "--upB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
  }
  return b + "--upB--\r\n";
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The log line holding every one of the words; "" when none does.
std::string lineWith(const std::string& log, const std::vector<std::string>& words) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& w : words) all = all && line.find(w) != std::string::npos;
    if (all) return line;
  }
  return "";
}

std::string svgOf(int w, int h, size_t pad = 0) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
         std::to_string(h) + "\"><rect width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) +
         "\" fill=\"#2a6\"/><!--" + std::string(pad, 'x') + "--></svg>";
}

class ThumbUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<FmServer>("thumb_upkeep");
  }
  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"PATH=/usr/bin:/bin"};
    all.insert(all.end(), env.begin(), env.end());
    srv_->Start({}, all);
    cookie_ = srv_->SignIn("admin");
  }
  testproc::Answer upload(const std::vector<std::pair<std::string, std::string>>& files) {
    return testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                          cookie_ + "Content-Type: multipart/form-data; boundary=upB\r\n", upkeepForm(files));
  }
  // "state|error" of the live node at path, once it has left "pending"
  // (and, when want is given, once it starts with want).
  std::string row(const std::string& path, const std::string& want = "", int tries = 300) {
    std::string out;
    for (int i = 0; i < tries; i++) {
      out = srv_->SQL(
          "SELECT t.state || '|' || coalesce(t.error, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id "
          "WHERE n.path = ? AND n.deleted_at IS NULL",
          {path});
      if (!out.empty() && !out.starts_with("pending") && out.starts_with(want)) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  std::string id(const std::string& path) {
    return srv_->SQL("SELECT id FROM nodes WHERE path = ? AND deleted_at IS NULL", {path});
  }
  picture::Image picture(const std::string& name) {
    auto list = srv_->List(cookie_, "Files://");
    std::string url = list.count(name) ? list[name].value("thumb_url", "") : "";
    EXPECT_FALSE(url.empty()) << name;
    auto a = srv_->Get(url);
    EXPECT_EQ(a.status, 200) << url;
    auto img = picture::Decode(a.body);
    EXPECT_TRUE(img) << name;
    return img ? *img : picture::Image{};
  }

  std::unique_ptr<FmServer> srv_;
  std::string cookie_;
};

TEST_F(ThumbUpkeepTest, SVGDrawingsAndTheirLimits) {
  start();
  ASSERT_EQ(upload({{"tall.svg", svgOf(10, 20)},
                    {"big.svg", svgOf(40, 40, 6 << 20)},
                    {"broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect"}})
                .status,
            200)
      << srv_->log();
  EXPECT_EQ(row("/tall.svg"), "ready|");
  auto img = picture("tall.svg");
  EXPECT_EQ(img.width, 160);
  EXPECT_EQ(img.height, 320);
  EXPECT_EQ(row("/big.svg"), "skipped|svg_too_large:5242880");
  // The built-in renderer refuses it, then rsvg-convert does: the row
  // carries both answers.
  std::string broken = row("/broken.svg");
  EXPECT_TRUE(broken.starts_with("failed|thumb: svg: parse: ")) << broken;
  EXPECT_NE(broken.find("; rsvg-convert: exit status 1 ("), std::string::npos) << broken;
  EXPECT_NE(broken.find("parse error"), std::string::npos) << broken;

  // The limit raised: at the next listing past the settings' 5-second
  // cache the skipped drawing is drawn (its last attempt moved past the
  // one-minute floor), the failed one is not tried again.
  srv_->SQL("UPDATE thumbnails SET attempted_at = datetime('now', '-2 minutes') WHERE node_id IN (" + id("/big.svg") +
            ", " + id("/broken.svg") + ")");
  srv_->SQL("insert or replace into settings(setting_key,value) values('thumbs.svg_max_mb','8')");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  srv_->List(cookie_, "Files://");
  EXPECT_EQ(row("/big.svg", "ready"), "ready|");
  EXPECT_EQ(picture("big.svg").width, 320);
  EXPECT_TRUE(row("/broken.svg").starts_with("failed|")) << row("/broken.svg");
}

TEST_F(ThumbUpkeepTest, TheCacheIsSweptAndRefittedAtStart) {
  start();
  ASSERT_EQ(upload({{"notes.md", "# Notes\n"}}).status, 200) << srv_->log();
  ASSERT_EQ(row("/notes.md"), "ready|");
  std::string live = id("/notes.md");
  std::filesystem::path cache = srv_->data() / "thumbs";
  auto aged = [](const std::filesystem::path& p, std::chrono::minutes ago) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - ago);
  };
  // An orphan, a file that is not the server's, and the live node's
  // picture replaced by one 2000 pixels wide.
  std::ofstream(cache / "999999.jpg") << "an orphan";
  std::ofstream(cache / "notes.txt") << "not ours";
  picture::Image wide{2000, 1000, std::vector<uint8_t>(2000u * 1000u * 4, 90)};
  std::ofstream(cache / (live + ".jpg"), std::ios::binary) << *picture::EncodeJPEG(wide, 80);
  aged(cache / "999999.jpg", std::chrono::minutes(60));
  aged(cache / "notes.txt", std::chrono::minutes(60));
  aged(cache / (live + ".jpg"), std::chrono::minutes(11));
  srv_->Restart();
  std::string sweep, refit;
  for (int i = 0; i < 100 && (sweep.empty() || refit.empty()); i++) {
    sweep = lineWith(srv_->log(), {"thumb cache sweep"});
    refit = lineWith(srv_->log(), {"thumb cache re-fit"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(sweep.find("removed=1"), std::string::npos) << srv_->log();
  EXPECT_NE(refit.find("refitted=1"), std::string::npos) << srv_->log();
  EXPECT_EQ(picture::Size(slurp(cache / (live + ".jpg"))), (std::pair{320, 160}));
  EXPECT_EQ(picture("notes.md").width, 320);
  EXPECT_FALSE(std::filesystem::exists(cache / "999999.jpg"));
  EXPECT_EQ(slurp(cache / "notes.txt"), "not ours");
}

TEST_F(ThumbUpkeepTest, TheBootBackfillDrawsFilesPlacedBeforeStart) {
  for (int i = 0; i < 20; i++) srv_->Write("files/placed/n" + std::to_string(i) + ".md", "# note " + std::to_string(i));
  start({"TAVMO_THUMB_BACKFILL_ON_BOOT=once"});
  std::string done;
  for (int i = 0; i < 300 && done.empty(); i++) {
    done = lineWith(srv_->log(), {"thumb backfill (boot): done"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(lineWith(srv_->log(), {"thumb backfill (boot): starting one-shot backfill"}), "") << srv_->log();
  EXPECT_NE(done.find("processed=20"), std::string::npos) << srv_->log();
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM thumbnails t JOIN nodes n ON n.id = t.node_id WHERE n.path LIKE "
                      "'/placed/%' AND t.state = 'ready'"),
            "20");
}

// `tavmo thumb backfill` beside the running server, on its catalogue.
struct commandRun {
  int code = -1;
  std::string out, err;
};
commandRun backfillCommand(FmServer& srv, const std::string& args) {
  std::filesystem::path err = srv.root() / "backfill.err";
  std::string cmd = "env -i HOME=" + srv.root().string() + " TAVMO_DATA_DIR=" + srv.data().string() +
                    " PATH=/usr/bin:/bin TAVMO_CLAMAV_BIN=/nonexistent/clamscan TAVMO_LOG_LEVEL=warn " +
                    "TAVMO_DEFAULT_STORAGE_DRIVER=local " + TAVMO_BIN + " thumb backfill " + args + " 2>" +
                    err.string();
  commandRun r;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.err = slurp(err);
  return r;
}

TEST_F(ThumbUpkeepTest, TheBackfillCommandWalksWhatItIsGiven) {
  srv_->Start({FmServer::StorageRow("Two", srv_->root() / "two", false)}, {"PATH=/usr/bin:/bin"});
  cookie_ = srv_->SignIn("admin");
  ASSERT_EQ(upload({{"a.md", "# a"}, {"b.md", "# b"}, {"c.md", "# c"}}).status, 200) << srv_->log();
  for (const char* n : {"/a.md", "/b.md", "/c.md"}) ASSERT_EQ(row(n), "ready|") << n;

  struct {
    const char* why;
    std::string args;
    int code;
    std::string out;  // the last line of standard output; "": nothing printed
    std::string err;  // what standard error ends with
  } cases[] = {
      {"a path without a storage", "--path /x", 1, "{processed: 0, ok: 0, failed: 0, skipped: 0}\n",
       "tavmo: thumb backfill: a path needs exactly one storage\n"},
      {"a path that names nothing", "--storage Files --path /nothing/", 1,
       "{processed: 0, ok: 0, failed: 0, skipped: 0}\n", "tavmo: thumb backfill: no file or folder at that path\n"},
      {"an unknown storage", "--storage Nope", 1, "", "tavmo: --storage Nope: "},
      {"nothing is due", "--storage Files", 0, "{processed: 0, ok: 0, failed: 0, skipped: 0}\n", ""},
      {"words after the flags", "--storage Files now", 0, "{processed: 0, ok: 0, failed: 0, skipped: 0}\n", ""},
      {"a misspelt flag runs nothing", "--rebuld", 1, "", "--rebuld"},
      {"a rebuild up to a limit", "--storage Files --rebuild --limit 2 --progress-every 1", 0,
       "{processed: 2, ok: 2, failed: 0, skipped: 0}\n", ""},
  };
  for (const auto& c : cases) {
    commandRun r = backfillCommand(*srv_, c.args);
    EXPECT_EQ(r.code, c.code) << c.why << ": " << r.out << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.why;
    } else {
      EXPECT_TRUE(r.out.ends_with(c.out)) << c.why << ": " << r.out;
    }
    EXPECT_NE(lineWith(r.err, {c.err.substr(0, c.err.size() - (c.err.ends_with("\n") ? 1 : 0))}), "")
        << c.why << ": " << r.err;
  }
  commandRun limited = backfillCommand(*srv_, "--storage Files --rebuild --limit 2 --progress-every 1");
  EXPECT_NE(limited.out.find("thumb backfill: processed=1 ok="), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find("thumb backfill: processed=2 ok="), std::string::npos) << limited.out;

  // A storage whose sync is still running is refused; the others are
  // walked all the same.
  std::string two = srv_->SQL("SELECT id FROM storages WHERE name = 'Two'");
  srv_->SQL("INSERT INTO sync_runs (storage_id, started_at, status) VALUES (" + two +
            ", '2026-12-01 10:00:00', 'running')");
  commandRun refused = backfillCommand(*srv_, "--rebuild");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.ends_with("{processed: 3, ok: 3, failed: 0, skipped: 0}\n")) << refused.out;
  EXPECT_NE(lineWith(refused.err, {"tavmo: thumb backfill: storage catalogue not ready - \"Two\": a sync is still "
                                   "running (started 2026-12-01 10:00:00 UTC)"}),
            "")
      << refused.err;
}

}  // namespace

// A repair started from the administration runs the backfill to its end:
// the failed drawing is redone, the ready one left, and a storage whose
// sync is still running is reported refused with the run "partial".
TEST_F(ThumbUpkeepTest, ARepairFromTheAdministrationRunsToItsEnd) {
  srv_->Start({FmServer::StorageRow("Two", srv_->root() / "two", false)}, {"PATH=/usr/bin:/bin"});
  cookie_ = srv_->SignIn("admin");
  ASSERT_EQ(upload({{"a.md", "# a"}, {"b.md", "# b"}}).status, 200) << srv_->log();
  ASSERT_EQ(row("/a.md"), "ready|");
  ASSERT_EQ(row("/b.md"), "ready|");
  srv_->SQL("UPDATE thumbnails SET state = 'failed', error = 'boom', attempted_at = datetime('now', '-2 minutes') "
            "WHERE node_id = " + id("/a.md"));
  std::string two = srv_->SQL("SELECT id FROM storages WHERE name = 'Two'");
  srv_->SQL("INSERT INTO sync_runs (storage_id, started_at, status) VALUES (" + two +
            ", '2026-12-01 10:00:00', 'running')");

  auto repair = [&](const std::string& body) {
    return testproc::Send(srv_->port(), "POST", "/api/admin/tools/thumbnails/repair",
                          cookie_ + "Content-Type: application/json\r\n", body);
  };
  auto finished = [&] {
    nlohmann::json j;
    for (int i = 0; i < 300; i++) {
      j = nlohmann::json::parse(srv_->Get("/api/admin/tools/thumbnails/repair", cookie_).body, nullptr, false);
      if (j.is_object() && j.value("running", true) == false) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return j;
  };
  testproc::Answer started = repair(R"({"mode":"fix"})");
  ASSERT_EQ(started.status, 200) << started.body;
  nlohmann::json done = finished();
  EXPECT_EQ(done["status"], "partial") << done;
  EXPECT_EQ(done["total"], 1) << done;
  EXPECT_EQ(done["processed"], 1) << done;
  EXPECT_EQ(done["ok"], 1) << done;
  ASSERT_EQ(done["refused"].size(), 1u) << done;
  EXPECT_EQ(done["refused"][0]["code"], "sync_running") << done;
  EXPECT_EQ(row("/a.md"), "ready|");

  // A rebuild of one storage draws every file in it again and leaves the
  // other (still refused) storage out of it.
  ASSERT_EQ(repair(R"({"mode":"rebuild","path":"Files://"})").status, 200);
  done = finished();
  EXPECT_EQ(done["status"], "ok") << done;
  EXPECT_EQ(done["processed"], 2) << done;
  EXPECT_EQ(done["ok"], 2) << done;
  EXPECT_FALSE(done.contains("refused")) << done;
}

// A repair cancelled while it draws stops there: the run ends cancelled
// with the counts it had reached, and the files it had not reached are
// left undrawn; a second start while it runs is refused with it. The
// drawings are held at a known point: every file is an SVG the built-in
// renderer refuses, so each one goes on to rsvg-convert, found on PATH
// behind a gate the test holds shut. The repair is cancelled while its
// workers wait at that gate.
TEST_F(ThumbUpkeepTest, ACancelledRepairStopsWhereItWas) {
  constexpr int kFiles = 20;
  const std::filesystem::path tools = srv_->root() / "tools", gate = srv_->root() / "gate",
                              reached = srv_->root() / "reached";
  std::filesystem::create_directories(tools);
  {
    // Each drawing writes its input's name down, waits while the gate is
    // there, then the real converter draws it.
    std::ofstream sh(tools / "rsvg-convert");
    sh << "#!/bin/sh\n"
          "for a; do in=$a; done\n"
          "echo \"$(sed -n 's/.*<!--\\(f[0-9]*\\)-->.*/\\1/p' \"$in\")\" >> '" << reached.string() << "'\n"
          "while [ -e '" << gate.string() << "' ]; do sleep 0.05; done\n"
          "exec /usr/bin/rsvg-convert \"$@\"\n";
  }
  std::filesystem::permissions(tools / "rsvg-convert", std::filesystem::perms::owner_all);
  auto name = [](int i) { return "f" + std::to_string(i); };
  for (int i = 0; i < kFiles; i++) {
    srv_->Write("files/held/" + name(i) + ".svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><!--" + name(i) + "--><rect");
  }
  std::ofstream(gate).put('\n');
  // The drawing's time limit at its most, so that only the cancel ends
  // the drawings held at the gate however slow the machine.
  srv_->Start({"INSERT INTO settings (setting_key, value) VALUES ('thumbs.svg_timeout_seconds', '120')"},
              {"PATH=" + tools.string() + ":/usr/bin:/bin"});
  cookie_ = srv_->SignIn("admin");
  auto limits = nlohmann::json::parse(srv_->Get("/api/admin/tools/thumbnails/settings", cookie_).body, nullptr, false);
  ASSERT_EQ(limits.value("svg_timeout_seconds", 0), 120) << limits;
  // The repair starts once the first sync has catalogued every file; none
  // of them has been drawn yet.
  std::string listed;
  for (int i = 0; i < 300 && listed != std::to_string(kFiles); i++) {
    listed = srv_->SQL("SELECT count(*) FROM nodes WHERE path LIKE '/held/%' AND type = 'file'");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(listed, std::to_string(kFiles)) << srv_->log();
  auto drawn = [&](const std::string& file) {
    return srv_->SQL("SELECT count(*) FROM thumbnails t JOIN nodes n ON n.id = t.node_id WHERE n.path = ?",
                     {"/held/" + file + ".svg"});
  };
  ASSERT_EQ(srv_->SQL("SELECT count(*) FROM thumbnails"), "0");

  testproc::Answer started = testproc::Send(srv_->port(), "POST", "/api/admin/tools/thumbnails/repair",
                                            cookie_ + "Content-Type: application/json\r\n", R"({"mode":"rebuild"})");
  // Its workers held at the gate, the start answers that the run goes on.
  ASSERT_EQ(started.status, 202) << started.body;
  std::string op = std::to_string(nlohmann::json::parse(started.body)["op_id"].get<int64_t>());
  auto status = [&] {
    return nlohmann::json::parse(srv_->Get("/api/admin/tools/thumbnails/repair", cookie_).body, nullptr, false);
  };
  auto held = [&] {
    std::vector<std::string> names;
    std::istringstream in(slurp(reached));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  };
  // Both workers at the gate: nothing more can be drawn until it opens.
  for (int i = 0; i < 1500 && held().size() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(held().size(), 2u) << srv_->log();
  nlohmann::json j = status();
  ASSERT_TRUE(j.value("running", false)) << j;
  EXPECT_EQ(j["total"], kFiles) << j;
  EXPECT_EQ(j["processed"], 0) << j;
  const std::vector<std::string> atCancel = held();
  // A second start while this one runs is refused with the running job,
  // and nothing newer is queued.
  testproc::Answer second = testproc::Send(srv_->port(), "POST", "/api/admin/tools/thumbnails/repair",
                                           cookie_ + "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(second.status, 409) << second.body;
  nlohmann::json busy = nlohmann::json::parse(second.body, nullptr, false);
  EXPECT_EQ(busy.value("code", ""), "BUSY") << second.body;
  EXPECT_EQ(busy["job"].value("op_id", int64_t{0}), std::stoll(op)) << second.body;
  EXPECT_EQ(busy["job"].value("mode", ""), "rebuild") << second.body;
  EXPECT_EQ(status().value("op_id", int64_t{0}), std::stoll(op));

  testproc::Answer cancel = testproc::Send(srv_->port(), "POST", "/api/files/ops/" + op + "/cancel", cookie_, "");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  std::filesystem::remove(gate);
  for (int i = 0; i < 300 && j.value("running", true); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    j = status();
  }
  EXPECT_EQ(j["status"], "cancelled") << j;
  // The drawings under way when it was cancelled are all it counts, and
  // no other file was reached.
  std::vector<std::string> reachedNames = held();
  EXPECT_EQ(reachedNames, atCancel);
  int64_t processed = j.value("processed", int64_t{-1});
  EXPECT_EQ(processed, 2) << j;
  EXPECT_EQ(processed, j.value("ok", 0) + j.value("failed", 0) + j.value("skipped", 0)) << j;
  for (int i = 0; i < kFiles; i++) {
    if (std::find(reachedNames.begin(), reachedNames.end(), name(i)) != reachedNames.end()) continue;
    EXPECT_EQ(drawn(name(i)), "0") << name(i) << " was drawn after the cancel";
  }
}
