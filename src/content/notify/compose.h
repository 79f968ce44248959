// The message composer: a notification told in words for one reader.
//
// Every text comes from the server message catalogue in the reader's
// language, filled from the notification's meta, tidied where an empty
// value leaves a separator behind, isolated for right-to-left languages,
// and with the names inside end-to-end encrypted folders hidden behind a
// locked text (plus a record the reader's browser uses to put the decrypted
// names back). Texts stay plain text: where they become HTML they are
// escaped there.
//
// Each call composes on its own; any thread may call at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/model/sharing.h"
#include "catalogue/model/accounts.h"
#include "content/notify/event.h"

namespace tavmo::notify {

struct Said {
  std::string Title;
  std::string Body;
  std::vector<std::string> Lines;  // the body in lines; none when it is empty
  std::optional<model::NotificationE2E> E2E;
};

// A stored row told for a reader of lang; nullptr gives empty results.
Said Say(std::string_view lang, const model::Notification* row);
// An event told as its stored row would be.
Said SayEvent(std::string_view lang, const Event& e);
// A page of rows told in place for the bell (title, body, hidden names,
// webhook reason, whether the target opens).
void SayRows(std::string_view lang, std::vector<model::Notification>& rows);
// The catalogue keys, counts and values of the event's title and body;
// nothing when the catalogue has no phrase for its event.
std::optional<Message> MessageOf(std::string_view lang, const Event& e);
// The language for a person: their locale when offered, else the instance
// default (nullptr: the default).
std::string PersonLang(const model::User* user);
// Whether a notification's target can be opened.
bool Opens(const std::optional<model::NotificationTarget>& target);

// The human text of a row's webhook status in lang: the error of a failed
// row, the sentence of a skipped row's code, else empty.
std::string WebhookReason(std::string_view lang, const model::Notification& row);
// The skip code a stored skip text stands for ("sibling", "stopped",
// "digest_unnamed", "no_destination"; texts older versions wrote are read
// too); empty when none.
std::string SkipCode(std::string_view text);

}  // namespace tavmo::notify
