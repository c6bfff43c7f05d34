// The commissioning page: polls the gateway's small JSON answers and draws
// them. Every text from the gateway goes in as text (tag names and PLC
// strings are not markup).
"use strict";

const OVERVIEW_MS = 1000, SPARK_MS = 5000, WIRE_MS = 1000, SPARK_SPAN_S = 300, WIRE_KEEP = 400;
const $ = (id) => document.getElementById(id);
let overview = null, sparks = {}, wireAfter = 0, wireLine = -1, bigTag = null, writeTag = null;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const child of children)
    if (child !== null && child !== undefined) node.append(child instanceof Node ? child : String(child));
  return node;
}
const badge = (word) => el("span", { class: "badge " + word }, word);

async function getJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(path + ": " + response.status);
  return response.json();
}

function seconds(s) {
  if (s === undefined || s === null) return "";
  if (s < 1) return (s * 1000).toFixed(0) + " ms";
  if (s < 120) return s.toFixed(1) + " s";
  if (s < 7200) return (s / 60).toFixed(1) + " min";
  return (s / 3600).toFixed(1) + " h";
}

function valueText(tag) {
  if (!tag.numeric) return tag.text === undefined ? "" : JSON.stringify(tag.text);
  if (!tag.values || !tag.values.length) return "";
  return tag.values.map((v) => (v === null ? "–" : String(Number(v.toPrecision(6))))).join(", ");
}

// ---- plots: inline SVG, a gap where the tag was not good
function plot(points, from, to, width, height, withAxes, stillGood) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "plot");
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.setAttribute("aria-hidden", "true");
  const pad = withAxes ? { l: 56, r: 8, t: 8, b: 20 } : { l: 1, r: 1, t: 2, b: 2 };
  const values = points.filter((p) => p[1] !== null).map((p) => p[1]);
  if (!values.length) return svg;
  let lo = Math.min(...values), hi = Math.max(...values);
  if (lo === hi) { lo -= 1; hi += 1; }
  const x = (t) => pad.l + ((t - from) / (to - from)) * (width - pad.l - pad.r);
  const y = (v) => pad.t + (1 - (v - lo) / (hi - lo)) * (height - pad.t - pad.b);
  // A value holds until the next point (the gateway records changes).
  let d = "", last = null;
  for (const [t, v] of points) {
    if (v === null) { last = null; continue; }
    const px = Math.max(x(t), pad.l);
    if (last === null) d += `M${px.toFixed(1)},${y(v).toFixed(1)}`;
    else d += `H${px.toFixed(1)}V${y(v).toFixed(1)}`;
    last = v;
  }
  if (last !== null && stillGood) d += `H${x(to).toFixed(1)}`;
  const path = document.createElementNS(ns, "path");
  path.setAttribute("class", "trace");
  path.setAttribute("d", d);
  svg.append(path);
  if (withAxes) {
    for (const [v, yy] of [[hi, y(hi)], [lo, y(lo)]]) {
      const text = document.createElementNS(ns, "text");
      text.setAttribute("x", 2);
      text.setAttribute("y", yy + 4);
      text.textContent = Number(v.toPrecision(5));
      svg.append(text);
    }
    const axis = document.createElementNS(ns, "line");
    axis.setAttribute("class", "axis");
    axis.setAttribute("x1", pad.l); axis.setAttribute("x2", width - pad.r);
    axis.setAttribute("y1", height - pad.b); axis.setAttribute("y2", height - pad.b);
    svg.append(axis);
    const label = document.createElementNS(ns, "text");
    label.setAttribute("x", pad.l);
    label.setAttribute("y", height - 4);
    const span = (to - from) / 1000;
    label.textContent = (span >= 120 ? `${Math.round(span / 60)} min ago` : `${Math.round(span)} s ago`) + " … now";
    svg.append(label);
  }
  return svg;
}

