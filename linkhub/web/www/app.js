// The module's page: live status from /api/status, the settings routes and
// the board console. Everything from the device is shown with textContent.
"use strict";

const $ = (id) => document.getElementById(id);
const POLL_MS = 1500;

function setText(id, text) { $(id).textContent = text; }
function pill(el, text, cls) { el.textContent = text; el.className = "pill " + (cls || ""); }

function fmtBytes(n) {
  if (n == null) return "-";
  if (n < 10000) return n + " B";
  if (n < 10e6) return (n / 1024).toFixed(1) + " KiB";
  return (n / 1048576).toFixed(1) + " MiB";
}

function fmtAge(ms) {
  if (ms == null) return "never";
  if (ms < 1000) return "now";
  const s = Math.round(ms / 1000);
  return s < 120 ? s + " s ago" : Math.round(s / 60) + " min ago";
}

// ---- status

// Per-type rates are frames counted over the polls of the last 30 s, and
// shown once they span 10 s: a caster sends some types only every 5 to 10 s,
// and a rate between two polls (1.5 s apart) reads 0 for them most of the time.
const RTCM_WINDOW_MS = 30000, RTCM_MIN_SPAN_MS = 10000;
const rtcmPolls = []; // {time_ms, counts: Map(type -> frames)}, oldest first

// Rates (frames per second, by type) from the oldest poll in the window to
// this one; empty while the polls span less than RTCM_MIN_SPAN_MS.
function rtcmRates(polls, now, counts) {
  while (polls.length && now - polls[0].time_ms > RTCM_WINDOW_MS) polls.shift();
  const rates = new Map(), old = polls[0];
  if (old && now - old.time_ms >= RTCM_MIN_SPAN_MS) {
    for (const [type, frames] of counts)
      rates.set(type, Math.max(0, frames - (old.counts.get(type) || 0)) / ((now - old.time_ms) / 1000));
  }
  if (!polls.length || now > polls[polls.length - 1].time_ms) polls.push({ time_ms: now, counts });
  return rates;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const c of cells) {
    const td = document.createElement("td");
    if (c instanceof Node) td.appendChild(c); else td.textContent = c;
    tr.appendChild(td);
  }
  return tr;
}

function span(text, cls) {
  const s = document.createElement("span");
  s.textContent = text;
  if (cls) s.className = cls;
  return s;
}

function showNtrip(n, now) {
  const st = $("ntrip-state");
  if (!n.enabled) pill(st, "off");
  else if (n.connected) pill(st, "connected", "ok");
  else pill(st, n.state === "idle" ? "disconnected" : n.state, "bad");
  setText("ntrip-rate", n.bytes_per_sec);
  setText("ntrip-caster", n.caster ? n.caster + ":" + n.port : "-");
  setText("ntrip-mount", n.mountpoint || "-");
  setText("ntrip-age", fmtAge(n.last_correction_age_ms));
  setText("ntrip-total", fmtBytes(n.bytes_total));
  setText("ntrip-mode", n.work_mode || "-");
  drawPlot(n.bytes_per_sec_history);

  const rtcmRate = rtcmRates(rtcmPolls, now, new Map(n.rtcm.map((t) => [t.type, t.frames])));
  const body = $("rtcm");
  body.replaceChildren(...n.rtcm.map((t) => {
    const r = rtcmRate.get(t.type);
    return row([t.type === 0 ? "other" : String(t.type), String(t.frames), r == null ? "-" : r.toFixed(2)]);
  }));
}

function drawPlot(hist) {
  const cv = $("plot");
  const w = cv.clientWidth || cv.width, h = cv.height;
  if (cv.width !== w) cv.width = w;
  const g = cv.getContext("2d");
  g.clearRect(0, 0, w, h);
  const max = Math.max(100, ...hist);
  g.strokeStyle = "#ccd";
  g.fillStyle = "#667";
  g.font = "11px sans-serif";
  g.beginPath(); g.moveTo(0, 14.5); g.lineTo(w, 14.5); g.stroke();
  g.fillText(max + " B/s", 4, 11);
  g.fillText(hist.length + " s", w - 40, h - 4);
  g.strokeStyle = "#2a6fb3";
  g.lineWidth = 1.5;
  g.beginPath();
  hist.forEach((v, i) => {
    const x = (i / Math.max(1, hist.length - 1)) * (w - 1);
    const y = h - 2 - (v / max) * (h - 18);
    if (i) g.lineTo(x, y); else g.moveTo(x, y);
  });
  g.stroke();
}

