// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"4603f3f4c73d"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-BTzR701-.js",revision:null},{url:"assets/DropPage-BQfW8HW9.js",revision:null},{url:"assets/FilesPage-q2Rddmz_.js",revision:null},{url:"assets/LoginPage-D4Wl6xri.js",revision:null},{url:"assets/Notice-C8JM2Fus.js",revision:null},{url:"assets/SharePage-CN9RgkL4.js",revision:null},{url:"assets/StoragesSection-B5wYyB-n.js",revision:null},{url:"assets/TypeIcon-Ve34ci3Y.js",revision:null},{url:"assets/UsersSection-DVTwvIce.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BTwZl8KB.js",revision:null},{url:"assets/index-CZVonNF3.css",revision:null},{url:"assets/linkapi-bBg81aFU.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-OCnMw6k0.js",revision:null}];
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