// ---- the overview
function renderLine(line, writes) {
  const section = el("section", { class: "line", id: "line-" + line.index, "aria-labelledby": "line-title-" + line.index });
  section.append(el("h2", { id: "line-title-" + line.index }, "Line " + line.name));
  const fact = (name, value) => el("div", {}, el("dt", {}, name), el("dd", {}, value));
  section.append(el("dl", { class: "facts" },
    fact("Port", `${line.port} (${line.baud} baud)`),
    fact("Device", badge(line.device)),
    fact(line.utilisation_recent ? "Utilisation (last 10 s)" : "Utilisation (since start)",
      (line.utilisation * 100).toFixed(1) + " %"),
    fact("Scan lag", `${line.scan_lag_ms} ms (max ${line.scan_lag_max_ms} ms)`),
    fact("Transactions", line.transactions),
    fact("No answer", line.no_answer),
    fact("Refused", line.refused)));

  section.append(el("h3", {}, "Units"));
  const units = el("tbody");
  for (const u of line.units) {
    let health = badge(u.health);
    const detail = u.health === "demoted"
      ? `${u.reason || ""}${u.next_probe_s !== undefined ? "; next probe in " + seconds(u.next_probe_s) : ""}` : "";
    units.append(el("tr", { id: `unit-${line.index}-${u.id}`, "data-health": u.health },
      el("th", { scope: "row" }, `${u.name} (${String(u.id).padStart(2, "0")})`),
      el("td", {}, u.mode), el("td", {}, health), el("td", {}, detail),
      el("td", {}, u.last_error ? `${u.last_error} (${seconds(u.last_error_age_s)} ago)` : "")));
  }
  section.append(el("div", { class: "scroll" }, el("table", {},
    el("thead", {}, el("tr", {}, ...["Unit", "Mode", "Health", "Why", "Last error"].map((h) => el("th", { scope: "col" }, h)))),
    units)));

  section.append(el("h3", {}, "Tags"));
  const tags = el("tbody");
  for (const t of line.tags) {
    const spark = sparks[t.id];
    let trend = "";
    if (t.numeric && spark && spark.points.length) {
      // From the first point kept to now, so that a young gateway's
      // few seconds fill the plot too.
      const to = Math.max(overview.now_ms, spark.to);
      const from = Math.min(Math.max(spark.from, spark.points[0][0]), to - 10000);
      trend = el("button", { type: "button", class: "spark", id: "trend-" + t.id, "aria-label": `Trend of ${t.name}`, onclick: () => openTrend(t) },
        plot(spark.points, from, to, 120, 28, false, t.quality === "good"));
    }
    let write = "";
    if (writes && t.writable)
      write = el("button", { type: "button", id: "write-" + t.id, "aria-label": `Write ${t.name}`, onclick: () => openWrite(t) }, "Write…");
    tags.append(el("tr", { id: "tag-" + t.id, "data-quality": t.quality },
      el("th", { scope: "row" }, t.name),
      el("td", {}, t.unit),
      el("td", { class: "value" }, valueText(t)),
      el("td", {}, t.eng_unit || ""),
      el("td", {}, badge(t.quality)),
      el("td", {}, t.reason || ""),
      el("td", { class: "age" }, seconds(t.age_s)),
      el("td", {}, trend),
      el("td", {}, write)));
  }
  section.append(el("div", { class: "scroll" }, el("table", {},
    el("thead", {}, el("tr", {}, ...["Tag", "Unit", "Value", "Eng. unit", "Quality", "Reason", "Age", "Trend", ""]
      .map((h) => el("th", { scope: "col" }, h)))),
    tags)));
  return section;
}

function renderOverview() {
  const doc = overview;
  $("gw-name").textContent = doc.name;
  $("gw-version").textContent = doc.version;
  document.title = doc.name + " – hostlink-gateway";
  // Redrawn every second: a keyboard's focus stays on its button.
  const focused = document.activeElement && document.activeElement.closest("#lines") ? document.activeElement.id : "";
  $("lines").replaceChildren(...doc.lines.map((line) => renderLine(line, doc.writes)));
  if (focused && $(focused)) $(focused).focus();
  const select = $("wire-line");
  if (select.options.length !== doc.lines.length) {
    select.replaceChildren(...doc.lines.map((line) => el("option", { value: line.index }, line.name)));
    if (wireLine < 0 && doc.lines.length) startWire(doc.lines[0].index);
  }
}

async function pollOverview() {
  try {
    overview = await getJson("/api/overview");
    renderOverview();
    // Only a change is announced (a live region), not every second's time.
    const state = $("gw-state"), said = overview.healthy ? "Healthy" : "Not healthy";
    if (state.textContent !== said) state.textContent = said;
    state.className = overview.healthy ? "" : "bad";
    $("gw-updated").textContent = "· updated " + new Date(overview.now_ms).toLocaleTimeString();
  } catch (e) {
    $("gw-state").textContent = "The gateway does not answer (" + e.message + ")";
    $("gw-state").className = "bad";
  }
  setTimeout(pollOverview, OVERVIEW_MS);
}

