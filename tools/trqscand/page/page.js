// The scan page: a preview of the whole bed, an area dragged on it, and a
// scan through the server's eSCL jobs with the server's progress.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
const $ = (id) => document.getElementById(id);

let bed = { width: 2550, height: 3300 };  // 1/300 inch, replaced by the server's
let area = null;                            // {x, y, w, h} in 1/300 inch, null: the whole bed
let currentJob = null;
let resultUrl = null;

function settingsXml(mode, dpi, format, region, intent) {
  const r = region || { x: 0, y: 0, w: bed.width, h: bed.height };
  return `<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="${SCAN_NS}" xmlns:pwg="${PWG_NS}">
  <pwg:Version>2.63</pwg:Version>
  <scan:Intent>${intent}</scan:Intent>
  <pwg:ScanRegions><pwg:ScanRegion>
    <pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
    <pwg:XOffset>${r.x}</pwg:XOffset><pwg:YOffset>${r.y}</pwg:YOffset>
    <pwg:Width>${r.w}</pwg:Width><pwg:Height>${r.h}</pwg:Height>
  </pwg:ScanRegion></pwg:ScanRegions>
  <pwg:InputSource>Platen</pwg:InputSource>
  <scan:ColorMode>${mode}</scan:ColorMode>
  <scan:XResolution>${dpi}</scan:XResolution><scan:YResolution>${dpi}</scan:YResolution>
  <pwg:DocumentFormat>${format}</pwg:DocumentFormat>
  <scan:DocumentFormatExt>${format}</scan:DocumentFormatExt>
</scan:ScanSettings>`;
}

function say(text) { $("message").textContent = text; }
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function setBusy(busy) {
  $("preview-button").disabled = busy;
  $("scan-button").disabled = busy;
  $("cancel-button").disabled = !busy;
}

// Runs one job: POST, progress from the server, then the document.
async function runJob(xml) {
  const post = await fetch("/eSCL/ScanJobs", { method: "POST", body: xml, headers: { "Content-Type": "text/xml" } });
  if (post.status === 503) throw new Error("the scanner is busy");
  if (post.status !== 201) throw new Error(`the server refused the scan (${post.status}: ${(await post.text()).trim()})`);
  const location = post.headers.get("Location");
  const job = new URL(location, window.location.href).pathname;
  currentJob = job;
  const uuid = job.split("/").pop();
  $("progress").value = 0;
  for (;;) {
    const status = await fetch(`/api/jobs/${uuid}`, { cache: "no-store" });
    if (!status.ok) throw new Error("the job is gone");
    const p = await status.json();
    if (p.total > 0) $("progress").value = Math.round((100 * p.lines) / p.total);
    if (p.state !== "Processing") throw new Error(`the scan was ${p.state.toLowerCase()}`);
    if (p.started || p.ready) break;
    await sleep(150);
  }
  const doc = await fetch(`${job}/NextDocument`, { cache: "no-store" });
  if (!doc.ok) throw new Error(`no document (${doc.status})`);
  const blob = await doc.blob();
  $("progress").value = 100;
  currentJob = null;
  return blob;
}

async function preview() {
  setBusy(true);
  say("Previewing…");
  try {
    const blob = await runJob(settingsXml("RGB24", 200, "image/jpeg", null, "Preview"));
    $("preview").src = URL.createObjectURL(blob);
    await $("preview").decode();
    say("Preview done. Drag on it to choose the area.");
    $("bed").dataset.previewed = "1";
  } catch (e) {
    say(`Preview failed: ${e.message}`);
  } finally {
    currentJob = null;
    setBusy(false);
  }
}

