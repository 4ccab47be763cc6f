// The challenge page's script. It is sent after a light minification that
// turns line breaks into spaces: every statement ends in a semicolon.
const statusEl = document.getElementById("pow-status");
const statsEl = document.getElementById("pow-stats");

const REASONS = {
  verification_failed: "This website is using a security service to protect itself from online attacks. The security challenge could not be verified. This can happen when automated tools are used, when the page was tampered with, or when suspicious activity came from your connection.",
  rate_limit: "This website is using a security service to protect itself from online attacks. Too many verification attempts came from your network in a short time.",
  error: "This website is using a security service to protect itself from online attacks. An error occurred while running the security challenge in your browser."
};

// Pointer behaviour from load on.
const motion = { moves: 0, touches: 0, speeds: [], teleports: 0, last: null };
window.addEventListener("mousemove", (ev) => {
  motion.moves++;
  const now = performance.now();
  if (motion.last) {
    const dt = now - motion.last.t;
    const dist = Math.hypot(ev.clientX - motion.last.x, ev.clientY - motion.last.y);
    if (dt > 0) motion.speeds.push(dist / dt);
    if (dist > 500 && dt < 16) motion.teleports++;
  }
  motion.last = { x: ev.clientX, y: ev.clientY, t: now };
}, { passive: true });
window.addEventListener("touchmove", () => { motion.touches++; }, { passive: true });

function setStatus(text) { statusEl.textContent = text; }
function setStats(text) { statsEl.textContent = text; }
function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
function randomPause() { return sleep(700 + Math.floor(Math.random() * 301)); }

function blockId() {
  const chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  let tail = "";
  for (let i = 0; i < 8; i++) tail += chars[Math.floor(Math.random() * 36)];
  return Date.now().toString(36) + "-" + tail;
}

function showBlocked(reason) {
  document.getElementById("pow-card").hidden = true;
  document.getElementById("pow-host").textContent = location.hostname;
  document.getElementById("pow-reason").textContent = REASONS[reason] || REASONS.error;
  document.getElementById("pow-block-id").textContent = blockId();
  document.getElementById("pow-blocked").hidden = false;
  document.title = "Access denied";
}

// Engine tests: legacy or emulated engines get these wrong.
function semanticTest() {
  return (1 << 31) === -2147483648 && Math.imul(0xffffffff, 5) === -5 && "\u{1F600}".length === 2;
}

function eventLoopTest() {
  return new Promise((resolve) => {
    const order = [];
    setTimeout(() => { order.push("timer"); resolve(order[0] === "promise"); }, 0);
    Promise.resolve().then(() => { order.push("promise"); });
  });
}

function safariOnApple(ua) {
  const platform = /Intel Mac OS X|CPU (iPhone |iPad )?OS/.test(ua);
  return platform && ua.includes("Safari") && !ua.includes("Chrome") && !ua.includes("Edg") && !ua.includes("Firefox");
}

function canvasScore() {
  try {
    const canvas = document.createElement("canvas");
    canvas.width = 20;
    canvas.height = 20;
    const ctx = canvas.getContext("2d");
    if (!ctx) return 1;
    ctx.font = "14px Arial";
    ctx.textBaseline = "top";
    ctx.fillText("\u{1F916}", 0, 0);
    const data = ctx.getImageData(0, 0, 10, 10).data;
    let sum = 0;
    for (let i = 0; i < data.length; i++) sum += data[i];
    return sum === 0 || sum === 2550 ? 1 : 0;
  } catch (e) {
    return 1;
  }
}

function webglScore() {
  try {
    const gl = document.createElement("canvas").getContext("webgl");
    if (!gl) return 0;
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    if (!info) return 0;
    const renderer = String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL) || "");
    const vendor = String(gl.getParameter(info.UNMASKED_VENDOR_WEBGL) || "");
    let score = 0;
    if (renderer.includes("SwiftShader")) score += 2;
    if (vendor.includes("VMware") || renderer.includes("llvmpipe")) score += 1;
    return score;
  } catch (e) {
    return 0;
  }
}

