// The account rules: the bare-address form, the refusals with their texts
// in both languages, the password rule in code points, values already
// held on a real catalogue, and the database's uniqueness failures.
#include "httpapi/handlers/accountrules/accountrules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "lib/http/recorder.h"

namespace tavmo::handlers::accountrules {
namespace {

TEST(ValidEmailAddress, OnlyTheBareFormParsingGivesBack) {
  struct Case {
    const char* address;
    bool valid;
  } cases[] = {
      {"a@b", true},
      {"bob@example.test", true},
      {"first.last+tag@sub.example.test", true},
      {"o'neil&co=1@x.test", true},
      {"\"a..b\"@x.test", true},           // not a dot-atom: the quotes stay
      {"\"a\\\"b\"@x.test", true},         // the one escaped character that needs it
      {"a@[192.0.2.1]", true},              // a domain literal
      {"j\xC3\xBCrgen@b\xC3\xBC" "cher.test", true},  // UTF-8 of RFC 6532
      {"", false},
      {"plain", false},
      {"@example.test", false},
      {"bob@", false},
      {"bob@@example.test", false},
      {"a@b@c", false},
      {"Tom <t@example.test>", false},
      {"<t@example.test>", false},
      {"bo b@example.test", false},
      {"bob@example.test\n", false},
      {"bob\t@example.test", false},
      {".bob@example.test", false},
      {"bob.@example.test", false},
      {"bo..b@example.test", false},
      {"bob@example..test", false},
      {"bob@example.test.", false},
      {"bob(comment)@example.test", false},  // parsing drops the comment
      {"\"bob\"@example.test", false},       // needless quotes
      {"\"b\\ob\"@example.test", false},     // a needless escape
      {"\"\"@example.test", false},
      {"a@b,c@d", false},                    // a list
      {"a@[192.0.2.1", false},
      {"a@[1\\.2]", false},
      {"\xFF@example.test", false},          // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEmailAddress(c.address), c.valid) << c.address;
}

TEST(AccountProblems, CodesFieldsAndTextsInBothLanguages) {
  struct Case {
    const char* name;
    std::optional<AccountProblem> problem;
    int status;
    const char* code;
    const char* field;
    const char* english;
    const char* turkish;  // nullptr: not compared
  } cases[] = {
      {"empty address", EmailFormatProblem(""), 400, "email_required", "email", "Enter an email address.", nullptr},
      {"display name", EmailFormatProblem("tom <t@example.test>"), 400, "email_invalid", "email",
       "\xE2\x80\x9Ctom <t@example.test>\xE2\x80\x9D is not an email address. Write it like name@example.com.", nullptr},
      {"two letters", UsernameRefusal({"short", "", 3}, "bo"), 400, "username_invalid", "username",
       "A username needs at least 3 characters.", "Kullanıcı adı en az 3 karakter olmalı."},
      {"one letter limit", UsernameRefusal({"short", "", 1}, "b"), 400, "username_invalid", "username",
       "A username needs at least 1 character.", nullptr},
      {"too long", UsernameRefusal({"long", "", 32}, "x"), 400, "username_invalid", "username",
       "A username can be at most 32 characters.", nullptr},
      {"at sign", UsernameRefusal({"at", "", 0}, "a@bc"), 400, "username_invalid", "username",
       "A username cannot contain @ - that belongs to an email address.", nullptr},
      {"space", UsernameRefusal({"char", " ", 0}, "a b"), 400, "username_invalid", "username",
       "A username cannot contain spaces. Use a-z, 0-9, dot, dash or underscore.", nullptr},
      {"other character", UsernameRefusal({"char", "!", 0}, "ab!"), 400, "username_invalid", "username",
       "\xE2\x80\x9C!\xE2\x80\x9D cannot be used in a username. Use a-z, 0-9, dot, dash or underscore.", nullptr},
      {"reserved", UsernameRefusal({"reserved", "", 0}, "admin"), 400, "username_invalid", "username",
       "\xE2\x80\x9C" "admin\xE2\x80\x9D is reserved; choose another username.",
       "\xE2\x80\x9C" "admin\xE2\x80\x9D ayrılmış bir ad; başka bir kullanıcı adı seçin."},
      {"unknown kind", UsernameRefusal({"sideways", "", 0}, "zed"), 400, "username_invalid", "username",
       "\xE2\x80\x9Czed\xE2\x80\x9D is reserved; choose another username.", nullptr},
      {"digit first", UsernameRefusal({"digit", "", 0}, "1ab"), 400, "username_invalid", "username",
       "A username cannot start with a digit.", nullptr},
      {"taken address", EmailTaken("bob@example.test"), 409, "email_taken", "email",
       "bob@example.test already belongs to another account.", nullptr},
      {"taken username", UsernameTaken("bob"), 409, "username_taken", "username",
       "The username bob already belongs to another account.", nullptr},
      {"short password", PasswordProblem("seven77"), 400, "password_too_short", "password",
       "A password needs at least 8 characters.", "Parola en az 8 karakter olmalı."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.problem) << c.name;
    EXPECT_EQ(c.problem->Status, c.status) << c.name;
    EXPECT_EQ(c.problem->Code, c.code) << c.name;
    EXPECT_EQ(c.problem->Field, c.field) << c.name;
    EXPECT_EQ(c.problem->Message("en"), c.english) << c.name;
    if (c.turkish) {
      EXPECT_EQ(c.problem->Message("tr"), c.turkish) << c.name;
    }
  }
}

TEST(AccountProblems, TheAnswerHoldsExactlyCodeMessageAndFieldInTheRequestsLanguage) {
  auto r = http::NewRequest("POST", "/api/admin/users", "");
  r.header.Set("Accept-Language", "tr");
  auto rec = http::Serve([](http::ResponseWriter& w, http::Request& rq) { UsernameRefusal({"short", "", 3}, "bo").Write(w, rq); }, r);
  EXPECT_EQ(rec.code, 400);
  EXPECT_EQ(nlohmann::json::parse(rec.body),
            (nlohmann::json{{"error", "username_invalid"},
                            {"message", "Kullanıcı adı en az 3 karakter olmalı."},
                            {"field", "username"}}));
}

TEST(PasswordProblem, CountsCodePointsNotBytes) {
  struct Case {
    const char* password;
    bool refused;
  } cases[] = {
      {"", true},
      {"1234567", true},
      {"12345678", false},
      {"\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7", true},              // 7 two-byte letters
      {"\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7", false},     // 8 of them
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordProblem(c.password).has_value(), c.refused) << c.password;
}

TEST(IsUniqueViolation, TheFailuresOfEveryEngineInAnyCase) {
  struct Case {
    const char* text;
    bool unique;
  } cases[] = {
      {"UNIQUE constraint failed: users.email", true},
      {"Error 1062: Duplicate entry 'bob@example.test' for key 'users.email'", true},
      {"ERROR: duplicate key value violates unique constraint \"users_email_key\"", true},
      {"database is locked", false},
      {"disk I/O error", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUniqueViolation(base::Error(c.text)), c.unique) << c.text;
}

class HeldValues : public db::sqlstore::StoreTest {};

// A store whose account lookups fail.
class failingLookups final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<model::User> GetUserByEmail(const base::Context&, std::string_view) override {
    return base::Fail(base::Error("database is locked"));
  }
  base::Result<model::User> GetUserByUsername(const base::Context&, std::string_view) override {
    return base::Fail(base::Error("database is locked"));
  }
};

TEST_F(HeldValues, AnotherAccountsValueIsTakenTheEditedAccountsOwnIsNot) {
  auto ann = store->CreateUser(ctx, "ann@example.test", "", "user", "en", "");
  auto bob = store->CreateUser(ctx, "bob@example.test", "", "user", "en", "");
  ASSERT_TRUE(ann && bob);
  ASSERT_TRUE(store->SetUserUsername(ctx, ann->ID, "ann"));

  EXPECT_FALSE(EmailProblem(ctx, *store, "carl@example.test", std::nullopt));
  auto taken = EmailProblem(ctx, *store, "ann@example.test", std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Code, "email_taken");
  EXPECT_EQ(taken->Status, 409);
  EXPECT_FALSE(EmailProblem(ctx, *store, "ann@example.test", ann->ID));
  EXPECT_TRUE(EmailProblem(ctx, *store, "ann@example.test", bob->ID));
  EXPECT_EQ(EmailProblem(ctx, *store, "ann at example", std::nullopt)->Code, "email_invalid");

  EXPECT_FALSE(UsernameProblem(ctx, *store, "carl", std::nullopt));
  EXPECT_EQ(UsernameProblem(ctx, *store, "ann", std::nullopt)->Code, "username_taken");
  EXPECT_FALSE(UsernameProblem(ctx, *store, "ann", ann->ID));
  EXPECT_EQ(UsernameProblem(ctx, *store, "ann", bob->ID)->Code, "username_taken");
  // The rules come before the lookup.
  auto reserved = UsernameProblem(ctx, *store, "admin", std::nullopt);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->Key, "server.account.username_reserved");
  EXPECT_EQ(reserved->Vars.at("name"), "admin");

  // A lookup that fails accepts the value: the write meets the unique index.
  failingLookups failing(store);
  EXPECT_FALSE(EmailProblem(ctx, failing, "ann@example.test", std::nullopt));
  EXPECT_FALSE(UsernameProblem(ctx, failing, "ann", std::nullopt));
}

}  // namespace
}  // namespace tavmo::handlers::accountrules