async function pollSparks() {
  try {
    const doc = await getJson(`/api/trends?span=${SPARK_SPAN_S}&points=60`);
    sparks = {};
    for (const [id, points] of Object.entries(doc.tags)) sparks[id] = { points, from: doc.from, to: doc.to };
    if (overview) renderOverview();
  } catch (e) { /* shown by the overview's poll */ }
  setTimeout(pollSparks, SPARK_MS);
}

// ---- the larger trend
async function drawTrend() {
  if (!bigTag || !$("trend-dialog").open) return;
  try {
    const doc = await getJson(`/api/trend?tag=${bigTag.id}&points=600`);
    const holder = $("trend-plot");
    const width = Math.max(300, holder.clientWidth || 800);
    const current = overview && overview.lines.flatMap((l) => l.tags).find((t) => t.id === bigTag.id);
    const from = doc.points.length ? Math.min(Math.max(doc.from, doc.points[0][0]), doc.to - 10000) : doc.from;
    holder.replaceChildren(plot(doc.points, from, doc.to, width, 260, true, current && current.quality === "good"));
    $("trend-range").textContent = `${doc.points.length} points since ${new Date(from).toLocaleTimeString()} (at most the last ${Math.round((doc.to - doc.from) / 60000)} minutes); a gap: the value was not good.`;
  } catch (e) { $("trend-range").textContent = e.message; }
  setTimeout(drawTrend, 2000);
}
function openTrend(tag) {
  bigTag = tag;
  $("trend-title").textContent = `Trend of ${tag.name}` + (tag.eng_unit ? ` (${tag.eng_unit})` : "");
  $("trend-plot").setAttribute("aria-label", `Trend of ${tag.name} over the last minutes`);
  $("trend-dialog").showModal();
  drawTrend();
}

// ---- guarded writes
function openWrite(tag) {
  writeTag = tag;
  $("write-title").textContent = "Write " + tag.name;
  $("write-about").textContent = `Unit ${tag.unit}, ${tag.address} (${tag.type}${tag.eng_unit ? ", " + tag.eng_unit : ""}); now ${valueText(tag)}`;
  $("write-value").value = "";
  $("write-outcome").textContent = "";
  $("write-outcome").className = "";
  $("write-dialog").showModal();
  $("write-value").focus();
}
async function sendWrite(event) {
  event.preventDefault();
  const text = $("write-value").value.trim();
  let value = text;
  if (writeTag.numeric) {
    try { value = JSON.parse(text.includes(",") && !text.startsWith("[") ? "[" + text + "]" : text); }
    catch (e) { $("write-outcome").textContent = "Not a number: " + text; $("write-outcome").className = "refused"; return; }
  }
  $("write-send").disabled = true;
  $("write-outcome").textContent = "Writing…";
  $("write-outcome").className = "";
  try {
    const response = await fetch("/api/write", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ tag: writeTag.id, value }),
    });
    const result = await response.json();
    $("write-outcome").textContent = result.ok ? "Written." : `Not written (${result.status}): ${result.message}`;
    $("write-outcome").className = result.ok ? "ok" : "refused";
  } catch (e) {
    $("write-outcome").textContent = "No answer from the gateway: " + e.message;
    $("write-outcome").className = "refused";
  }
  $("write-send").disabled = false;
}

// ---- the wire
function startWire(index) {
  wireLine = Number(index);
  wireAfter = 0;
  $("wire").textContent = "";
  $("wire-line").value = String(index);
}
async function pollWire() {
  if (wireLine >= 0) {
    try {
      const doc = await getJson(`/api/wire?line=${wireLine}&after=${wireAfter}`);
      if (doc.entries.length) {
        const pre = $("wire");
        const kept = pre.textContent.split("\n").filter((l) => l.length);
        for (const [seq, text] of doc.entries) { kept.push(text); wireAfter = seq; }
        pre.textContent = kept.slice(-WIRE_KEEP).join("\n") + "\n";
        if ($("wire-follow").checked) pre.scrollTop = pre.scrollHeight;
      }
    } catch (e) { /* shown by the overview's poll */ }
  }
  setTimeout(pollWire, WIRE_MS);
}

$("wire-line").addEventListener("change", (e) => startWire(e.target.value));
$("wire-clear").addEventListener("click", () => { $("wire").textContent = ""; });
$("write-form").addEventListener("submit", sendWrite);
$("write-cancel").addEventListener("click", () => $("write-dialog").close());
pollOverview();
pollSparks();
pollWire();
