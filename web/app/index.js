// The launcher page: the device's visible applications, the cloud state and
// the banner image. Plain JavaScript, no framework; every label is inserted
// as text, and only http(s) or relative URLs become links or icons.

const APPS_POLL_MS = 3000;
const STATE_POLL_MS = 300000;
const CALL_TIMEOUT_MS = 60000;
const MAX_FILE_BYTES = 41943040;
const MAX_PIXELS = 120000000;
const MAX_SIDE = 2048;
const HEADER_LOGO = "/device-assets/header-logo";

const $ = (id) => document.getElementById(id);

function baseUrl() {
  const stored = window.localStorage.getItem("core_api_url");
  return stored ? stored.replace(/\/+$/, "") : "";
}

// One call to the agent: 60 s time-out, JSON by default, the stored bearer token.
async function call(path, { method = "GET", body, contentType } = {}) {
  const headers = { Accept: "application/json", "Content-Type": contentType || "application/json" };
  const token = window.localStorage.getItem("auth_token");
  if (token) headers.Authorization = `Bearer ${token}`;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), CALL_TIMEOUT_MS);
  try {
    return await fetch(baseUrl() + path, { method, headers, body, signal: ctl.signal, cache: "no-store" });
  } finally {
    clearTimeout(timer);
  }
}

// http(s) URLs and relative references only: no javascript:, data: or other schemes.
export function safeUrl(value) {
  if (typeof value !== "string") return null;
  const v = value.trim();
  if (v === "" || /[\u0000-\u001f]/.test(v)) return null;
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(v);
  if (scheme) return /^https?$/i.test(scheme[1]) ? v : null;
  return v;
}

// ---- applications ----

const view = { apps: [], query: "" };

function render() {
  const list = $("apps");
  const q = view.query.trim().toLowerCase();
  const shown = view.apps
    .map((app, i) => ({ app, label: app.name ? String(app.name) : `App #${i + 1}` }))
    .filter(({ app }) => app.isVisible !== false)
    .filter(({ label }) => q === "" || label.toLowerCase().includes(q));
  const items = shown.map(({ app, label }) => {
    const li = document.createElement("li");
    li.className = "app";
    const url = safeUrl(app.appUrl);
    const box = document.createElement(url ? "a" : "div");
    if (url) {
      box.href = url;
      box.target = "_blank";
      box.rel = "noopener noreferrer";
    } else {
      box.className = "plain";
    }
    const icon = app.appIcon && app.appIcon !== "none" ? safeUrl(app.appIcon) : null;
    if (icon) {
      const img = document.createElement("img");
      img.className = "app-icon";
      img.alt = "";
      img.src = icon;
      box.append(img);
    } else {
      const letter = document.createElement("span");
      letter.className = "app-letter";
      letter.textContent = label.charAt(0).toUpperCase();
      box.append(letter);
    }
    const name = document.createElement("span");
    name.className = "app-name";
    name.textContent = label;
    box.append(name);
    li.append(box);
    return li;
  });
  list.replaceChildren(...items);
  $("no-apps").hidden = items.length > 0;
}

async function refreshApps() {
  try {
    const res = await call("/apps");
    if (!res.ok) return; // keep the last list on screen
    const data = await res.json();
    const apps = (data && data.apps) || {};
    view.apps = Array.isArray(apps.list) ? apps.list : [];
    const name = typeof apps.deviceName === "string" ? apps.deviceName : "";
    $("device-name").textContent = name || "Velquor";
    render();
  } catch {
    // A failed poll leaves the last list; the next one tries again.
  }
}

// ---- cloud state ----

let cloudState = "unknown";

function showState() {
  const el = $("cloud-state");
  const offline = !navigator.onLine || cloudState === "offline";
  const online = navigator.onLine && cloudState === "online";
  el.textContent = offline ? "Cloud offline" : online ? "Cloud online" : "Checking cloud…";
  el.className = `state ${offline ? "state-offline" : online ? "state-online" : "state-unknown"}`;
  el.dataset.state = offline ? "offline" : online ? "online" : "unknown";
}

async function refreshState() {
  try {
    const res = await call("/state");
    if (res.ok) {
      const data = await res.json();
      if (data && typeof data.state === "string") cloudState = data.state;
    }
  } catch {
    // unknown until the next poll
  }
  showState();
}

// ---- banner ----

function notice(text) {
  const el = $("notice");
  el.textContent = text || "";
  el.hidden = !text;
}

function showBanner(version) {
  const img = $("banner-img");
  const suffix = version ? `?v=${encodeURIComponent(version)}` : "";
  img.src = `${baseUrl()}${HEADER_LOGO}${suffix}`;
}

function bannerLoaded(ok) {
  $("banner").hidden = !ok;
  $("remove-button").hidden = !ok;
  if (!ok) $("banner-img").removeAttribute("src");
}

