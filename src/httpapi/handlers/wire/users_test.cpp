// The account answers written as text are, byte for byte, what the JSON
// tree the user handlers built before wrote for the same records: the
// model's account record (invalid UTF-8 and markup included), the
// invitation after it, and the small answers.
#include "httpapi/handlers/wire/users.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/recorder.h"

namespace tavmo::handlers::wire {
namespace {

using ojson = nlohmann::ordered_json;

template <class F>
std::string usersAnswerOf(F write) {
  http::ResponseRecorder w;
  write(w);
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
  return std::to_string(w.code) + " " + w.body;
}

ojson usersTree(const model::User& u) {
  ojson j;
  model::to_json(j, u);
  return j;
}

std::vector<model::User> usersSample() {
  model::User plain;
  plain.ID = 2;
  plain.Email = "bob@answers.test";
  plain.Username = "bob";
  plain.Role = "user";
  model::User marked = plain;
  marked.ID = 3;
  marked.DisplayName = "Çağla <b>&</b> \"quoted\"\n日本";
  marked.ProviderID = 4;
  marked.CreatedAt = base::FromUnixNanos(1767139200123456789);
  model::User broken = plain;
  broken.ID = 5;
  broken.DisplayName = "bad \xC3\x28 and \xFF";
  return {plain, marked, broken};
}

TEST(WireUsers, AccountAnswersAreWhatTheTreeWrote) {
  const auto accounts = usersSample();
  std::vector<const model::User*> list;
  ojson tree = ojson::array();
  for (const auto& u : accounts) {
    SCOPED_TRACE(u.ID);
    list.push_back(&u);
    tree.push_back(usersTree(u));
    EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteAccount(w, u); }),
              usersAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, usersTree(u)); }));
    EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteAccountCreated(w, u, std::nullopt); }),
              usersAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, usersTree(u)); }));
    for (bool emailed : {true, false}) {
      ojson out = usersTree(u);
      ojson inv{{"emailed", emailed}};
      if (!emailed) inv["temp_password"] = "p<a>ss\x01";
      out["invite"] = inv;
      EXPECT_EQ(usersAnswerOf([&](auto& w) {
                  WriteAccountCreated(w, u, AccountInvite{emailed, emailed ? "" : "p<a>ss\x01"});
                }),
                usersAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, out); }));
    }
  }
  EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteAccountList(w, list); }),
            usersAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, tree); }));
  EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteAccountList(w, {}); }),
            usersAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson::array()); }));
}

TEST(WireUsers, SmallAnswersAreWhatTheTreeWrote) {
  EXPECT_EQ(usersAnswerOf([](auto& w) { WriteOK(w); }),
            usersAnswerOf([](auto& w) { kit::WriteJSON(w, 200, ojson{{"ok", true}}); }));
  EXPECT_EQ(usersAnswerOf([](auto& w) { WriteNegativeQuota(w); }), usersAnswerOf([](auto& w) {
              kit::WriteJSON(w, 400, ojson{{"error", "quota_bytes must be >= 0"}, {"field", "quota_bytes"}});
            }));
  for (std::string password : {"Abc-123_xyz", "<&>\"\\", "bad \xFF"}) {
    EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteNewPassword(w, password); }), usersAnswerOf([&](auto& w) {
                kit::WriteJSON(w, 200, ojson{{"ok", true},
                                             {"new_password", password},
                                             {"warning", "this password is shown ONCE - copy it now"}});
              }));
    EXPECT_EQ(usersAnswerOf([&](auto& w) { WriteNameSuggestion(w, password, "Name " + password); }),
              usersAnswerOf([&](auto& w) {
                kit::WriteJSON(w, 200, ojson{{"username", password}, {"name", "Name " + password}});
              }));
  }
}

}  // namespace
}  // namespace tavmo::handlers::wire