function clientScore(semanticOk, loopOk) {
  const ua = navigator.userAgent || "";
  const root = document.documentElement;
  let score = 0;
  if (!semanticOk) score += 3;
  if (!loopOk) score += 3;
  if (ua.includes("Chrome") && !window.chrome) score += 1;
  if (ua.includes("Firefox") && typeof window.InstallTrigger === "undefined") score += 1;
  if (safariOnApple(ua) && !window.safari) score += 1;
  if ((navigator.hardwareConcurrency || 0) <= 1) score += 1;
  if (navigator.webdriver === true) score += 1;
  if (!navigator.languages || navigator.languages.length === 0) score += 2;
  if (window.callPhantom || window._phantom || window.__nightmare) score += 3;
  if (window.Cypress || window.__puppeteer_evaluation_script__ || window.puppeteer) score += 3;
  if (window.Buffer || window.emit || window.spawn) score += 2;
  if (root.getAttribute("webdriver") !== null) score += 3;
  if (root.getAttribute("selenium") !== null) score += 3;
  if (screen.width === 0 || screen.height === 0) score += 1;
  if (window.outerWidth === 0 || screen.availWidth === 0) score += 1;
  if (!("onmousemove" in window) && !("ontouchstart" in window)) score += 1;
  if (!navigator.permissions || typeof navigator.permissions.query !== "function") score += 1;
  if (!navigator.mediaDevices) score += 1;
  if (typeof window.Notification === "undefined") score += 1;
  const stack = new Error("probe").stack;
  if (!stack || stack.split("\n").length < 2) score += 1;
  score += canvasScore();
  score += webglScore();
  if (motion.speeds.length > 10) {
    const mean = motion.speeds.reduce((a, b) => a + b, 0) / motion.speeds.length;
    const variance = motion.speeds.reduce((a, b) => a + (b - mean) * (b - mean), 0) / motion.speeds.length;
    if (variance < 0.0001) score += 1;
  }
  if (motion.teleports > 2) score += 1;
  return score;
}

// SHA-256 in script for pages outside a secure context (plain HTTP), where
// the browser offers no Web Crypto digest.
const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
]);

function rotr(x, n) { return (x >>> n) | (x << (32 - n)); }

const IV = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
const W = new Uint32Array(64);
const H = new Uint32Array(8);
let BUF = new Uint8Array(256);

// SHA-256 of the first len bytes of BUF into H; BUF is reused between calls
// so the search allocates nothing per try.
function sha256Buf(len) {
  const total = ((len + 9 + 63) >> 6) << 6;
  if (BUF.length < total) {
    const grown = new Uint8Array(total * 2);
    grown.set(BUF.subarray(0, len));
    BUF = grown;
  }
  BUF.fill(0, len, total);
  BUF[len] = 0x80;
  const bits = len * 8;
  BUF[total - 5] = Math.floor(bits / 0x100000000) & 0xff;
  BUF[total - 4] = (bits >>> 24) & 0xff;
  BUF[total - 3] = (bits >>> 16) & 0xff;
  BUF[total - 2] = (bits >>> 8) & 0xff;
  BUF[total - 1] = bits & 0xff;
  for (let i = 0; i < 8; i++) H[i] = IV[i];
  for (let off = 0; off < total; off += 64) {
    for (let i = 0; i < 16; i++) {
      const o = off + i * 4;
      W[i] = (BUF[o] << 24) | (BUF[o + 1] << 16) | (BUF[o + 2] << 8) | BUF[o + 3];
    }
    for (let i = 16; i < 64; i++) {
      const a15 = W[i - 15], a2 = W[i - 2];
      const s0 = rotr(a15, 7) ^ rotr(a15, 18) ^ (a15 >>> 3);
      const s1 = rotr(a2, 17) ^ rotr(a2, 19) ^ (a2 >>> 10);
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
    }
    let a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], k = H[7];
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    H[0] += a; H[1] += b; H[2] += c; H[3] += d; H[4] += e; H[5] += f; H[6] += g; H[7] += k;
  }
}

function sha256Script(bytes) {
  if (BUF.length < bytes.length + 72) BUF = new Uint8Array(bytes.length * 2 + 72);
  BUF.set(bytes);
  sha256Buf(bytes.length);
  return toHexWords(H);
}

// Whether H begins with n zero hex digits.
function leadingZeros(n) {
  for (let i = 0; i < n; i++) {
    if (((H[i >> 3] >>> (28 - 4 * (i & 7))) & 15) !== 0) return false;
  }
  return true;
}