function showLinks(links, caster) {
  $("links").replaceChildren(...links.map((l) => {
    let state;
    if (l.mode === "OFF") state = span("off");
    else if (l.connected === true) state = span("connected", "pill ok");
    else if (l.connected === false || l.alarm) state = span("not connected", "pill bad");
    else state = span("configured", "pill");
    const peer = l.mode === "OFF" ? "" : (l.host ? l.host + ":" : "port ") + l.port;
    return row([String(l.slot + 1), l.mode, peer, l.mode === "OFF" ? "" : l.data, state, fmtBytes(l.bytes_sent)]);
  }));
  let text = "off";
  if (caster.enabled) text = (caster.uploading ? "uploading" : "not connected") + " to mount point " + caster.mountpoint;
  if (caster.bytes_sent != null) text += ", " + fmtBytes(caster.bytes_sent) + " sent";
  setText("caster", text);
}

function showModule(m, sd) {
  setText("m-signal", m.signal || "-");
  setText("m-reg", m.registration || "-");
  setText("m-sim", m.sim || "-");
  setText("m-model", m.model || "-");
  setText("m-imei", m.imei || "-");
  setText("m-iccid", m.iccid || "-");
  setText("m-sw", m.software || "-");
  setText("m-sd", sd.total ? sd.used + " of " + sd.total + " KiB used" : "no card");
}

function showStatus(s) {
  const a = $("alarm");
  a.hidden = !s.alarm.mask;
  a.textContent = s.alarm.mask ? "Alarm: " + s.alarm.text.trim() : "";
  showNtrip(s.ntrip, s.time_ms);
  showLinks(s.links, s.caster_upload);
  showModule(s.module, s.sd);
  showReceiver(s);
}

async function poll() {
  try {
    const r = await fetch("/api/status", { cache: "no-store" });
    if (!r.ok) throw new Error("HTTP " + r.status);
    showStatus(await r.json());
    pill($("live"), "live", "ok");
  } catch (e) {
    pill($("live"), "no answer", "bad");
  }
  setTimeout(poll, POLL_MS);
}

// ---- settings routes

// The routes answer JSON-like text (some with bare text or raw line breaks
// inside): take one member's value leniently.
function member(text, name) {
  const m = new RegExp('"' + name + '"\\s*:\\s*("((?:[^"\\\\]|\\\\.)*)"|(-?\\d+)|([^}]*))', "i").exec(text);
  if (!m) return null;
  if (m[2] != null) return m[2];
  if (m[3] != null) return m[3];
  return m[4].trim();
}

