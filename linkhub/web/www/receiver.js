// The receiver at a glance: the solution header, position and precision,
// sky plot, signal bars, the last hour's solution types, and the recording.
// app.js calls showReceiver() with every /api/status answer. Canvases are
// drawn by hand; what each one shows is also left in a data attribute.
"use strict";

const FIX_LABEL = { none: "NO FIX", single: "SINGLE", dgnss: "DGNSS", float: "RTK FLOAT", fixed: "RTK FIXED" };
const FIX_COLOUR = { none: "#b3261e", single: "#b07000", dgnss: "#b07000", float: "#b07000", fixed: "#2a7d3a" };
const SYS_COLOUR = { GPS: "#2a6fb3", GLONASS: "#c0392b", Galileo: "#2a8d5a", BeiDou: "#d98200",
                     QZSS: "#8e44ad", NavIC: "#16a2a2" };

const rx$ = (id) => document.getElementById(id);
function rxText(id, text) { rx$(id).textContent = text; }

function fmtSecs(s) {
  if (s < 90) return Math.round(s) + " s";
  if (s < 5400) return Math.round(s / 60) + " min";
  return (s / 3600).toFixed(1) + " h";
}

function fmtSize(n) {
  if (n == null) return "-";
  if (n < 10000) return n + " B";
  if (n < 10e6) return (n / 1024).toFixed(1) + " KiB";
  if (n < 10e9) return (n / 1048576).toFixed(1) + " MiB";
  return (n / 1073741824).toFixed(1) + " GiB";
}

function fmtDeg(v, pos, neg) {
  if (v == null) return "-";
  return Math.abs(v).toFixed(8) + "\u00b0 " + (v < 0 ? neg : pos);
}

// Canvas at its shown width (and the device's pixel ratio); returns the
// context in CSS pixels.
function canvasFor(cv, height) {
  const w = Math.max(100, Math.round(cv.clientWidth || cv.width));
  const ratio = window.devicePixelRatio || 1;
  if (cv.width !== Math.round(w * ratio) || cv.height !== Math.round(height * ratio)) {
    cv.width = Math.round(w * ratio);
    cv.height = Math.round(height * ratio);
  }
  const g = cv.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, height);
  return { g, w, h: height };
}

// ---- header line

function showFixBar(r, rec) {
  const bar = rx$("fixbar");
  const state = r.stale ? "stale" : r.fix;
  bar.dataset.fix = state;
  const fix = rx$("fix");
  if (r.stale) {
    fix.textContent = r.position_age_ms == null ? "NO DATA" : "NO POSITION for " + fmtSecs(r.position_age_ms / 1000);
    fix.style.background = FIX_COLOUR.none;
  } else {
    fix.textContent = FIX_LABEL[r.fix] + (r.fix === "none" && r.quality ? " (" + r.quality_text + ")" : "");
    fix.style.background = FIX_COLOUR[r.fix];
  }
  rxText("fb-sats", r.stale || r.satellites_used == null ? "-" : String(r.satellites_used));
  rxText("fb-age", r.stale || r.diff_age_s == null ? "-" : r.diff_age_s.toFixed(1) + " s");
  const el = rx$("fb-rec");
  let text = "NOT RECORDING", cls = "rec off";
  if (rec.on && rec.losing) { text = "REC: DATA LOST"; cls = "rec bad"; }
  else if (rec.on && rec.error) { text = "REC: WRITE FAILS"; cls = "rec bad"; }
  else if (rec.on) { text = "\u25cf REC"; cls = "rec on"; }
  el.textContent = text;
  el.className = cls;
  bar.dataset.recording = rec.on ? "on" : "off";
}

// ---- position

