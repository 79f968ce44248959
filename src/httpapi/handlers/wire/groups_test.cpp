// The group answers written as text are, byte for byte, what the JSON tree
// the handlers built before wrote for the same records (the model's group
// record, then the handlers' members in their order), markup, control
// characters, other scripts and bytes that are not UTF-8 included.
#include "httpapi/handlers/wire/groups.h"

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

ojson groupsTreeGroup(const model::Group& g) {
  ojson j;
  model::to_json(j, g);
  if (!j.contains("links") || j["links"].is_null()) j["links"] = ojson::array();
  return j;
}

template <class F>
std::string groupsAnswerOf(F write) {
  http::ResponseRecorder w;
  write(w);
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/json");
  return std::to_string(w.code) + " " + w.body;
}

std::vector<model::Group> groupsSample() {
  const base::Time at = base::FromUnixNanos(1767139200123456789);
  model::Group plain;
  plain.ID = 1;
  plain.Name = "Editors";
  model::Group full;
  full.ID = 42;
  full.Name = "R&D <lab> \"quoted\" \\ back";
  full.Description = "line\nbreak\ttab \x01 çizim 日本 \xF0\x9F\x93\x81";
  full.ProviderID = 7;
  full.RoleID = 3;
  full.GivesAdmin = true;
  full.Priority = -5;
  full.Links = std::vector<model::GroupLink>{{"ldap", "cn=a,dc=b"}, {"oidc", "</script>"}};
  full.DirectoryID = "dir-1";
  full.DirectoryName = "Directory";
  full.DirectoryState = "removed";
  full.CreatedBy = 9;
  full.CreatedAt = at;
  full.UpdatedAt = at;
  model::Group broken;
  broken.ID = 3;
  broken.Name = "bad \xC3\x28 bytes \xFF end \xE2\x82";
  broken.Description = "\xED\xA0\x80 surrogate";
  broken.Links = std::vector<model::GroupLink>{};
  broken.RoleID = 0;
  return {plain, full, broken};
}

TEST(WireGroups, AnswersAreWhatTheTreeWrote) {
  const auto groups = groupsSample();
  const base::Time added = base::FromUnixNanos(1767139201500000000);
  for (const model::Group& g : groups) {
    SCOPED_TRACE(g.ID);
    GroupAnswer a{g,
                  {{5, "b@x.test", "Bob <b>", "user", "direct", "local", added},
                   {6, "c\xFF@x.test", "", "admin", "ldap", "ldap", base::Time{}}},
                  {{11, 2, "Files & more", "Docs/<x>", true, "editor"}, {12, 2, "", "", false, "viewer"}}};
    ojson members = ojson::array();
    for (const auto& m : a.Members)
      members.push_back(ojson{{"user_id", m.UserID},
                              {"email", m.Email},
                              {"name", m.Name},
                              {"role", m.Role},
                              {"source", m.Source},
                              {"auth_source", m.AuthSource},
                              {"added_at", base::FormatRFC3339(m.AddedAt)}});
    ojson grants = ojson::array();
    for (const auto& gr : a.Grants)
      grants.push_back(ojson{{"id", gr.ID},
                             {"storage_id", gr.StorageID},
                             {"storage_name", gr.StorageName},
                             {"path_prefix", gr.PathPrefix},
                             {"path", gr.StorageName + "://" + gr.PathPrefix},
                             {"is_dir", gr.IsDir},
                             {"level", gr.Level}});
    EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteGroupAnswer(w, 201, a); }),
              groupsAnswerOf([&](auto& w) {
                kit::WriteJSON(w, 201, ojson{{"group", groupsTreeGroup(g)}, {"members", members}, {"grants", grants}});
              }));
    GroupAnswer empty{g, {}, {}};
    EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteGroupAnswer(w, 200, empty); }),
              groupsAnswerOf([&](auto& w) {
                kit::WriteJSON(w, 200, ojson{{"group", groupsTreeGroup(g)}, {"members", ojson::array()}, {"grants", ojson::array()}});
              }));
  }

  std::vector<ListedGroup> listed;
  ojson tree = ojson::array();
  for (const model::Group& g : groups) {
    listed.push_back({g, g.ID * 2, g.ID * 3});
    ojson j = groupsTreeGroup(g);
    j["member_count"] = g.ID * 2;
    j["grant_count"] = g.ID * 3;
    tree.push_back(j);
  }
  EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteGroupList(w, listed); }),
            groupsAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson{{"groups", tree}}); }));
  EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteGroupList(w, {}); }),
            groupsAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson{{"groups", ojson::array()}}); }));
}

TEST(WireGroups, MembershipsAndAccountGroupsAreWhatTheTreeWrote) {
  std::vector<AccountMemberships> accounts = {
      {10, {{1, "Editors", "direct", true}, {2, "Zeta <z>", "ldap", false}}},
      {2, {}},
      {300, {{3, "bad \xC3\x28", "oidc", false}}},
  };
  ojson byAccount = ojson::object();
  for (const auto& a : accounts) {
    ojson list = ojson::array();
    for (const auto& m : a.Groups) {
      ojson j{{"id", m.ID}, {"name", m.Name}, {"source", m.Source}};
      if (m.InUse) j["in_use"] = true;
      list.push_back(j);
    }
    byAccount[std::to_string(a.AccountID)] = list;
  }
  EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteMemberships(w, accounts); }),
            groupsAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson{{"memberships", byAccount}}); }));
  EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteMemberships(w, {}); }),
            groupsAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson{{"memberships", ojson::object()}}); }));

  std::vector<AccountGroup> groups = {{1, "Editors & co", 4, "direct"}, {2, "<none>", std::nullopt, "ldap\x7f"}};
  ojson tree = ojson::array();
  for (const auto& g : groups)
    tree.push_back(
        ojson{{"id", g.ID}, {"name", g.Name}, {"role_id", g.RoleID ? ojson(*g.RoleID) : nullptr}, {"source", g.Source}});
  EXPECT_EQ(groupsAnswerOf([&](auto& w) { WriteAccountGroups(w, groups); }),
            groupsAnswerOf([&](auto& w) { kit::WriteJSON(w, 200, ojson{{"groups", tree}}); }));
}

}  // namespace
}  // namespace tavmo::handlers::wire
