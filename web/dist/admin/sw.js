// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"8d3691f30556"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-BIMQ0Fye.js",revision:null},{url:"assets/DropPage-6LtrXJTi.js",revision:null},{url:"assets/FilesPage-D_BsyO7F.js",revision:null},{url:"assets/LoginPage-DlqVXaIH.js",revision:null},{url:"assets/Notice-ClTfl_Qu.js",revision:null},{url:"assets/SharePage-DX0s4y5Z.js",revision:null},{url:"assets/StoragesSection-BEvRO9UQ.js",revision:null},{url:"assets/TypeIcon-DVvQ2hxR.js",revision:null},{url:"assets/UsersSection-DzDESz_3.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CZVonNF3.css",revision:null},{url:"assets/index-DySHalBw.js",revision:null},{url:"assets/linkapi-BH7sQNDo.js",revision:null},{url:"assets/problems-Beiow8J4.js",revision:null},{url:"assets/transport-C2TVagwI.js",revision:null}];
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
