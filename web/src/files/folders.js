// Folders given to the upload: the tree of a folder dropped on the page
// (walked through its directory entries) or picked with the folder chooser
// (each file names its place in webkitRelativePath), as the folders to make,
// parents first, and the files with the folder each goes into.

// A file's folder inside the tree: "Photos/2024" for "Photos/2024/a.jpg".
function folderOf(rel) {
  const cut = rel.lastIndexOf("/");
  return cut < 0 ? "" : rel.slice(0, cut);
}

// Every folder a relative path lies in, outermost first.
function foldersAbove(dir) {
  const out = [];
  const parts = dir.split("/").filter(Boolean);
  for (let i = 1; i <= parts.length; i++) out.push(parts.slice(0, i).join("/"));
  return out;
}

// { folders: ["A", "A/b"], files: [{ file, dir: "A/b" }] } of plain files
// (dir "") and files with a webkitRelativePath.
export function fromPicked(list) {
  const folders = new Set();
  const files = [];
  for (const file of list) {
    const rel = String(file.webkitRelativePath || "");
    const dir = folderOf(rel);
    for (const f of foldersAbove(dir)) folders.add(f);
    files.push({ file, dir });
  }
  return { folders: [...folders].sort(byDepth), files };
}

function byDepth(a, b) {
  return a.split("/").length - b.split("/").length || a.localeCompare(b);
}

// Every entry of a directory (a reader answers in batches until an empty one).
function readAll(dirEntry) {
  const reader = dirEntry.createReader();
  const out = [];
  return new Promise((resolve, reject) => {
    const next = () =>
      reader.readEntries((batch) => {
        if (!batch.length) return resolve(out);
        out.push(...batch);
        next();
      }, reject);
    next();
  });
}

function fileOf(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// The same answer for what was dropped: folders are walked whole, empty
// ones included; a drop without directory entries gives its files.
export async function fromDropped(dataTransfer) {
  const items = [...(dataTransfer?.items || [])];
  const entries = items.map((i) => (i.kind === "file" && i.webkitGetAsEntry ? i.webkitGetAsEntry() : null));
  if (!entries.some((e) => e?.isDirectory)) return fromPicked(dataTransfer?.files || []);
  const folders = new Set();
  const files = [];
  const walk = async (entry, dir) => {
    if (entry.isDirectory) {
      const here = dir ? `${dir}/${entry.name}` : entry.name;
      folders.add(here);
      for (const child of await readAll(entry)) await walk(child, here);
    } else if (entry.isFile) {
      files.push({ file: await fileOf(entry), dir });
    }
  };
  for (const e of entries) if (e) await walk(e, "");
  return { folders: [...folders].sort(byDepth), files };
}
