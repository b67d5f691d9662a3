// Drives the launcher page in Debian's Chromium against a running agent.
// Started by tests/e2e/test_web_page.py, which prepares the agent, the
// simulated cloud and the labelled containers, and passes in env:
//   VQ_PAGE_URL      the agent's page, e.g. http://127.0.0.1:8523/
//   VQ_EXPECT        JSON {deviceName, visible: [names], hidden: [names], state}
//   VQ_STEP          "full" (apps, state, upload, removal) or "offline"
//   VQ_ASSETS_DIR    the agent's asset directory (manifest checks)
//   VQ_UPLOAD_FILE   a large PNG to upload (full step)
//   VQ_SCREENSHOT    where to keep a screenshot
//   VQ_CHROMIUM      the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const pageUrl = process.env.VQ_PAGE_URL;
const expect = JSON.parse(process.env.VQ_EXPECT || "{}");
const step = process.env.VQ_STEP || "full";
const logoUrl = new URL("/device-assets/header-logo", pageUrl).href;
const TIMEOUT = 20000;

function log(text) {
  process.stdout.write(`[browser] ${text}\n`);
}

function readManifest() {
  const p = join(process.env.VQ_ASSETS_DIR, "assets.json");
  return existsSync(p) ? JSON.parse(readFileSync(p, "utf8")) : {};
}

