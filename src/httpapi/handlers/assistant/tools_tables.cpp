// The assistant's tool tables: tiers, hidden arguments, path arguments.
#include <algorithm>

#include "httpapi/handlers/assistant/toolbox.h"

namespace tavmo::handlers::assistant {

const std::vector<assistantToolTier>& assistantToolTiers() {
  static const std::vector<assistantToolTier> tiers = [] {
    std::vector<assistantToolTier> t = {
        {"file_root", kTierRead},
        {"file_list", kTierRead},
        {"file_info", kTierRead},
        {"file_read", kTierRead},
        {"file_search", kTierRead},
        {"file_versions", kTierRead},
        {"trash_list", kTierRead},
        {"share_list", kTierRead},
        {"ops_list", kTierRead},
        {"op_get", kTierRead},
        {"app_actions", kTierRead},
        {"file_comments", kTierRead},
        {"file_permissions", kTierRead},
        {"file_permission_users", kTierRead},
        {"file_tags", kTierChange},
        {"file_move", kTierChange},
        {"file_mkdir", kTierChange},
        {"file_write", kTierChange},
        {"file_delete", kTierChange},
        {"file_copy", kTierChange},
        {"file_zip", kTierChange},
        {"file_unzip", kTierChange},
        {"archive_create", kTierChange},
        {"archive_extract", kTierChange},
        {"file_star", kTierChange},
        {"file_comment_add", kTierChange},
        {"file_snapshot", kTierChange},
        {"trash_restore", kTierChange},
        {"file_version_restore", kTierChange},
        {"file_share", kTierConfirm},
        {"file_unshare", kTierConfirm},
        {"file_request_create", kTierConfirm},
        {"file_permission_set", kTierConfirm},
        {"file_permission_revoke", kTierConfirm},
        {"file_comment_delete", kTierConfirm},
        {"op_cancel", kTierConfirm},
        {"app_run", kTierConfirm},
        {"file_convert", kTierConfirm},
    };
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.tool < b.tool; });
    return t;
  }();
  return tiers;
}

std::string_view assistantTierOf(std::string_view tool) {
  const auto& t = assistantToolTiers();
  auto it = std::lower_bound(t.begin(), t.end(), tool, [](const auto& a, std::string_view n) { return a.tool < n; });
  return it != t.end() && it->tool == tool ? it->tier : std::string_view{};
}

const std::vector<std::string_view>& assistantHiddenArgs() {
  static const std::vector<std::string_view> v = {"password", "encrypt_filenames", "allow_plaintext"};
  return v;
}

const std::vector<std::string_view>& assistantPathArgs() {
  static const std::vector<std::string_view> v = {"path", "src", "dst", "dest", "dest_dir", "under", "not_under"};
  return v;
}

const std::vector<std::string_view>& assistantPathListArgs() {
  static const std::vector<std::string_view> v = {"sources", "paths"};
  return v;
}

}  // namespace tavmo::handlers::assistant
