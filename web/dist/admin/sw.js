// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"66076816fdab"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-BqSDbtlG.js",revision:null},{url:"assets/AdminPage-AJ5A9aPl.js",revision:null},{url:"assets/Dialog-DPEBjytr.js",revision:null},{url:"assets/DropPage-FCPhHZGk.js",revision:null},{url:"assets/FilesPage-6u4vuUaN.js",revision:null},{url:"assets/GroupsSection-DAD0Hqtf.js",revision:null},{url:"assets/LinksSection-uAkwLKqT.js",revision:null},{url:"assets/LoginPage-BlMr9RtW.js",revision:null},{url:"assets/Notice-BVup9P3B.js",revision:null},{url:"assets/OncePassword-Bo28anPZ.js",revision:null},{url:"assets/RolesSection-B9wzTkJg.js",revision:null},{url:"assets/SharePage-hXKuEmOc.js",revision:null},{url:"assets/StoragesSection-sRJ7iIVf.js",revision:null},{url:"assets/TenantsSection-BdCpccTW.js",revision:null},{url:"assets/TrashSection-DPDA7Pjl.js",revision:null},{url:"assets/TypeIcon-3-VWwigm.js",revision:null},{url:"assets/UserMenu-CtGbAEr_.js",revision:null},{url:"assets/UsersSection-DW_U6eAm.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-Cb_dEGRb.js",revision:null},{url:"assets/index-gpSP-zk6.css",revision:null},{url:"assets/linkapi-CHmeFTSe.js",revision:null},{url:"assets/problems-CIQ2Dkrp.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-e6FR1MoO.js",revision:null}];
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
