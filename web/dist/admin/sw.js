// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"5408516441a7"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-PfC-JaSM.js",revision:null},{url:"assets/AdminPage-DY-rZASy.js",revision:null},{url:"assets/Dialog-wsHIPRma.js",revision:null},{url:"assets/DropPage-CdTwlwij.js",revision:null},{url:"assets/FilesPage-C-xOV-Kh.js",revision:null},{url:"assets/GroupsSection-DQaFQIlq.js",revision:null},{url:"assets/LinksSection-XS2EoH87.js",revision:null},{url:"assets/LoginPage-aoZigtQQ.js",revision:null},{url:"assets/Notice-BS_hPNlL.js",revision:null},{url:"assets/OncePassword-BbscJ3yg.js",revision:null},{url:"assets/RolesSection-CYIo0IW9.js",revision:null},{url:"assets/SharePage-DCaoY4_g.js",revision:null},{url:"assets/StoragesSection-BDp6b70_.js",revision:null},{url:"assets/TenantsSection-BIHxXMxZ.js",revision:null},{url:"assets/TrashSection-Bn8W0q5A.js",revision:null},{url:"assets/TypeIcon-AURYyGOd.js",revision:null},{url:"assets/UserMenu-CNXiA4WL.js",revision:null},{url:"assets/UsersSection-BRrkkcJi.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-CcPlg62U.css",revision:null},{url:"assets/index-CjVTs2jo.js",revision:null},{url:"assets/linkapi-Bs_kQ_if.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-CZhjOFpM.js",revision:null}];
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
