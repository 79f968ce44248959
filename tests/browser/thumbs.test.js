// Thumbnails in the file manager: a picture uploaded through the Upload
// button comes back as a drawn thumbnail of the box's size in the grid and
// the list, while an encrypted file, a damaged picture and one too large to
// draw keep their type tiles with the reason as the tooltip, in English and
// Turkish.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { deflateSync } from "node:zlib";
import { listed, openDrive, row } from "./drive.js";
import { ARTEFACTS, eventually, speak, sql, withChromium } from "./harness.js";

const onFreshServer = withChromium();

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return (c ^ 0xffffffff) >>> 0;
}

// An opaque w×h PNG with a diagonal gradient (only its header when not
// pixels).
function png(w, h, pixels = true) {
  const raw = Buffer.alloc(pixels ? (w * 3 + 1) * h : 0);
  for (let y = 0; pixels && y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const at = y * (w * 3 + 1) + 1 + x * 3;
      raw[at] = (x * 255) / w;
      raw[at + 1] = (y * 255) / h;
      raw[at + 2] = 160;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

async function upload(page, files) {
  const chooser = page.waitForEvent("filechooser");
  await page.click("[role=toolbar] button:has-text('Upload'), [role=toolbar] button:has-text('Yükle')");
  await (await chooser).setFiles(files);
}

const tileImage = (name) => `${row(name)} .fm-tile img`;
const natural = (page, name) =>
  page.$eval(tileImage(name), (img) => (img.complete ? [img.naturalWidth, img.naturalHeight] : [0, 0]));

describe("thumbnails in the file manager", () => {
  for (const { locale, tip, corrupt, large } of [
    { locale: "en", tip: "No preview: the file is encrypted.", corrupt: "No preview: the file seems to be damaged.", large: "No preview: the file is too large to draw." },
    { locale: "tr", tip: "Önizleme yok: dosya şifreli.", corrupt: "Önizleme yok: dosya bozuk görünüyor.", large: "Önizleme yok: dosya çizilemeyecek kadar büyük." },
  ]) {
    test(`an uploaded picture is drawn, an encrypted file keeps its type (${locale})`, (t) =>
      onFreshServer(
        t,
        { name: `browser_thumbs_${locale}`, env: { TAVMO_DEFAULT_STORAGE_NAME: "Files" } },
        async (page, srv) => {
          if (locale !== "en") await speak(srv, locale);
          await openDrive(page, srv, "/drive/Files/");
          await upload(page, [
            { name: "photo.png", mimeType: "image/png", buffer: png(800, 600) },
            { name: "sealed.tve", mimeType: "application/octet-stream", buffer: Buffer.from("tavmotve sealed body") },
            { name: "broken.jpg", mimeType: "image/jpeg", buffer: Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from("not the rest of a picture")]) },
            { name: "huge.png", mimeType: "image/png", buffer: png(30000, 30000, false) },
          ]);
          await eventually(async () => (await listed(page)).length === 4, "four tiles");
          await eventually(
            () => sql(srv, "SELECT count(*) FROM thumbnails WHERE state IN ('ready','skipped','failed')") === "4",
            "every row settled",
          );
          // The next visit lists the picture's signed address.
          await page.reload();
          await page.waitForSelector(tileImage("photo.png"));
          await eventually(async () => (await natural(page, "photo.png"))[0] > 0, "the thumbnail loaded");
          assert.deepEqual(await natural(page, "photo.png"), [320, 240]);
          assert.equal(await page.$(tileImage("sealed.tve")), null, "no picture for the encrypted file");
          assert.ok(await page.$(`${row("sealed.tve")} .fm-tile .type-icon, ${row("sealed.tve")} .fm-tile svg`));
          assert.equal(await page.getAttribute(`${row("sealed.tve")} .fm-tile`, "title"), tip);
          assert.equal(await page.getAttribute(`${row("broken.jpg")} .fm-tile`, "title"), corrupt);
          assert.equal(await page.getAttribute(`${row("huge.png")} .fm-tile`, "title"), large);
          await page.screenshot({ path: join(ARTEFACTS, `thumbs-grid-${locale}.png`) });

          // The list shows the same picture in its small box, and so does a
          // narrow screen.
          await page.setViewportSize({ width: 390, height: 760 });
          await page.goto(`${srv.origin}/drive/Files/?view=list`);
          await page.waitForSelector(tileImage("photo.png"));
          assert.ok(await page.$(".fm-list"), "the list view");
          await eventually(async () => (await natural(page, "photo.png"))[0] === 320, "the list's thumbnail loaded");
          await page.screenshot({ path: join(ARTEFACTS, `thumbs-narrow-${locale}.png`) });
        },
      ));
  }
});