async function scan() {
  setBusy(true);
  say("Scanning…");
  const format = $("format").value;
  try {
    const blob = await runJob(settingsXml($("mode").value, $("resolution").value, format, area, "Document"));
    if (resultUrl) URL.revokeObjectURL(resultUrl);
    resultUrl = URL.createObjectURL(blob);
    const ext = { "image/jpeg": "jpg", "image/png": "png", "application/pdf": "pdf" }[format];
    const link = $("download");
    link.href = resultUrl;
    link.download = `scan.${ext}`;
    link.textContent = `Download scan.${ext} (${Math.round(blob.size / 1024)} KiB)`;
    link.hidden = false;
    $("result-section").hidden = false;
    const isPdf = format === "application/pdf";
    $("result").hidden = isPdf;
    $("result-pdf").hidden = !isPdf;
    if (isPdf) {
      $("result-pdf").src = resultUrl;
    } else {
      $("result").src = resultUrl;
    }
    say("Scan done.");
    $("scan-button").dataset.done = String(Number($("scan-button").dataset.done || 0) + 1);
  } catch (e) {
    say(`Scan failed: ${e.message}`);
  } finally {
    currentJob = null;
    setBusy(false);
  }
}

async function cancel() {
  if (currentJob) await fetch(currentJob, { method: "DELETE" });
}

function showArea() {
  const sel = $("selection");
  if (!area) {
    sel.hidden = true;
    $("area").textContent = "Area: the whole bed";
    delete $("area").dataset.region;
    return;
  }
  const box = $("bed").getBoundingClientRect();
  sel.hidden = false;
  sel.style.left = `${(area.x / bed.width) * box.width}px`;
  sel.style.top = `${(area.y / bed.height) * box.height}px`;
  sel.style.width = `${(area.w / bed.width) * box.width}px`;
  sel.style.height = `${(area.h / bed.height) * box.height}px`;
  const mm = (v) => ((v * 25.4) / 300).toFixed(1);
  $("area").textContent = `Area: ${mm(area.w)} × ${mm(area.h)} mm at ${mm(area.x)}, ${mm(area.y)} mm`;
  $("area").dataset.region = `${area.x},${area.y},${area.w},${area.h}`;
}

// Dragging on the bed chooses the area; a click without a drag clears it.
function setUpDrag() {
  const el = $("bed");
  let start = null;
  const point = (event) => {
    const box = el.getBoundingClientRect();
    const fx = Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1);
    const fy = Math.min(Math.max((event.clientY - box.top) / box.height, 0), 1);
    return { x: Math.round(fx * bed.width), y: Math.round(fy * bed.height) };
  };
  const update = (event) => {
    const p = point(event);
    const x = Math.min(start.x, p.x), y = Math.min(start.y, p.y);
    const w = Math.abs(p.x - start.x), h = Math.abs(p.y - start.y);
    area = w >= 16 && h >= 16 ? { x, y, w, h } : null;
    showArea();
  };
  el.addEventListener("mousedown", (event) => { start = point(event); event.preventDefault(); });
  window.addEventListener("mousemove", (event) => { if (start) update(event); });
  window.addEventListener("mouseup", (event) => { if (start) { update(event); start = null; } });
}

async function pollScanner() {
  try {
    const text = await (await fetch("/eSCL/ScannerStatus", { cache: "no-store" })).text();
    const doc = new DOMParser().parseFromString(text, "text/xml");
    const state = doc.getElementsByTagNameNS(PWG_NS, "State")[0];
    $("scanner-state").textContent = state ? state.textContent : "?";
  } catch (e) {
    $("scanner-state").textContent = "unreachable";
  }
}

async function start() {
  try {
    bed = await (await fetch("/api/bed")).json();
  } catch (e) { /* keep the default */ }
  $("bed").style.setProperty("--bed-ratio", `${bed.width} / ${bed.height}`);
  $("preview-button").addEventListener("click", preview);
  $("scan-button").addEventListener("click", scan);
  $("cancel-button").addEventListener("click", cancel);
  setUpDrag();
  pollScanner();
  setInterval(pollScanner, 2000);
  document.body.dataset.ready = "1";
}

start();