// Tries nonces from..to-1 of the challenge in script; the nonce or -1.
function searchScript(prefix, from, to, n) {
  if (BUF.length < prefix.length + 96) BUF = new Uint8Array(prefix.length * 2 + 96);
  BUF.set(prefix);
  for (let nonce = from; nonce < to; nonce++) {
    const digits = String(nonce);
    let len = prefix.length;
    for (let i = 0; i < digits.length; i++) BUF[len++] = digits.charCodeAt(i);
    sha256Buf(len);
    if (leadingZeros(n)) return nonce;
  }
  return -1;
}

function toHexWords(words) {
  let out = "";
  for (let i = 0; i < words.length; i++) out += words[i].toString(16).padStart(8, "0");
  return out;
}

function toHexBytes(buf) {
  const bytes = new Uint8Array(buf);
  let out = "";
  for (let i = 0; i < bytes.length; i++) out += bytes[i].toString(16).padStart(2, "0");
  return out;
}

const encoder = new TextEncoder();
const subtle = window.crypto && window.crypto.subtle && typeof window.crypto.subtle.digest === "function" ? window.crypto.subtle : null;

async function sha256Hex(text) {
  const bytes = encoder.encode(text);
  if (subtle) return toHexBytes(await subtle.digest("SHA-256", bytes));
  return sha256Script(bytes);
}

async function post(headers) {
  const res = await fetch(location.href, { method: "POST", headers: headers, credentials: "same-origin", cache: "no-store" });
  const body = await res.text();
  return { res: res, body: body.trim() };
}

async function solve(challenge, difficulty) {
  const target = "0".repeat(difficulty);
  const prefix = encoder.encode(challenge);
  const started = performance.now();
  let nonce = 0;
  for (;;) {
    const end = nonce + 5000;
    let hit = -1;
    if (subtle) {
      for (; nonce < end && hit < 0; nonce++) {
        if ((await sha256Hex(challenge + nonce)).startsWith(target)) hit = nonce;
      }
    } else {
      hit = searchScript(prefix, nonce, end, difficulty);
      nonce = end;
    }
    if (hit >= 0) {
      const ms = performance.now() - started;
      setStats((hit + 1) + " hashes in " + (ms / 1000).toFixed(2) + "s");
      return { nonce: hit, ms: Math.round(ms) };
    }
    setStats("Checked " + nonce + " hashes...");
    await sleep(0);
  }
}

async function run() {
  const semanticOk = semanticTest();
  const loopOk = await eventLoopTest();
  setStatus("Loading tests and analyzing browser...");
  await randomPause();
  setStatus("Just hang on. We are almost there...");
  await randomPause();
  setStatus("Fetching challenge...");
  await randomPause();

  const first = await post({ "X-PoW-Client-Suspicion": String(clientScore(semanticOk, loopOk)) });
  if (first.res.status === 429) return showBlocked("rate_limit");
  if (first.body === "Verification required" || first.body === "Challenge expired") {
    setStatus("Challenge expired. Retrying...");
    return setTimeout(() => location.reload(), 2000);
  }
  const challenge = first.res.headers.get("X-PoW-Challenge");
  if (!first.res.ok || !challenge) return showBlocked("verification_failed");

  let difficulty = parseInt(challenge.split("-").pop(), 10);
  if (isNaN(difficulty)) difficulty = 3;
  difficulty = Math.min(7, Math.max(1, difficulty));
  setStatus("Computing proof-of-work (Difficulty: " + difficulty + ")...");
  const found = await solve(challenge, difficulty);

  setStatus("Verifying...");
  const second = await post({
    "X-PoW-Challenge": challenge,
    "X-PoW-Nonce": String(found.nonce),
    "X-PoW-Time": String(found.ms)
  });
  if (second.res.status === 204 || second.res.ok) {
    setStatus("Verification successful! Redirecting...");
    setStats("Waiting for server to respond...");
    document.getElementById("pow-spinner").hidden = true;
    document.getElementById("pow-check").hidden = false;
    return setTimeout(() => location.reload(), 1000);
  }
  if (second.res.status === 429) return showBlocked("rate_limit");
  if (second.body === "Verification required" || second.body === "Challenge expired") {
    setStatus("Verification required. Retrying...");
    return setTimeout(() => location.reload(), 2000);
  }
  return showBlocked("verification_failed");
}

run().catch(() => showBlocked("error"));
