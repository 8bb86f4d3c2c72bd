// The scan page: a preview of the whole bed, an area dragged on it (mouse,
// touch or pen), and a scan through the server's eSCL jobs with the server's
// progress.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
const TRQ_NS = "urn:trqscand";
const $ = (id) => document.getElementById(id);

let bed = { width: 2550, height: 3300 };  // 1/300 inch, replaced by the server's
let area = null;                            // {x, y, w, h} in 1/300 inch, null: the whole bed
let currentJob = null;
let resultUrl = null;

class Canceled extends Error {}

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

let pages = 0;  // of the open multi-page document

function setBusy(busy) {
  $("preview-button").disabled = busy;
  $("scan-button").disabled = busy;
  $("add-page-button").disabled = busy;
  $("finish-button").disabled = busy || pages === 0;
  $("cancel-button").disabled = !busy;
}

async function jobProgress(uuid) {
  const status = await fetch(`/api/jobs/${uuid}`, { cache: "no-store" });
  if (!status.ok) throw new Error("the job is gone");
  return status.json();
}

function ended(p) {
  if (p.state === "Canceled") return new Canceled("canceled");
  return new Error(p.reason || `the scan was ${p.state.toLowerCase()}`);
}

// Runs one job: POST, progress from the server, then the document as it is made.
async function runJob(xml) {
  const post = await fetch("/eSCL/ScanJobs", { method: "POST", body: xml, headers: { "Content-Type": "text/xml" } });
  pollScanner();
  if (post.status !== 201) {
    const reason = (await post.text()).trim();
    throw new Error(post.status === 503 ? reason : `the server refused the scan (${post.status}: ${reason})`);
  }
  const job = new URL(post.headers.get("Location"), window.location.href).pathname;
  currentJob = job;
  const uuid = job.split("/").pop();
  $("progress").value = 0;
  let p;
  for (;;) {
    p = await jobProgress(uuid);
    if (p.total > 0) $("progress").value = Math.round((100 * p.lines) / p.total);
    if (p.state !== "Processing") throw ended(p);
    if (p.started || p.ready) break;
    await sleep(150);
  }
  // The document streams while the scan goes on; the progress bar follows it.
  const watch = setInterval(async () => {
    try {
      const q = await jobProgress(uuid);
      if (q.total > 0) $("progress").value = Math.round((100 * q.lines) / q.total);
    } catch (e) { /* the transfer tells */ }
  }, 300);
  try {
    const doc = await fetch(`${job}/NextDocument`, { cache: "no-store" });
    if (!doc.ok) throw new Error(`no document (${doc.status})`);
    const blob = await doc.blob();
    $("progress").value = 100;
    return blob;
  } catch (e) {
    // A transfer cut off: the job says why.
    p = await jobProgress(uuid).catch(() => null);
    throw p && p.state !== "Processing" && p.state !== "Completed" ? ended(p) : e;
  } finally {
    clearInterval(watch);
    currentJob = null;
    pollScanner();
  }
}

function clearResult() {
  if (resultUrl) URL.revokeObjectURL(resultUrl);
  resultUrl = null;
  $("download").hidden = true;
  $("download").removeAttribute("href");
  $("result-section").hidden = true;
  $("result").removeAttribute("src");
  $("result-pdf").removeAttribute("src");
}

function failed(what, e) {
  if (e instanceof Canceled) {
    say(`${what} canceled.`);
  } else {
    say(`${what} failed: ${e.message}`);
  }
  $("progress").value = 0;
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
    failed("Preview", e);
  } finally {
    setBusy(false);
  }
}

function showResult(blob, format) {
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
  $(isPdf ? "result-pdf" : "result").src = resultUrl;
}

async function scan() {
  setBusy(true);
  clearResult();
  say("Scanning…");
  const format = $("format").value;
  try {
    showResult(await runJob(settingsXml($("mode").value, $("resolution").value, format, area, "Document")), format);
    say("Scan done.");
    $("scan-button").dataset.done = String(Number($("scan-button").dataset.done || 0) + 1);
  } catch (e) {
    failed("Scan", e);
  } finally {
    setBusy(false);
  }
}

// A page of the multi-page PDF: scanned into the server's open document.
async function addPage() {
  setBusy(true);
  clearResult();
  say(`Scanning page ${pages + 1}…`);
  try {
    const xml = settingsXml($("mode").value, $("resolution").value, "application/pdf", area, "Document");
    const post = await fetch("/api/document/pages", { method: "POST", body: xml, headers: { "Content-Type": "text/xml" } });
    pollScanner();
    if (post.status !== 201) throw new Error((await post.text()).trim());
    currentJob = new URL(post.headers.get("Location"), window.location.href).pathname;
    const uuid = currentJob.split("/").pop();
    for (;;) {
      const p = await jobProgress(uuid);
      if (p.total > 0) $("progress").value = Math.round((100 * p.lines) / p.total);
      if (p.state === "Completed") break;
      if (p.state !== "Processing") throw ended(p);
      await sleep(150);
    }
    say(`Page ${pages + 1} added.`);
  } catch (e) {
    failed("Page", e);
  } finally {
    currentJob = null;
    await countPages();
    setBusy(false);
    pollScanner();
  }
}