// The pixel size of a VP8, VP8L or VP8X WebP file.
function webpSize(b) {
  assert.equal(b.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(b.subarray(8, 12).toString("latin1"), "WEBP");
  const f = b.subarray(12, 16).toString("latin1");
  if (f === "VP8 ") return { width: b.readUInt16LE(26) & 0x3fff, height: b.readUInt16LE(28) & 0x3fff };
  if (f === "VP8L") {
    const bits = b.readUInt32LE(21);
    return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (f === "VP8X") return { width: 1 + b.readUIntLE(24, 3), height: 1 + b.readUIntLE(27, 3) };
  throw new Error(`unknown WebP chunk ${f}`);
}

const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({
  executablePath: process.env.VQ_CHROMIUM || "/usr/bin/chromium",
  args: [...args, "--disable-gpu", "--disable-dev-shm-usage"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
page.setDefaultTimeout(TIMEOUT);

// Console errors, less the one a missing banner causes on purpose: the page
// asks for the logo and hides the banner when the agent has none (404).
const consoleErrors = [];
page.on("console", (m) => {
  if (m.type() !== "error") return;
  const where = m.location().url || "";
  if (where.startsWith(logoUrl) && /404/.test(m.text())) return;
  consoleErrors.push(`${m.text()} (${where})`);
});
page.on("pageerror", (e) => consoleErrors.push(String(e)));
const fileAnswers = new Map();
page.on("response", (r) => {
  const u = new URL(r.url());
  if (u.origin === new URL(pageUrl).origin && !["/apps", "/state"].includes(u.pathname) &&
      !u.pathname.startsWith("/device-assets/")) {
    fileAnswers.set(u.pathname, r.status());
  }
});

async function appNames() {
  return page.locator("#apps .app-name").allTextContents();
}

try {
  await page.goto(pageUrl);
  assert.equal(await page.title(), "velquor os");

  if (step === "offline") {
    await page.locator('#cloud-state[data-state="offline"]').waitFor();
    log("the agent's offline state is shown");
  } else {
    // Applications: visible ones listed by name, hidden ones left out.
    for (const name of expect.visible) {
      await page.locator("#apps .app-name", { hasText: name }).first().waitFor();
    }
    const names = await appNames();
    for (const name of expect.hidden) assert.ok(!names.includes(name), `hidden app ${name} is listed`);
    await page.waitForFunction((n) => document.getElementById("device-name").textContent === n, expect.deviceName);
    // Links and icons only for http(s) or relative URLs.
    for (const name of expect.linked || []) {
      assert.equal(await page.locator(".app", { hasText: name }).locator("a[href]").count(), 1, `${name} has no link`);
    }
    for (const name of expect.unlinked || []) {
      const app = page.locator(".app", { hasText: name });
      assert.equal(await app.locator("a").count(), 0, `${name} became a link`);
      assert.equal(await app.locator("img").count(), 0, `${name} got an icon`);
    }
    log(`apps shown: ${names.join(", ")}`);

    // Cloud state, then the browser itself going offline and back.
    await page.locator(`#cloud-state[data-state="${expect.state}"]`).waitFor();
    await context.setOffline(true);
    await page.locator('#cloud-state[data-state="offline"]').waitFor();
    await context.setOffline(false);
    await page.locator(`#cloud-state[data-state="${expect.state}"]`).waitFor();

    // Every file the page loaded, and every icon it links, answers 200.
    const icons = await page.locator('link[rel="icon"]').evaluateAll((ls) => ls.map((l) => l.href));
    for (const href of icons) {
      const r = await context.request.get(href);
      assert.equal(r.status(), 200, href);
    }
    assert.ok(fileAnswers.size >= 3, `page files seen: ${[...fileAnswers.keys()]}`);
    for (const [path, status] of fileAnswers) assert.equal(status, 200, `${path} answered ${status}`);

    // Upload: the page scales the image to 2048 px and re-encodes it as WebP.
    assert.ok(await page.locator("#banner").isHidden(), "banner shown before any upload");
    const uploaded = page.waitForResponse((r) => r.url() === logoUrl && r.request().method() === "POST",
                                          { timeout: 60000 });
    await page.setInputFiles("#upload-input", process.env.VQ_UPLOAD_FILE);
    const answer = await uploaded;
    assert.equal(answer.status(), 200, await answer.text());
    const body = await answer.json();
    assert.equal(body.mime, "image/webp");
    await page.locator("#banner").waitFor({ state: "visible" });
    const natural = await page.locator("#banner-img").evaluate((img) => [img.naturalWidth, img.naturalHeight, img.src]);
    assert.equal(natural[0], 2048);
    assert.equal(natural[1], 683);
    assert.ok(natural[2].endsWith(`?v=${body.sha256}`), natural[2]);

    const entry = readManifest()["header-logo"];
    assert.ok(entry, "manifest has no header-logo entry");
    assert.equal(entry.ext, "webp");
    assert.equal(entry.mime, "image/webp");
    assert.equal(entry.sha256, body.sha256);
    assert.equal(entry.bytes, body.bytes);
    const served = await context.request.get(logoUrl);
    assert.equal(served.status(), 200);
    assert.equal(served.headers()["content-type"], "image/webp");
    const bytes = await served.body();
    assert.equal(bytes.length, entry.bytes);
    assert.equal(createHash("sha256").update(bytes).digest("hex"), entry.sha256);
    assert.deepEqual(webpSize(bytes), { width: 2048, height: 683 });
    log(`uploaded ${entry.bytes} bytes of WebP, 2048 x 683`);
    if (process.env.VQ_SCREENSHOT) await page.screenshot({ path: process.env.VQ_SCREENSHOT, fullPage: true });

    // Removal through the dialog.
    await page.click("#remove-button");
    await page.locator("#confirm-dialog").waitFor({ state: "visible" });
    await page.click("#confirm-remove");
    await page.locator("#banner").waitFor({ state: "hidden" });
    const gone = await context.request.get(logoUrl);
    assert.equal(gone.status(), 404);
    assert.equal(await gone.text(), "No header logo set");
    assert.equal(readManifest()["header-logo"], undefined);
    log("removed through the dialog");

    // The page refuses an image of too many pixels before sending anything.
    let posted = false;
    page.on("request", (r) => { if (r.url() === logoUrl && r.method() === "POST") posted = true; });
    const huge = Buffer.from("89504e470d0a1a0a0000000d49484452000186a0000186a00802000000", "hex");
    await page.setInputFiles("#upload-input", { name: "huge.png", mimeType: "image/png", buffer: huge });
    await page.locator("#notice", { hasText: "The image has too many pixels." }).waitFor();
    assert.equal(posted, false);
    assert.ok(await page.locator("#banner").isHidden());
  }
  assert.deepEqual(consoleErrors, [], "console errors");
  log("ok");
} catch (e) {
  if (process.env.VQ_SCREENSHOT) await page.screenshot({ path: process.env.VQ_SCREENSHOT + ".failed.png" }).catch(() => {});
  console.error(e);
  process.exitCode = 1;
} finally {
  await browser.close();
}
