#include "content/thumb/thumbnailer.h"

#include <cmath>

#include "base/strings.h"
#include "content/thumb/reason.h"

namespace tavmo::thumb {

namespace {

constexpr auto kFloor = std::chrono::seconds(60);
constexpr auto kPendingGrace = std::chrono::seconds(600);

int64_t unixSeconds(base::Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

bool svgEngineReason(std::string_view r) { return r == "svg: no engine available" || r == "rsvg-convert not in PATH"; }

}  // namespace

bool legacyStale(const model::Node& node, const model::Thumbnail& row) {
  if (!node.BackendMtime || !row.GeneratedAt) return false;
  return unixSeconds(*node.BackendMtime) > unixSeconds(*row.GeneratedAt);
}

bool stale(const model::Node& node, const model::Thumbnail& row) {
  if (!row.SourceSig.empty()) return row.SourceSig != node.ContentFingerprint();
  if (legacyStale(node, row)) return true;
  return routeMime(node) == "image/svg+xml";
}

bool Thumbnailer::hasTool(std::string_view tool) {
  if (tool == "pdf") return caps_.PDF;
  if (tool == "heif") return caps_.HEIF;
  if (tool == "audio") return caps_.Audio;
  if (tool == "video") return caps_.Video;
  if (tool == "office") return office_ && office_->Ready(base::Background());
  if (tool == "heic_codec") return caps_.HEIF && heicCodec_ && heicCodec_();
  return true;
}

std::string Thumbnailer::missingTool(std::string_view mime) {
  bool heifFamily = mime == "image/avif" || mime == "image/heic" || mime == "image/heif" ||
                    mime == "image/heic-sequence" || mime == "image/heif-sequence";
  std::string need;
  if (heifFamily) {
    need = "heif";
  } else if (mime.starts_with("video/")) {
    need = "video";
  } else if (mime.starts_with("audio/")) {
    need = "audio";
  } else if (mime == "application/pdf") {
    need = "pdf";
  } else {
    return "";
  }
  if (!hasTool(need)) return need;
  if (heifFamily && mime != "image/avif" && !hasTool("heic_codec")) return "heic_codec";
  return "";
}

bool Thumbnailer::toolReturned(const model::Thumbnail& row) {
  auto [tool, ok] = ParseNoTool(row.Error);
  return ok && hasTool(tool);
}

bool Thumbnailer::drawsContent(const model::Node& node) {
  return builtinDraws(node) || officeKind(node);
}

bool askedAnApp(const model::Thumbnail* row) {
  if (!row) return false;
  if (row->Generator.starts_with("app:")) return true;
  for (const auto& a : ParseAttempts(row->Attempts)) {
    if (a.H.starts_with("app:")) return true;
  }
  return false;
}

bool Thumbnailer::appDraws(const model::Node& node) {
  if (!apps_) return false;
  for (const auto& h : chainFor(base::Background(), node).On) {
    if (h.ID.starts_with("app:")) return true;
  }
  return false;
}

bool Thumbnailer::handlersChanged(const model::Node& node, const model::Thumbnail& row) {
  if (row.State == "skipped" && row.Error.starts_with("e2e-encrypted")) return false;
  Chain chain = chainFor(base::Background(), node);
  std::vector<std::string> on;
  for (const auto& h : chain.On) on.push_back(h.Key());
  if (chain.On.empty() && chain.Off.empty() && officeKind(node)) return false;
  if (!row.Attempts.empty()) {
    auto attempts = ParseAttempts(row.Attempts);
    bool unchanged;
    if (row.State == "ready") {
      unchanged = attempts.size() <= on.size();
      for (size_t i = 0; unchanged && i < attempts.size(); i++) unchanged = attempts[i].H == on[i];
    } else {
      unchanged = attempts.size() == on.size();
      for (size_t i = 0; unchanged && i < attempts.size(); i++) unchanged = attempts[i].H == on[i];
    }
    return !unchanged;
  }
  if (!drawsContent(node)) return !on.empty();
  return !(!on.empty() && on.front() == "builtin");
}

Verdict Thumbnailer::Assess(const model::Node* node, const model::Thumbnail* row, base::Time now) {
  if (!node || node->Type != model::NodeTypeFile || node->DeletedAt) return Verdict::kLeave;
  if (!node->TransferState.empty() && node->TransferState != "stored") return Verdict::kLeave;
  if (!drawsContent(*node) && !appDraws(*node) && !askedAnApp(row)) return Verdict::kLeave;
  bool retry = officeRetryDue(row, now);
  if (!row) return Verdict::kRender;
  if (row->AttemptedAt && now - *row->AttemptedAt < kFloor) return Verdict::kLeave;
  bool changed = !row->SourceSig.empty() && row->SourceSig != node->ContentFingerprint();
  const std::string& st = row->State;
  if (st == "ready") {
    if (changed || stale(*node, *row)) return Verdict::kRender;
  } else if (st == "failed") {
    if (changed) return Verdict::kRender;
  } else if (st == "pending") {
    if (row->AttemptedAt && now - *row->AttemptedAt <= kPendingGrace) return Verdict::kLeave;
    return Verdict::kRender;
  } else if (st == "skipped") {
    bool again = changed || (svgEngineReason(row->Error) && caps_.SVG) || toolReturned(*row) ||
                 limitRaised(*node, *row) || appLimitRaised(*node, *row) || handlersChanged(*node, *row);
    return again ? Verdict::kRender : Verdict::kLeave;
  } else {
    return Verdict::kRender;
  }
  return handlersChanged(*node, *row) || retry ? Verdict::kRender : Verdict::kLeave;
}

bool Thumbnailer::Wanted(const model::Node* node, const model::Thumbnail* row, const Selection& sel) {
  if (!node || node->Type != model::NodeTypeFile || node->DeletedAt) return false;
  if (sel.All || !row) return true;
  const std::string& st = row->State;
  bool sigDiffers = !row->SourceSig.empty() && row->SourceSig != node->ContentFingerprint();
  if (st == "ready") return sel.Stale && (stale(*node, *row) || handlersChanged(*node, *row));
  if (st == "failed") {
    if (sel.Failed) return true;
    if (!sel.Stale) return false;
    return sigDiffers || handlersChanged(*node, *row);
  }
  if (st == "skipped") {
    bool changed;
    if (sel.Skipped) {
      changed = true;
    } else if (!sel.Stale) {
      changed = false;
    } else {
      changed = sigDiffers || handlersChanged(*node, *row);
    }
    return changed || (svgEngineReason(row->Error) && caps_.SVG) || toolReturned(*row) || limitRaised(*node, *row) ||
           appLimitRaised(*node, *row);
  }
  return true;
}

}  // namespace tavmo::thumb