function showPosition(r) {
  rxText("rx-lat", fmtDeg(r.latitude, "N", "S"));
  rxText("rx-lon", fmtDeg(r.longitude, "E", "W"));
  rxText("rx-height", r.height == null ? "-" : r.height.toFixed(3) + " m");
  rxText("rx-sd", r.sd ? "N " + r.sd.latitude.toFixed(3) + " m, E " + r.sd.longitude.toFixed(3) +
         " m, U " + r.sd.height.toFixed(3) + " m" : "-");
  rxText("rx-hdop", r.hdop == null ? "-" : r.hdop.toFixed(2));
  rxText("rx-time", r.utc_time ? r.utc_time + " UTC" + (r.stale && r.position_age_ms != null
         ? " (" + fmtSecs(r.position_age_ms / 1000) + " ago)" : "") : "-");
  rxText("rx-station", r.station == null ? "-" : String(r.station));
  rxText("rx-systems", r.systems.length ? r.systems.map((s) =>
    s.system + " " + (s.used == null ? "?" : s.used) + "/" + (s.in_view == null ? "?" : s.in_view)).join(", ") : "-");
}

// ---- sky plot: zenith in the middle, north up, east right

function drawSky(sats) {
  const cv = rx$("sky");
  const size = Math.min(320, Math.max(180, cv.clientWidth || 240));
  const { g, w, h } = canvasFor(cv, size);
  const cx = w / 2, cy = h / 2, rad = Math.min(w, h) / 2 - 14;
  g.strokeStyle = "#ccd";
  g.fillStyle = "#667";
  g.font = "11px sans-serif";
  g.textAlign = "center";
  g.textBaseline = "middle";
  for (const el of [0, 30, 60]) {
    g.beginPath();
    g.arc(cx, cy, rad * (90 - el) / 90, 0, 2 * Math.PI);
    g.stroke();
  }
  g.beginPath();
  g.moveTo(cx - rad, cy); g.lineTo(cx + rad, cy);
  g.moveTo(cx, cy - rad); g.lineTo(cx, cy + rad);
  g.stroke();
  g.fillText("N", cx, cy - rad - 7);
  g.fillText("E", cx + rad + 7, cy);
  g.fillText("S", cx, cy + rad + 7);
  g.fillText("W", cx - rad - 7, cy);
  const points = [];
  for (const s of sats) {
    if (s.elevation == null || s.azimuth == null || s.elevation < 0) continue;
    const r = rad * (90 - s.elevation) / 90, a = s.azimuth * Math.PI / 180;
    const x = cx + r * Math.sin(a), y = cy - r * Math.cos(a);
    const colour = SYS_COLOUR[s.system] || "#444";
    g.beginPath();
    g.arc(x, y, 8, 0, 2 * Math.PI);
    g.lineWidth = 2;
    g.strokeStyle = colour;
    g.fillStyle = s.used ? colour : "#fff";
    g.fill();
    g.stroke();
    g.fillStyle = s.used ? "#fff" : colour;
    g.font = "9px sans-serif";
    g.fillText(String(s.prn), x, y);
    points.push({ system: s.system, prn: s.prn, x: Math.round(x), y: Math.round(y), used: s.used });
  }
  g.lineWidth = 1;
  cv.dataset.points = JSON.stringify(points);
  rx$("sky-legend").replaceChildren(...Object.keys(SYS_COLOUR).filter((k) => sats.some((s) => s.system === k))
    .map((k) => { const b = document.createElement("span"); b.textContent = k; b.style.color = SYS_COLOUR[k]; return b; }));
}

// ---- signal bars: C/N0 of every satellite in view, by system

function drawBars(sats) {
  const cv = rx$("bars");
  const { g, w, h } = canvasFor(cv, 150);
  const list = sats.filter((s) => s.snr != null);
  const top = 55, base = h - 16, n = Math.max(list.length, 1);
  const step = Math.min(24, (w - 24) / n);
  g.strokeStyle = "#e3e6ea";
  g.fillStyle = "#667";
  g.font = "10px sans-serif";
  g.textAlign = "right";
  for (const v of [20, 40]) {
    const y = base - (v / top) * (base - 8);
    g.beginPath(); g.moveTo(22, y); g.lineTo(w, y); g.stroke();
    g.fillText(String(v), 20, y + 3);
  }
  g.textAlign = "center";
  list.forEach((s, i) => {
    const x = 24 + i * step, bh = (Math.min(s.snr, top) / top) * (base - 8);
    g.fillStyle = SYS_COLOUR[s.system] || "#444";
    g.globalAlpha = s.used ? 1 : 0.45;
    g.fillRect(x + 1, base - bh, step - 3, bh);
    g.globalAlpha = 1;
    g.fillStyle = "#445";
    if (step >= 14) g.fillText(String(s.prn), x + step / 2, h - 4);
  });
  cv.dataset.bars = JSON.stringify(list.map((s) => ({ system: s.system, prn: s.prn, snr: s.snr })));
}