// POSTs the fields as an URL-encoded body; returns {ok, text, body}.
async function post(route, fields) {
  const body = new URLSearchParams(fields || {}).toString();
  let r;
  try {
    // X-Requested-With: a refusal comes without the browser's own login
    // dialog; the page has its login form (admin.js).
    r = await fetch(route, { method: "POST", body, headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Requested-With": "fetch" } });
  } catch (e) {
    return { ok: false, text: "no answer from the module", body: "" };
  }
  const text = await r.text();
  if (r.status === 404 && !member(text, "msg")) return { ok: false, text: "not available on this module", body: text };
  const code = member(text, "code");
  const msg = member(text, "msg");
  const ok = r.ok && (code == null || code === "200");
  return { ok, text: msg || member(text, "data") || ("HTTP " + r.status), body: text };
}

function result(id, res) {
  const el = $(id);
  el.textContent = res.text;
  el.className = "result " + (res.ok ? "fine" : "err");
}

function formFields(form, names) {
  const out = {};
  for (const n of names) out[n] = form.elements[n].value;
  return out;
}

function wifiFieldsShown() {
  const f = $("wifi-form");
  const t = f.elements.type.value;
  f.querySelector(".ap").hidden = t === "sta";
  f.querySelector(".sta").hidden = t === "ap";
}

$("wifi-form").elements.type.onchange = wifiFieldsShown;
$("wifi-form").onsubmit = async (e) => {
  e.preventDefault();
  const f = e.target;
  const t = f.elements.type.value;
  let names = ["type"];
  if (t !== "sta") names = names.concat(["ap_ssid", "ap_passwd", "auth_type", "encrypt_mode", "channel", "band"]);
  if (t !== "ap") names = names.concat(["sta_ssid", "sta_passwd"]);
  result("wifi-result", { ok: true, text: "applying..." });
  result("wifi-result", await post("/api/setWifi", formFields(f, names)));
};
$("wifi-read").onclick = async () => {
  const res = await post("/api/getWifi");
  result("wifi-result", res);
  if (!res.ok) return;
  const f = $("wifi-form");
  for (const n of ["type", "ap_ssid", "ap_passwd", "auth_type", "encrypt_mode", "channel", "band", "sta_ssid", "sta_passwd"]) {
    const v = member(res.body, n);
    if (v != null && f.elements[n]) f.elements[n].value = v;
  }
  wifiFieldsShown();
};
$("channel-form").onsubmit = async (e) => {
  e.preventDefault();
  result("channel-result", await post("/api/setwifichannel", formFields(e.target, ["channel"])));
};
$("apn-form").onsubmit = async (e) => {
  e.preventDefault();
  result("apn-result", await post("/api/setApnAuthType", formFields(e.target, ["auth_type"])));
};
$("apn-read").onclick = async () => {
  const res = await post("/api/getApnAuthType");
  result("apn-result", res);
  const v = member(res.body, "apn_auth_type");
  if (res.ok && v != null) $("apn-form").elements.auth_type.value = v;
};
$("share-form").onsubmit = async (e) => {
  e.preventDefault();
  result("share-result", await post("/api/setsharenetwork", formFields(e.target, ["isshare"])));
};
$("net-refresh").onclick = async () => {
  const res = await post("/api/getnetworkinfo");
  setText("m-net", res.ok ? member(res.body, "IP") + ", received " + member(res.body, "RX") +
          " B, sent " + member(res.body, "TX") + " B" : res.text);
};

// "@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,M1:RTCM 3.2|M2:RTCM 3*XX"
function mountList(data) {
  const start = data.indexOf("SOURCETABLE,OK,");
  if (start < 0) return [];
  let list = data.slice(start + 15);
  const star = list.lastIndexOf("*");
  if (star >= 0) list = list.slice(0, star);
  return list.split("|").filter((x) => x).map((x) => {
    const i = x.indexOf(":");
    return i < 0 ? [x, ""] : [x.slice(0, i), x.slice(i + 1)];
  });
}

$("mount-get").onclick = async () => {
  result("mount-result", { ok: true, text: "asking the caster (up to a minute)..." });
  $("mount-get").disabled = true;
  const res = await post("/api/getMount");
  $("mount-get").disabled = false;
  const data = member(res.body, "data") || "";
  const mounts = res.ok ? mountList(data) : [];
  result("mount-result", res.ok ? { ok: true, text: mounts.length + " mount points" } : res);
  $("mounts").replaceChildren(...mounts.map(([name, fmt]) => {
    const li = document.createElement("li");
    li.appendChild(span(name, "mount"));
    li.appendChild(document.createTextNode(fmt ? " (" + fmt + ")" : ""));
    return li;
  }));
};
$("rinex-form").onsubmit = async (e) => {
  e.preventDefault();
  result("rinex-result", { ok: true, text: "converting..." });
  result("rinex-result", await post("/api/toRinex", formFields(e.target, ["filePath"])));
};

// ---- board console (WebSocket byte bridge)

const KEEP = 20000;
let consoleText = "", consoleTotal = 0, ws = null;

function openConsole() {
  ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/websocket");
  ws.binaryType = "arraybuffer";
  ws.onopen = () => setText("ws-state", "open");
  ws.onclose = () => { setText("ws-state", "closed, reconnecting"); setTimeout(openConsole, 3000); };
  ws.onmessage = (ev) => {
    const bytes = new Uint8Array(typeof ev.data === "string" ? new TextEncoder().encode(ev.data) : ev.data);
    consoleTotal += bytes.length;
    setText("ws-count", consoleTotal);
    let s = "";
    for (const b of bytes) s += (b === 10 || (b >= 32 && b < 127)) ? String.fromCharCode(b) : (b === 13 ? "" : ".");
    consoleText = (consoleText + s).slice(-KEEP);
    const el = $("stream");
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 20;
    el.textContent = consoleText;
    if (atEnd) el.scrollTop = el.scrollHeight;
  };
}

$("console-form").onsubmit = (e) => {
  e.preventDefault();
  const line = $("line").value;
  if (ws && ws.readyState === WebSocket.OPEN && line) {
    ws.send(new TextEncoder().encode(line + "\r\n"));
    $("line").value = "";
  }
};

wifiFieldsShown();
openConsole();
poll();
