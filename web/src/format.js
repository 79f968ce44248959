// Figures as a person reads them: sizes in B, KB, MB, GB, TB at 1024
// steps with one decimal, percentages of a total.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function bytes(n, lang = "en") {
  let v = Number(n) || 0;
  if (v < 1024) return `${Math.max(0, Math.round(v))} B`;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toLocaleString(lang, { maximumFractionDigits: 1, minimumFractionDigits: 1 })} ${UNITS[u]}`;
}

// A size without a trailing ".0": "1 GB", "3.2 GB".
export function size(n, lang = "en") {
  let v = Number(n) || 0;
  if (v < 1024) return `${Math.max(0, Math.round(v))} B`;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toLocaleString(lang, { maximumFractionDigits: 1 })} ${UNITS[u]}`;
}

export function percent(done, total) {
  if (!total || total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor((done / total) * 100)));
}

// The kind of file a name is, for its icon: "folder", "image", "video",
// "audio", "text", "pdf", "archive" or "file".
export function kindOf(name, isDir = false, mime = "") {
  if (isDir) return "folder";
  const ext = String(name).toLowerCase().split(".").pop();
  if (mime.startsWith("image/") || ["jpg", "jpeg", "png", "gif", "webp", "svg", "bmp", "heic", "avif"].includes(ext)) return "image";
  if (mime.startsWith("video/") || ["mp4", "webm", "mov", "mkv", "avi"].includes(ext)) return "video";
  if (mime.startsWith("audio/") || ["mp3", "wav", "ogg", "flac", "m4a"].includes(ext)) return "audio";
  if (mime === "application/pdf" || ext === "pdf") return "pdf";
  if (["zip", "tar", "gz", "tgz", "7z", "rar", "bz2", "xz"].includes(ext)) return "archive";
  if (mime.startsWith("text/") || ["txt", "md", "csv", "json", "log", "xml", "yml", "yaml", "js", "css", "html"].includes(ext)) return "text";
  return "file";
}
