// Vite plugin that finishes the built tree: the service worker with the
// revisions of the shell documents, the licence notices of every package
// the bundles carry, and the embeddable component copied beside the
// application.
import { createHash } from "node:crypto";
import { cpSync, existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";

// Licences whose notices we may ship inside the executable.
const ALLOWED = new Set(["MIT", "ISC", "BSD-2-Clause", "BSD-3-Clause", "Apache-2.0", "0BSD"]);

function revision(bytes) {
  return createHash("sha256").update(bytes).digest("hex").slice(0, 12);
}

// The package.json that owns a module file inside node_modules.
function packageOf(id) {
  const at = id.lastIndexOf(`${sep}node_modules${sep}`);
  if (at < 0) return null;
  const rest = id.slice(at + 14).split(sep);
  const depth = rest[0].startsWith("@") ? 2 : 1;
  return join(id.slice(0, at + 14), ...rest.slice(0, depth));
}

function licenceText(dir) {
  for (const name of readdirSync(dir)) {
    if (/^(licen[cs]e|copying)(\.|$)/i.test(name)) return readFileSync(join(dir, name), "utf8").trim();
  }
  return "";
}

function serviceWorker(precache) {
  const list = precache.map((e) => `{url:${JSON.stringify(e.url)},revision:${e.revision ? JSON.stringify(e.revision) : "null"}}`);
  return `// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [${list.join(",")}];
const CACHE = "tavmo-shell-" + PRECACHE.map((e) => e.revision || "").join("");

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(PRECACHE.map((e) => e.url))));
  self.skipWaiting();
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
  );
});

self.addEventListener("fetch", (event) => {
  if (event.request.mode !== "navigate") return;
  event.respondWith(fetch(event.request).catch(() => caches.match("index.html")));
});

// A push of the server: {"v":1, "title", "body", "tag", "icon"?, "renotify"?}.
// The icon is named relative to the app; a click opens the app or brings
// an open tab of it forward.
self.addEventListener("push", (event) => {
  let m = {};
  try {
    m = event.data ? event.data.json() : {};
  } catch {
    m = { body: event.data ? event.data.text() : "" };
  }
  const app = new URL("../", self.registration.scope).href;
  const options = { body: m.body || "", tag: m.tag || undefined, renotify: !!(m.renotify && m.tag), data: { url: app } };
  if (m.icon) options.icon = new URL(m.icon, self.registration.scope).href;
  event.waitUntil(self.registration.showNotification(m.title || "tavmo", options));
});

self.addEventListener("notificationclick", (event) => {
  event.notification.close();
  const url = event.notification.data?.url || new URL("../", self.registration.scope).href;
  event.waitUntil(
    self.clients.matchAll({ type: "window", includeUncontrolled: true }).then((tabs) => {
      const open = tabs.find((c) => c.url.startsWith(url));
      return open ? open.focus() : self.clients.openWindow(url);
    })
  );
});
`;
}

export function shellFiles() {
  let outDir = "";
  let root = "";
  const packages = new Map();
  return {
    name: "tavmo-shell-files",
    apply: "build",
    configResolved(cfg) {
      root = cfg.root;
      outDir = cfg.build.outDir;
    },
    generateBundle(_opts, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk") continue;
        for (const id of Object.keys(out.modules)) {
          const dir = packageOf(id.replace(/^\0/, "").split("?")[0]);
          if (dir && !packages.has(dir)) packages.set(dir, JSON.parse(readFileSync(join(dir, "package.json"), "utf8")));
        }
      }
    },
    closeBundle() {
      const notices = [];
      for (const [dir, pkg] of [...packages].sort((a, b) => a[1].name.localeCompare(b[1].name))) {
        const licence = typeof pkg.license === "string" ? pkg.license : "";
        if (!ALLOWED.has(licence)) throw new Error(`${pkg.name}@${pkg.version}: licence ${licence || "unknown"} may not be bundled`);
        notices.push(`${pkg.name} ${pkg.version} (${licence})\n\n${licenceText(dir) || `Licensed under ${licence}.`}\n`);
      }
      writeFileSync(join(outDir, "third-party-licenses.txt"), notices.join("\n----------------------------------------\n\n"));

      const assets = readdirSync(join(outDir, "assets")).sort().map((f) => ({ url: `assets/${f}`, revision: null }));
      const shell = ["index.html", "manifest.webmanifest"].map((f) => ({ url: f, revision: revision(readFileSync(join(outDir, f))) }));
      writeFileSync(join(outDir, "sw.js"), serviceWorker([...shell, ...assets]));

      const web = join(dirname(outDir), "web");
      rmSync(web, { recursive: true, force: true });
      const embed = join(root, "embed");
      if (existsSync(embed)) cpSync(embed, web, { recursive: true });
      console.log(`tavmo: ${relative(root, outDir)} finished (${packages.size} bundled packages)`);
    },
  };
}
