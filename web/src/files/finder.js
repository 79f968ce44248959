// The file manager page with its component, loaded only once signed in.
import VueFinder from "vuefinder/dist/vuefinder";
import en from "vuefinder/dist/locales/en.js";
import tr from "vuefinder/dist/locales/tr.js";
import "vuefinder/dist/style.css";
import FilesPage from "./FilesPage.vue";

export { FilesPage };

// A delete here moves the items into the storage's trash.
const LOCALES = {
  en: { ...en, "This action cannot be undone.": "Deleted items go to the trash, where they can be restored." },
  tr: { ...tr, "This action cannot be undone.": "Silinen öğeler çöp kutusuna gider ve oradan geri alınabilir." },
};

// The component's language for the page's.
export function localeFor(lang) {
  return lang in LOCALES ? lang : "en";
}

// Only that one language is registered: the component then keeps it and
// offers no choice of its own.
export function install(app, locale) {
  app.use(VueFinder, { i18n: { [locale]: LOCALES[locale] } });
}
