// Keeps the shell available offline; the revisions change with each build.
const PRECACHE = [{url:"index.html",revision:"396f91e0842e"},{url:"manifest.webmanifest",revision:"0c9cef33be7a"},{url:"assets/AccountSection-DDNRLYMI.js",revision:null},{url:"assets/AdminPage-DaBrcCVA.js",revision:null},{url:"assets/AppearanceSection-DIU8yu9j.js",revision:null},{url:"assets/AppearanceSection-muvBTOs9.css",revision:null},{url:"assets/Dialog-Ddvvunzy.js",revision:null},{url:"assets/DropPage-B4ysfrUB.js",revision:null},{url:"assets/FilesPage-3tM5uiID.js",revision:null},{url:"assets/GroupsSection-CTz6ULxt.js",revision:null},{url:"assets/LinksSection-BvyqAI60.js",revision:null},{url:"assets/LoginPage-Yga3SKnd.js",revision:null},{url:"assets/Notice-DuRsBnmp.js",revision:null},{url:"assets/OncePassword-CTP6O2__.js",revision:null},{url:"assets/RolesSection-C3yH7dH-.js",revision:null},{url:"assets/SettingsSection-dUGzoROr.js",revision:null},{url:"assets/SharePage-1GHJvJIF.js",revision:null},{url:"assets/StoragesSection-zLt5VXLX.js",revision:null},{url:"assets/TenantsSection-C8H2u0vc.js",revision:null},{url:"assets/TrashSection-BUBYGX2W.js",revision:null},{url:"assets/TypeIcon-BVjA6Giv.js",revision:null},{url:"assets/UserMenu-DNhIX74I.js",revision:null},{url:"assets/UsersSection-ChYIZe4k.js",revision:null},{url:"assets/accounts-Bvv-4rfF.js",revision:null},{url:"assets/format-DlcQAHkT.js",revision:null},{url:"assets/index-BRPvxX2q.js",revision:null},{url:"assets/index-DjYquVYC.css",revision:null},{url:"assets/linkapi-NztgtI_V.js",revision:null},{url:"assets/problems-C1bBb96U.js",revision:null},{url:"assets/roles-BI4mdypN.js",revision:null},{url:"assets/transport-B94b0q7b.js",revision:null}];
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
