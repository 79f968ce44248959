// JSON forms of the catalogue records.
//
// Keys are written in declared order; fields kept on the server (hashes,
// secrets, internal state) are never written nor read. Times are RFC 3339
// text. from_json throws nlohmann exceptions like every nlohmann decoder;
// Decode wraps that into a Result for callers outside this package.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "lib/json/json.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::model {

void to_json(nlohmann::ordered_json& j, const Thumbnail& v);
void to_json(nlohmann::json& j, const Thumbnail& v);
void from_json(const nlohmann::ordered_json& j, Thumbnail& v);
void from_json(const nlohmann::json& j, Thumbnail& v);
void to_json(nlohmann::ordered_json& j, const Node& v);
void to_json(nlohmann::json& j, const Node& v);
void from_json(const nlohmann::ordered_json& j, Node& v);
void from_json(const nlohmann::json& j, Node& v);
void to_json(nlohmann::ordered_json& j, const NodeVersion& v);
void to_json(nlohmann::json& j, const NodeVersion& v);
void from_json(const nlohmann::ordered_json& j, NodeVersion& v);
void from_json(const nlohmann::json& j, NodeVersion& v);
void to_json(nlohmann::ordered_json& j, const ThumbnailProblem& v);
void to_json(nlohmann::json& j, const ThumbnailProblem& v);
void from_json(const nlohmann::ordered_json& j, ThumbnailProblem& v);
void from_json(const nlohmann::json& j, ThumbnailProblem& v);
void to_json(nlohmann::ordered_json& j, const Storage& v);
void to_json(nlohmann::json& j, const Storage& v);
void from_json(const nlohmann::ordered_json& j, Storage& v);
void from_json(const nlohmann::json& j, Storage& v);
void to_json(nlohmann::ordered_json& j, const SyncRun& v);
void to_json(nlohmann::json& j, const SyncRun& v);
void from_json(const nlohmann::ordered_json& j, SyncRun& v);
void from_json(const nlohmann::json& j, SyncRun& v);
void to_json(nlohmann::ordered_json& j, const SyncConflict& v);
void to_json(nlohmann::json& j, const SyncConflict& v);
void from_json(const nlohmann::ordered_json& j, SyncConflict& v);
void from_json(const nlohmann::json& j, SyncConflict& v);
void to_json(nlohmann::ordered_json& j, const CatalogueCounts& v);
void to_json(nlohmann::json& j, const CatalogueCounts& v);
void from_json(const nlohmann::ordered_json& j, CatalogueCounts& v);
void from_json(const nlohmann::json& j, CatalogueCounts& v);
void to_json(nlohmann::ordered_json& j, const StagedUpload& v);
void to_json(nlohmann::json& j, const StagedUpload& v);
void from_json(const nlohmann::ordered_json& j, StagedUpload& v);
void from_json(const nlohmann::json& j, StagedUpload& v);
void to_json(nlohmann::ordered_json& j, const UploadPart& v);
void to_json(nlohmann::json& j, const UploadPart& v);
void from_json(const nlohmann::ordered_json& j, UploadPart& v);
void from_json(const nlohmann::json& j, UploadPart& v);
void to_json(nlohmann::ordered_json& j, const ChunkedUpload& v);
void to_json(nlohmann::json& j, const ChunkedUpload& v);
void from_json(const nlohmann::ordered_json& j, ChunkedUpload& v);
void from_json(const nlohmann::json& j, ChunkedUpload& v);
void to_json(nlohmann::ordered_json& j, const User& v);
void to_json(nlohmann::json& j, const User& v);
void from_json(const nlohmann::ordered_json& j, User& v);
void from_json(const nlohmann::json& j, User& v);
// The account's JSON text appended without a tree (see lib/json/text.h);
// false when a member is not valid UTF-8.
bool AppendJSON(std::string& out, const User& v);
void to_json(nlohmann::ordered_json& j, const Session& v);
void to_json(nlohmann::json& j, const Session& v);
void from_json(const nlohmann::ordered_json& j, Session& v);
void from_json(const nlohmann::json& j, Session& v);
void to_json(nlohmann::ordered_json& j, const APIToken& v);
void to_json(nlohmann::json& j, const APIToken& v);
void from_json(const nlohmann::ordered_json& j, APIToken& v);
void from_json(const nlohmann::json& j, APIToken& v);
void to_json(nlohmann::ordered_json& j, const S3AccessKey& v);
void to_json(nlohmann::json& j, const S3AccessKey& v);
void from_json(const nlohmann::ordered_json& j, S3AccessKey& v);
void from_json(const nlohmann::json& j, S3AccessKey& v);
void to_json(nlohmann::ordered_json& j, const SSHPublicKey& v);
void to_json(nlohmann::json& j, const SSHPublicKey& v);
void from_json(const nlohmann::ordered_json& j, SSHPublicKey& v);
void from_json(const nlohmann::json& j, SSHPublicKey& v);
void to_json(nlohmann::ordered_json& j, const NFSExport& v);
void to_json(nlohmann::json& j, const NFSExport& v);
void from_json(const nlohmann::ordered_json& j, NFSExport& v);
void from_json(const nlohmann::json& j, NFSExport& v);
void to_json(nlohmann::ordered_json& j, const Provider& v);
void to_json(nlohmann::json& j, const Provider& v);
void from_json(const nlohmann::ordered_json& j, Provider& v);
void from_json(const nlohmann::json& j, Provider& v);
void to_json(nlohmann::ordered_json& j, const ProviderDomain& v);
void to_json(nlohmann::json& j, const ProviderDomain& v);
void from_json(const nlohmann::ordered_json& j, ProviderDomain& v);
void from_json(const nlohmann::json& j, ProviderDomain& v);
void to_json(nlohmann::ordered_json& j, const AuthInstance& v);
void to_json(nlohmann::json& j, const AuthInstance& v);
void from_json(const nlohmann::ordered_json& j, AuthInstance& v);
void from_json(const nlohmann::json& j, AuthInstance& v);
void to_json(nlohmann::ordered_json& j, const AuthBinding& v);
void to_json(nlohmann::json& j, const AuthBinding& v);
void from_json(const nlohmann::ordered_json& j, AuthBinding& v);
void from_json(const nlohmann::json& j, AuthBinding& v);
void to_json(nlohmann::ordered_json& j, const GroupLink& v);
void to_json(nlohmann::json& j, const GroupLink& v);
void from_json(const nlohmann::ordered_json& j, GroupLink& v);
void from_json(const nlohmann::json& j, GroupLink& v);
void to_json(nlohmann::ordered_json& j, const Group& v);
void to_json(nlohmann::json& j, const Group& v);
void from_json(const nlohmann::ordered_json& j, Group& v);
void from_json(const nlohmann::json& j, Group& v);
void to_json(nlohmann::ordered_json& j, const GroupMember& v);
void to_json(nlohmann::json& j, const GroupMember& v);
void from_json(const nlohmann::ordered_json& j, GroupMember& v);
void from_json(const nlohmann::json& j, GroupMember& v);
void to_json(nlohmann::ordered_json& j, const PermRuleConditions& v);
void to_json(nlohmann::json& j, const PermRuleConditions& v);
void from_json(const nlohmann::ordered_json& j, PermRuleConditions& v);
void from_json(const nlohmann::json& j, PermRuleConditions& v);
void to_json(nlohmann::ordered_json& j, const PermRuleSettings& v);
void to_json(nlohmann::json& j, const PermRuleSettings& v);
void from_json(const nlohmann::ordered_json& j, PermRuleSettings& v);
void from_json(const nlohmann::json& j, PermRuleSettings& v);
void to_json(nlohmann::ordered_json& j, const PermRuleTarget& v);
void to_json(nlohmann::json& j, const PermRuleTarget& v);
void from_json(const nlohmann::ordered_json& j, PermRuleTarget& v);
void from_json(const nlohmann::json& j, PermRuleTarget& v);
void to_json(nlohmann::ordered_json& j, const PermissionRule& v);
void to_json(nlohmann::json& j, const PermissionRule& v);
void from_json(const nlohmann::ordered_json& j, PermissionRule& v);
void from_json(const nlohmann::json& j, PermissionRule& v);
void to_json(nlohmann::ordered_json& j, const FileGrant& v);
void to_json(nlohmann::json& j, const FileGrant& v);
void from_json(const nlohmann::ordered_json& j, FileGrant& v);
void from_json(const nlohmann::json& j, FileGrant& v);
void to_json(nlohmann::ordered_json& j, const LoginThrottle& v);
void to_json(nlohmann::json& j, const LoginThrottle& v);
void from_json(const nlohmann::ordered_json& j, LoginThrottle& v);
void from_json(const nlohmann::json& j, LoginThrottle& v);
void to_json(nlohmann::ordered_json& j, const CustomTheme& v);
void to_json(nlohmann::json& j, const CustomTheme& v);
void from_json(const nlohmann::ordered_json& j, CustomTheme& v);
void from_json(const nlohmann::json& j, CustomTheme& v);
void to_json(nlohmann::ordered_json& j, const Share& v);
void to_json(nlohmann::json& j, const Share& v);
void from_json(const nlohmann::ordered_json& j, Share& v);
void from_json(const nlohmann::json& j, Share& v);
void to_json(nlohmann::ordered_json& j, const Uploader& v);
void to_json(nlohmann::json& j, const Uploader& v);
void from_json(const nlohmann::ordered_json& j, Uploader& v);
void from_json(const nlohmann::json& j, Uploader& v);
void to_json(nlohmann::ordered_json& j, const UploadDeletion& v);
void to_json(nlohmann::json& j, const UploadDeletion& v);
void from_json(const nlohmann::ordered_json& j, UploadDeletion& v);
void from_json(const nlohmann::json& j, UploadDeletion& v);
void to_json(nlohmann::ordered_json& j, const NotificationE2EName& v);
void to_json(nlohmann::json& j, const NotificationE2EName& v);
void from_json(const nlohmann::ordered_json& j, NotificationE2EName& v);
void from_json(const nlohmann::json& j, NotificationE2EName& v);
void to_json(nlohmann::ordered_json& j, const NotificationTextPart& v);
void to_json(nlohmann::json& j, const NotificationTextPart& v);
void from_json(const nlohmann::ordered_json& j, NotificationTextPart& v);
void from_json(const nlohmann::json& j, NotificationTextPart& v);
void to_json(nlohmann::ordered_json& j, const NotificationE2E& v);
void to_json(nlohmann::json& j, const NotificationE2E& v);
void from_json(const nlohmann::ordered_json& j, NotificationE2E& v);
void from_json(const nlohmann::json& j, NotificationE2E& v);
void to_json(nlohmann::ordered_json& j, const NotificationOpen& v);
void to_json(nlohmann::json& j, const NotificationOpen& v);
void from_json(const nlohmann::ordered_json& j, NotificationOpen& v);
void from_json(const nlohmann::json& j, NotificationOpen& v);
void to_json(nlohmann::ordered_json& j, const NotificationTarget& v);
void to_json(nlohmann::json& j, const NotificationTarget& v);
void from_json(const nlohmann::ordered_json& j, NotificationTarget& v);
void from_json(const nlohmann::json& j, NotificationTarget& v);
void to_json(nlohmann::ordered_json& j, const Notification& v);
void to_json(nlohmann::json& j, const Notification& v);
void from_json(const nlohmann::ordered_json& j, Notification& v);
void from_json(const nlohmann::json& j, Notification& v);
void to_json(nlohmann::ordered_json& j, const NotificationSettings& v);
void to_json(nlohmann::json& j, const NotificationSettings& v);
void from_json(const nlohmann::ordered_json& j, NotificationSettings& v);
void from_json(const nlohmann::json& j, NotificationSettings& v);
void to_json(nlohmann::ordered_json& j, const DigestPolicy& v);
void to_json(nlohmann::json& j, const DigestPolicy& v);
void from_json(const nlohmann::ordered_json& j, DigestPolicy& v);
void from_json(const nlohmann::json& j, DigestPolicy& v);
void to_json(nlohmann::ordered_json& j, const WebhookTarget& v);
void to_json(nlohmann::json& j, const WebhookTarget& v);
void from_json(const nlohmann::ordered_json& j, WebhookTarget& v);
void from_json(const nlohmann::json& j, WebhookTarget& v);
void to_json(nlohmann::ordered_json& j, const PushSubscription& v);
void to_json(nlohmann::json& j, const PushSubscription& v);
void from_json(const nlohmann::ordered_json& j, PushSubscription& v);
void from_json(const nlohmann::json& j, PushSubscription& v);
void to_json(nlohmann::ordered_json& j, const NodeComment& v);
void to_json(nlohmann::json& j, const NodeComment& v);
void from_json(const nlohmann::ordered_json& j, NodeComment& v);
void from_json(const nlohmann::json& j, NodeComment& v);
void to_json(nlohmann::ordered_json& j, const OfficeSession& v);
void to_json(nlohmann::json& j, const OfficeSession& v);
void from_json(const nlohmann::ordered_json& j, OfficeSession& v);
void from_json(const nlohmann::json& j, OfficeSession& v);
void to_json(nlohmann::ordered_json& j, const AppPlugin& v);
void to_json(nlohmann::json& j, const AppPlugin& v);
void from_json(const nlohmann::ordered_json& j, AppPlugin& v);
void from_json(const nlohmann::json& j, AppPlugin& v);
void to_json(nlohmann::ordered_json& j, const AppPluginVersion& v);
void to_json(nlohmann::json& j, const AppPluginVersion& v);
void from_json(const nlohmann::ordered_json& j, AppPluginVersion& v);
void from_json(const nlohmann::json& j, AppPluginVersion& v);
void to_json(nlohmann::ordered_json& j, const AppPluginJob& v);
void to_json(nlohmann::json& j, const AppPluginJob& v);
void from_json(const nlohmann::ordered_json& j, AppPluginJob& v);
void from_json(const nlohmann::json& j, AppPluginJob& v);
void to_json(nlohmann::ordered_json& j, const AppPluginLock& v);
void to_json(nlohmann::json& j, const AppPluginLock& v);
void from_json(const nlohmann::ordered_json& j, AppPluginLock& v);
void from_json(const nlohmann::json& j, AppPluginLock& v);
void to_json(nlohmann::ordered_json& j, const AppPluginOverride& v);
void to_json(nlohmann::json& j, const AppPluginOverride& v);
void from_json(const nlohmann::ordered_json& j, AppPluginOverride& v);
void from_json(const nlohmann::json& j, AppPluginOverride& v);
void to_json(nlohmann::ordered_json& j, const AppPluginScheduleItem& v);
void to_json(nlohmann::json& j, const AppPluginScheduleItem& v);
void from_json(const nlohmann::ordered_json& j, AppPluginScheduleItem& v);
void from_json(const nlohmann::json& j, AppPluginScheduleItem& v);
void to_json(nlohmann::ordered_json& j, const AppPluginSigningKey& v);
void to_json(nlohmann::json& j, const AppPluginSigningKey& v);
void from_json(const nlohmann::ordered_json& j, AppPluginSigningKey& v);
void from_json(const nlohmann::json& j, AppPluginSigningKey& v);
void to_json(nlohmann::ordered_json& j, const AppPluginStateFile& v);
void to_json(nlohmann::json& j, const AppPluginStateFile& v);
void from_json(const nlohmann::ordered_json& j, AppPluginStateFile& v);
void from_json(const nlohmann::json& j, AppPluginStateFile& v);
void to_json(nlohmann::ordered_json& j, const AppThumbLimits& v);
void to_json(nlohmann::json& j, const AppThumbLimits& v);
void from_json(const nlohmann::ordered_json& j, AppThumbLimits& v);
void from_json(const nlohmann::json& j, AppThumbLimits& v);
void to_json(nlohmann::ordered_json& j, const Plugin& v);
void to_json(nlohmann::json& j, const Plugin& v);
void from_json(const nlohmann::ordered_json& j, Plugin& v);
void from_json(const nlohmann::json& j, Plugin& v);
void to_json(nlohmann::ordered_json& j, const FileAssociation& v);
void to_json(nlohmann::json& j, const FileAssociation& v);
void from_json(const nlohmann::ordered_json& j, FileAssociation& v);
void from_json(const nlohmann::json& j, FileAssociation& v);
void to_json(nlohmann::ordered_json& j, const Template& v);
void to_json(nlohmann::json& j, const Template& v);
void from_json(const nlohmann::ordered_json& j, Template& v);
void from_json(const nlohmann::json& j, Template& v);
void to_json(nlohmann::ordered_json& j, const AssistantConversation& v);
void to_json(nlohmann::json& j, const AssistantConversation& v);
void from_json(const nlohmann::ordered_json& j, AssistantConversation& v);
void from_json(const nlohmann::json& j, AssistantConversation& v);
void to_json(nlohmann::ordered_json& j, const RecentSearch& v);
void to_json(nlohmann::json& j, const RecentSearch& v);
void from_json(const nlohmann::ordered_json& j, RecentSearch& v);
void from_json(const nlohmann::json& j, RecentSearch& v);
void to_json(nlohmann::ordered_json& j, const AuditEntry& v);
void to_json(nlohmann::json& j, const AuditEntry& v);
void from_json(const nlohmann::ordered_json& j, AuditEntry& v);
void from_json(const nlohmann::json& j, AuditEntry& v);
void to_json(nlohmann::ordered_json& j, const AppPluginsCapabilities& v);
void to_json(nlohmann::json& j, const AppPluginsCapabilities& v);
void from_json(const nlohmann::ordered_json& j, AppPluginsCapabilities& v);
void from_json(const nlohmann::json& j, AppPluginsCapabilities& v);
void to_json(nlohmann::ordered_json& j, const ExternalServiceState& v);
void to_json(nlohmann::json& j, const ExternalServiceState& v);
void from_json(const nlohmann::ordered_json& j, ExternalServiceState& v);
void from_json(const nlohmann::json& j, ExternalServiceState& v);
void to_json(nlohmann::ordered_json& j, const StorageCapabilities& v);
void to_json(nlohmann::json& j, const StorageCapabilities& v);
void from_json(const nlohmann::ordered_json& j, StorageCapabilities& v);
void from_json(const nlohmann::json& j, StorageCapabilities& v);
void to_json(nlohmann::ordered_json& j, const ThumbCapabilities& v);
void to_json(nlohmann::json& j, const ThumbCapabilities& v);
void from_json(const nlohmann::ordered_json& j, ThumbCapabilities& v);
void from_json(const nlohmann::json& j, ThumbCapabilities& v);
void to_json(nlohmann::ordered_json& j, const Capabilities& v);
void to_json(nlohmann::json& j, const Capabilities& v);
void from_json(const nlohmann::ordered_json& j, Capabilities& v);
void from_json(const nlohmann::json& j, Capabilities& v);
void to_json(nlohmann::ordered_json& j, const ReplicationTarget& v);
void to_json(nlohmann::json& j, const ReplicationTarget& v);
void from_json(const nlohmann::ordered_json& j, ReplicationTarget& v);
void from_json(const nlohmann::json& j, ReplicationTarget& v);
void to_json(nlohmann::ordered_json& j, const ReplicaRule& v);
void to_json(nlohmann::json& j, const ReplicaRule& v);
void from_json(const nlohmann::ordered_json& j, ReplicaRule& v);
void from_json(const nlohmann::json& j, ReplicaRule& v);
void to_json(nlohmann::ordered_json& j, const ReplicaRuleInput& v);
void to_json(nlohmann::json& j, const ReplicaRuleInput& v);
void from_json(const nlohmann::ordered_json& j, ReplicaRuleInput& v);
void from_json(const nlohmann::json& j, ReplicaRuleInput& v);
void to_json(nlohmann::ordered_json& j, const ReplicaSettings& v);
void to_json(nlohmann::json& j, const ReplicaSettings& v);
void from_json(const nlohmann::ordered_json& j, ReplicaSettings& v);
void from_json(const nlohmann::json& j, ReplicaSettings& v);
void to_json(nlohmann::ordered_json& j, const ReplicaStatusReport& v);
void to_json(nlohmann::json& j, const ReplicaStatusReport& v);
void from_json(const nlohmann::ordered_json& j, ReplicaStatusReport& v);
void from_json(const nlohmann::json& j, ReplicaStatusReport& v);
void to_json(nlohmann::ordered_json& j, const ReplicaFailure& v);
void to_json(nlohmann::json& j, const ReplicaFailure& v);
void from_json(const nlohmann::ordered_json& j, ReplicaFailure& v);
void from_json(const nlohmann::json& j, ReplicaFailure& v);
void to_json(nlohmann::ordered_json& j, const ReplicaInitialCopy& v);
void to_json(nlohmann::json& j, const ReplicaInitialCopy& v);
void from_json(const nlohmann::ordered_json& j, ReplicaInitialCopy& v);
void from_json(const nlohmann::json& j, ReplicaInitialCopy& v);
void to_json(nlohmann::ordered_json& j, const ReplicaLink& v);
void to_json(nlohmann::json& j, const ReplicaLink& v);
void from_json(const nlohmann::ordered_json& j, ReplicaLink& v);
void from_json(const nlohmann::json& j, ReplicaLink& v);
void to_json(nlohmann::ordered_json& j, const Tag& v);
void to_json(nlohmann::json& j, const Tag& v);
void from_json(const nlohmann::ordered_json& j, Tag& v);
void from_json(const nlohmann::json& j, Tag& v);

// The record as compact JSON text, keys in declared order.
template <class T>
std::string Encode(const T& v) {
  nlohmann::ordered_json j;
  to_json(j, v);
  return tavmo::json::Dump(j);
}

// The record decoded from JSON text; malformed text or a member of the
// wrong type is an error naming the record and the member.
template <class T>
base::Result<T> Decode(std::string_view text, std::string_view what) {
  try {
    T v{};
    from_json(nlohmann::ordered_json::parse(text), v);
    return v;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("model: decode {}: {}", what, e.what()));
  }
}

}  // namespace tavmo::model

// RawJSON is written as the document it holds (null when empty or not valid
// JSON) and read back as compact text (empty for null).
template <>
struct nlohmann::adl_serializer<tavmo::model::RawJSON> {
  template <class J>
  static void to_json(J& j, const tavmo::model::RawJSON& raw) {
    if (raw.text.empty()) {
      j = nullptr;
      return;
    }
    j = J::parse(raw.text, nullptr, false);
    if (j.is_discarded()) j = nullptr;
  }
  template <class J>
  static void from_json(const J& j, tavmo::model::RawJSON& raw) {
    raw.text = j.is_null() ? std::string() : tavmo::json::Dump(j);
  }
};