// ---- the last hour's solution types

const HOUR_MS = 3600e3;

function drawHistory(segs, r) {
  const cv = rx$("fixhist");
  const { g, w, h } = canvasFor(cv, 44);
  const x = (ago) => w - (Math.min(ago, HOUR_MS) / HOUR_MS) * w;
  g.fillStyle = "#f0f2f5";
  g.fillRect(0, 0, w, h - 14);
  let fixedMs = 0;
  for (const s of segs) {
    // an epoch stands for the second up to the next one
    const x0 = x(s.from_ago_ms), x1 = Math.max(x0 + 1, x(Math.max(0, s.to_ago_ms - 1000)));
    g.fillStyle = FIX_COLOUR[s.fix];
    g.fillRect(x0, 0, x1 - x0, h - 14);
    if (s.fix === "fixed") fixedMs += Math.min(s.from_ago_ms, HOUR_MS) - Math.max(0, s.to_ago_ms - 1000);
  }
  g.fillStyle = "#667";
  g.font = "10px sans-serif";
  g.textAlign = "left";
  g.fillText("-60 min", 2, h - 3);
  g.textAlign = "center";
  g.fillText("-30 min", w / 2, h - 3);
  g.textAlign = "right";
  g.fillText("now", w - 2, h - 3);
  // When the fix was last lost: the end of the newest fixed stretch that
  // is no longer going on.
  const fixed = segs.filter((s) => s.fix === "fixed");
  const last = fixed[fixed.length - 1];
  const ongoing = last && last === segs[segs.length - 1] && !r.stale;
  let text = "fixed " + fmtSecs(Math.max(0, fixedMs) / 1000) + " of the last hour";
  if (last && !ongoing) text += "; fix lost " + fmtSecs(last.to_ago_ms / 1000) + " ago";
  else if (ongoing) text += "; fixed for " + fmtSecs(last.from_ago_ms / 1000);
  rxText("fixhist-text", segs.length ? text : "no solution yet");
  cv.dataset.segments = JSON.stringify(segs.map((s) => s.fix));
}

// ---- recording

function showRecording(rec) {
  const st = rx$("rec-state");
  st.textContent = rec.on ? (rec.losing ? "data lost" : rec.error ? "write fails" : "recording") : "off";
  st.className = "pill " + (rec.on ? (rec.losing || rec.error ? "bad" : "ok") : "");
  rxText("rec-file", rec.file || "-");
  rxText("rec-size", fmtSize(rec.size));
  rxText("rec-rate", rec.on || rec.bytes_per_sec ? fmtSize(Math.round(rec.bytes_per_sec)) + "/s" : "-");
  rxText("rec-free", fmtSize(rec.card_free_bytes));
  const note = (n) => n ? n.text + " (" + fmtSecs(n.age_ms / 1000) + " ago)" : "none";
  rxText("rec-loss", note(rec.last_loss));
  rxText("rec-error", note(rec.error));
}

function showReceiver(s) {
  if (!s.receiver || !s.recording) return;
  const r = s.receiver;
  showFixBar(r, s.recording);
  showPosition(r);
  const sats = r.satellites.slice().sort((a, b) => a.system.localeCompare(b.system) || a.prn - b.prn);
  drawSky(sats);
  drawBars(sats);
  drawHistory(r.fix_history, r);
  showRecording(s.recording);
}