// The pixel size from a PNG, JPEG or WebP header, or null.
export function headerSize(bytes) {
  const b = bytes;
  const n = b.length;
  const be16 = (i) => (b[i] << 8) | b[i + 1];
  const be32 = (i) => ((b[i] << 24) >>> 0) + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
  const le16 = (i) => b[i] | (b[i + 1] << 8);
  const le24 = (i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
  if (n >= 24 && b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47 &&
      String.fromCharCode(b[12], b[13], b[14], b[15]) === "IHDR") {
    return { width: be32(16), height: be32(20) };
  }
  if (n >= 6 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) {
    let pos = 2;
    while (pos + 3 < n) {
      if (b[pos] !== 0xff) { pos += 1; continue; }
      let m = pos + 1;
      while (m < n && b[m] === 0xff) m += 1;
      if (m >= n) return null;
      const marker = b[m];
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd9)) { pos = m + 1; continue; }
      if (m + 2 >= n) return null;
      const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (sof) return m + 8 > n ? null : { width: be16(m + 6), height: be16(m + 4) };
      pos = m + 1 + be16(m + 1);
    }
    return null;
  }
  if (n >= 30 && String.fromCharCode(b[0], b[1], b[2], b[3]) === "RIFF" &&
      String.fromCharCode(b[8], b[9], b[10], b[11]) === "WEBP" &&
      String.fromCharCode(b[12], b[13], b[14]) === "VP8") {
    const f = String.fromCharCode(b[15]);
    if (f === " " && b[23] === 0x9d && b[24] === 0x01 && b[25] === 0x2a) {
      return { width: le16(26) & 0x3fff, height: le16(28) & 0x3fff };
    }
    if (f === "L" && b[20] === 0x2f) {
      const bits = (b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24)) >>> 0;
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    if (f === "X") return { width: 1 + le24(24), height: 1 + le24(27) };
  }
  return null;
}

function canvasBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

// Scales the image so its longer side is at most 2048 px and re-encodes it:
// WebP where the browser can encode it, else PNG.
async function prepareUpload(file) {
  if (file.size > MAX_FILE_BYTES) throw new Error("The image file is larger than 40 MiB.");
  const head = new Uint8Array(await file.slice(0, 65536).arrayBuffer());
  // The header's pixel size is checked before anything is decoded.
  const declared = headerSize(head);
  if (declared && declared.width * declared.height > MAX_PIXELS) throw new Error("The image has too many pixels.");
  const bitmap = await createImageBitmap(file).catch(() => null);
  if (!bitmap) throw new Error("The browser could not decode the image.");
  if (bitmap.width * bitmap.height > MAX_PIXELS) {
    bitmap.close();
    throw new Error("The image has too many pixels.");
  }
  const scale = Math.min(1, MAX_SIDE / Math.max(bitmap.width, bitmap.height));
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.round(bitmap.width * scale));
  canvas.height = Math.max(1, Math.round(bitmap.height * scale));
  canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
  bitmap.close();
  let blob = await canvasBlob(canvas, "image/webp", 0.9);
  if (!blob || blob.type !== "image/webp") blob = await canvasBlob(canvas, "image/png");
  if (!blob) throw new Error("The browser could not encode the image.");
  return blob;
}

async function upload(file) {
  notice("");
  let blob;
  try {
    blob = await prepareUpload(file);
  } catch (e) {
    notice(e.message);
    return;
  }
  try {
    const res = await call(HEADER_LOGO, {
      method: "POST", body: blob, contentType: blob.type || "application/octet-stream",
    });
    if (!res.ok) {
      notice((await res.text()) || `Upload failed (${res.status})`);
      return;
    }
    const answer = await res.json();
    showBanner(answer.sha256);
  } catch (e) {
    notice(`Upload failed: ${e.message}`);
  }
}

async function removeBanner() {
  notice("");
  try {
    const res = await call(HEADER_LOGO, { method: "DELETE" });
    if (!res.ok) {
      notice((await res.text()) || `Removal failed (${res.status})`);
      return;
    }
    bannerLoaded(false);
  } catch (e) {
    notice(`Removal failed: ${e.message}`);
  }
}

// ---- start ----

function start() {
  const img = $("banner-img");
  img.addEventListener("load", () => bannerLoaded(true));
  img.addEventListener("error", () => bannerLoaded(false));
  showBanner();

  $("upload-input").addEventListener("change", (ev) => {
    const file = ev.target.files && ev.target.files[0];
    ev.target.value = "";
    if (file) upload(file);
  });
  const dialog = $("confirm-dialog");
  $("remove-button").addEventListener("click", () => {
    dialog.returnValue = "";
    dialog.showModal();
  });
  dialog.addEventListener("close", () => {
    if (dialog.returnValue === "remove") removeBanner();
  });
  $("search").addEventListener("input", (ev) => {
    view.query = ev.target.value;
    render();
  });
  window.addEventListener("online", showState);
  window.addEventListener("offline", showState);

  refreshApps();
  refreshState();
  setInterval(refreshApps, APPS_POLL_MS);
  setInterval(refreshState, STATE_POLL_MS);
}

start();