async function finishDocument() {
  setBusy(true);
  try {
    const answer = await fetch("/api/document/finish", { method: "POST" });
    if (!answer.ok) throw new Error((await answer.text()).trim());
    showResult(await answer.blob(), "application/pdf");
    say(`Document done: ${pages} page${pages === 1 ? "" : "s"}.`);
  } catch (e) {
    failed("Document", e);
  } finally {
    await countPages();
    setBusy(false);
  }
}

async function countPages() {
  try {
    pages = (await (await fetch("/api/document", { cache: "no-store" })).json()).pages;
  } catch (e) { /* keep the count */ }
  $("finish-button").textContent = pages > 0 ? `Finish (${pages} page${pages === 1 ? "" : "s"})` : "Finish";
  $("finish-button").dataset.pages = String(pages);
}

async function cancel() {
  if (currentJob) await fetch(currentJob, { method: "DELETE" });
  pollScanner();
}

// JPEG holds 8-bit samples only: with a 16-bit mode it cannot be chosen.
function matchFormatToMode() {
  const deep = $("mode").value.endsWith("16") || $("mode").value.endsWith("48");
  const jpeg = $("format").querySelector('option[value="image/jpeg"]');
  jpeg.disabled = deep;
  if (deep && $("format").value === "image/jpeg") $("format").value = "image/png";
  $("document-buttons").hidden = $("format").value !== "application/pdf";
}

function showArea() {
  const sel = $("selection");
  if (!area) {
    sel.hidden = true;
    $("area").textContent = "Area: the whole bed";
    delete $("area").dataset.region;
    return;
  }
  sel.hidden = false;
  // In percent of the bed, so the box follows the preview when it is resized.
  sel.style.left = `${(100 * area.x) / bed.width}%`;
  sel.style.top = `${(100 * area.y) / bed.height}%`;
  sel.style.width = `${(100 * area.w) / bed.width}%`;
  sel.style.height = `${(100 * area.h) / bed.height}%`;
  const mm = (v) => ((v * 25.4) / 300).toFixed(1);
  $("area").textContent = `Area: ${mm(area.w)} × ${mm(area.h)} mm at ${mm(area.x)}, ${mm(area.y)} mm`;
  $("area").dataset.region = `${area.x},${area.y},${area.w},${area.h}`;
}

// Dragging on the bed chooses the area; a tap without a drag clears it.
function setUpDrag() {
  const el = $("bed");
  let start = null;
  let pointer = null;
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
  el.addEventListener("pointerdown", (event) => {
    if (pointer !== null || (event.pointerType === "mouse" && event.button !== 0)) return;
    pointer = event.pointerId;
    start = point(event);
    el.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  el.addEventListener("pointermove", (event) => { if (event.pointerId === pointer) update(event); });
  const finish = (event) => {
    if (event.pointerId !== pointer) return;
    if (event.type === "pointerup") update(event);
    pointer = null;
    start = null;
  };
  el.addEventListener("pointerup", finish);
  el.addEventListener("pointercancel", finish);
}

const STATE_WORDS = { Idle: "Ready", Processing: "Scanning", Stopped: "Unavailable", Down: "Unavailable" };

async function pollScanner() {
  try {
    const text = await (await fetch("/eSCL/ScannerStatus", { cache: "no-store" })).text();
    const doc = new DOMParser().parseFromString(text, "text/xml");
    const state = doc.getElementsByTagNameNS(PWG_NS, "State")[0]?.textContent || "?";
    const reason = doc.getElementsByTagNameNS(TRQ_NS, "StateMessage")[0]?.textContent;
    $("scanner-state").textContent = reason || STATE_WORDS[state] || state;
    $("scanner-state").dataset.state = state;
    $("scanner-state").dataset.ok = state === "Idle" || state === "Processing" ? "1" : "0";
    const saved = doc.getElementsByTagNameNS(TRQ_NS, "LastButtonScan")[0]?.textContent;
    $("button-scan").hidden = !saved;
    if (saved) $("button-scan").textContent = `The scanner's button saved ${saved}`;
  } catch (e) {
    $("scanner-state").textContent = "The server cannot be reached";
    $("scanner-state").dataset.ok = "0";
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
  $("add-page-button").addEventListener("click", addPage);
  $("finish-button").addEventListener("click", finishDocument);
  $("mode").addEventListener("change", matchFormatToMode);
  $("format").addEventListener("change", matchFormatToMode);
  matchFormatToMode();
  await countPages();
  setBusy(false);
  setUpDrag();
  await pollScanner();
  setInterval(pollScanner, 1000);
  document.body.dataset.ready = "1";
}

start();
