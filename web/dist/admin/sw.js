// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"497285477674"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AdminPage-BYH1ISMp.js",revision:null},{url:"assets/DropPage-BUfteOGC.js",revision:null},{url:"assets/FilesPage-aF6Eeh8e.js",revision:null},{url:"assets/LoginPage-ByzbbPMo.js",revision:null},{url:"assets/Notice-vZc4y10C.js",revision:null},{url:"assets/SharePage-DQN-SFoe.js",revision:null},{url:"assets/StoragesSection-1KkaRBU9.js",revision:null},{url:"assets/TypeIcon-BdWu6RgT.js",revision:null},{url:"assets/UsersSection--8_hPRoS.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BsUVaLk4.css",revision:null},{url:"assets/index-DZGJ2buL.js",revision:null},{url:"assets/linkapi-DYXWC5ue.js",revision:null},{url:"assets/problems-2OTszSG_.js",revision:null},{url:"assets/transport-CpO-ScbA.js",revision:null}];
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
