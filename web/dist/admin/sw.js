// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"dfc811fe6d96"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-CQ7Bf1R-.js",revision:null},{url:"assets/DropPage-r30zZcnm.js",revision:null},{url:"assets/FilesPage-BfR7Kx35.js",revision:null},{url:"assets/LoginPage-BTpQEdn8.js",revision:null},{url:"assets/Notice-CzUOitNl.js",revision:null},{url:"assets/SharePage-CNvcSA_S.js",revision:null},{url:"assets/StoragesSection-R5Nc3W6z.js",revision:null},{url:"assets/TypeIcon-DNtYGdjh.js",revision:null},{url:"assets/UsersSection-ByZXLwWs.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-DnSWPOtI.css",revision:null},{url:"assets/index-V_vZ0ywc.js",revision:null},{url:"assets/linkapi-iaI3iPIM.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-DWEWzjk0.js",revision:null}];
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
