#include "qivtool/sheet_page.h"

#include "qivtool/escaped_text.h"

#include <cstdio>
#include <random>

namespace {

// The page around its data. The script builds the cards from the data,
// loads thumbnails as they come into view, filters, sorts, and shows one
// result at full size with its alpha on or off and a zoom to single pixels.
// Errors of the script are noted on the body (data-errors), where a test
// can read them.
const char* const kHead = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>QIV results</title>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self' file:; style-src 'nonce-@NONCE@'; script-src 'nonce-@NONCE@'">
<style nonce="@NONCE@">
body { font: 13px sans-serif; margin: 12px; background: #f4f4f4; color: #222; }
header { margin-bottom: 10px; }
#problems-list { color: #a00; margin: 6px 0; }
#grid { display: grid; grid-template-columns: repeat(auto-fill, 180px); gap: 10px; }
.card { width: 180px; background: #fff; border: 2px solid #ddd; padding: 4px; box-sizing: border-box; cursor: pointer; }
.card.problem { border-color: #c00; }
.card .box { width: 170px; height: 170px; display: flex; align-items: center; justify-content: center; }
.checker { background-color: #fff;
  background-image: linear-gradient(45deg, #999 25%, transparent 25%), linear-gradient(-45deg, #999 25%, transparent 25%),
    linear-gradient(45deg, transparent 75%, #999 75%), linear-gradient(-45deg, transparent 75%, #999 75%);
  background-size: 16px 16px; background-position: 0 0, 0 8px, 8px -8px, -8px 0; }
.card img { max-width: 170px; max-height: 170px; image-rendering: pixelated; }
.card .name { font-weight: bold; overflow-wrap: anywhere; }
.card .mark { color: #c00; }
#view { position: fixed; inset: 0; background: rgba(0,0,0,.85); display: none; flex-direction: column; overflow: auto; }
#view.open { display: flex; }
#view .bar { color: #fff; padding: 8px; position: sticky; top: 0; left: 0; background: #222; z-index: 1; }
/* Centred by its margins, which shrink to nothing when it is wider or
   taller than the window: every part of it can be scrolled to. */
#view-box { margin: auto; flex: none; line-height: 0; }
#view img { display: block; image-rendering: pixelated; }
#view img.smooth { image-rendering: auto; }
</style></head>
<body>
<header><b>QIV results</b> <span id="count"></span>
<div id="problems-list"></div>
<input id="filter" placeholder="filter by name or problem">
<label><input type="checkbox" id="only"> problems only</label>
<select id="sort"><option value="name">by name</option><option value="size">by size</option><option value="problem">problems first</option></select>
</header>
<div id="grid"></div>
<div id="view"><div class="bar"><span id="view-name"></span> <span id="view-what"></span>
 <button id="alpha">alpha off</button> <button id="fit">fit</button> <button id="zoom-out">-</button>
 <span id="zoom"></span> <button id="zoom-in">+</button> <button id="close">close</button></div>
 <div id="view-box" class="checker"><img id="view-img" alt=""></div></div>
<script type="application/json" id="data">
)PAGE";

const char* const kTail = R"PAGE(
</script>
<script nonce="@NONCE@">
"use strict";
window.addEventListener("error", e => { document.body.dataset.errors = (document.body.dataset.errors || "") + e.message + ";"; });
const items = JSON.parse(document.getElementById("data").textContent);
// A file's path beside the page as a URL: each name escaped, so that '#',
// '?' and '%' in the page's own name still lead to its files.
const url = path => path.split("/").map(encodeURIComponent).join("/");
const grid = document.getElementById("grid");
const lazy = "IntersectionObserver" in window ? new IntersectionObserver(entries => {
  for (const e of entries) if (e.isIntersecting) { e.target.src = e.target.dataset.src; lazy.unobserve(e.target); }
}, { rootMargin: "400px" }) : null;
const counts = {};
items.forEach((item, i) => {
  for (const p of item.problems) { const kind = p.split(":")[0]; counts[kind] = (counts[kind] || 0) + 1; }
  const card = document.createElement("div");
  card.className = "card" + (item.problems.length ? " problem" : "");
  card.dataset.index = i;
  card.dataset.name = item.name;
  const box = document.createElement("div");
  box.className = "box checker";
  if (item.thumb) {
    const img = document.createElement("img");
    img.alt = item.name;
    img.dataset.src = url(item.thumb);
    // The first screenfuls load with the page; the rest as they scroll near.
    if (lazy && i >= 200) lazy.observe(img); else img.src = url(item.thumb);
    box.appendChild(img);
  }
  card.appendChild(box);
  const text = document.createElement("div");
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = item.name;
  text.appendChild(name);
  const info = document.createElement("div");
  info.textContent = item.width + " x " + item.height + ", " + item.order +
    (item.picture ? ", from " + item.picture + (item.mask ? " with " + item.mask : "") + ", " + item.converted : "");
  text.appendChild(info);
  for (const p of item.problems) {
    const mark = document.createElement("div");
    mark.className = "mark";
    mark.textContent = p;
    text.appendChild(mark);
  }
  card.appendChild(text);
  card.addEventListener("click", () => open(i));
  grid.appendChild(card);
});
const marked = items.filter(item => item.problems.length).length;
document.getElementById("count").textContent = items.length + " results, " + marked + " with problems";
document.getElementById("problems-list").textContent =
  Object.entries(counts).map(([kind, n]) => n + " x " + kind).join("; ");
const filter = document.getElementById("filter"), only = document.getElementById("only"), sort = document.getElementById("sort");
function apply() {
  const words = filter.value.toLowerCase();
  for (const card of grid.children) {
    const item = items[card.dataset.index];
    const text = (item.name + " " + item.problems.join(" ")).toLowerCase();
    card.hidden = (only.checked && !item.problems.length) || (words && !text.includes(words));
  }
  const cards = Array.from(grid.children);
  const key = sort.value;
  cards.sort((a, b) => {
    const x = items[a.dataset.index], y = items[b.dataset.index];
    if (key === "size") return y.width * y.height - x.width * x.height || x.name.localeCompare(y.name);
    if (key === "problem") return y.problems.length - x.problems.length || x.name.localeCompare(y.name);
    return x.name.localeCompare(y.name);
  });
  for (const card of cards) grid.appendChild(card);
}
filter.addEventListener("input", apply);
only.addEventListener("change", apply);
sort.addEventListener("change", apply);
if (location.hash === "#problems") only.checked = true;
apply();
const view = document.getElementById("view"), viewImg = document.getElementById("view-img");
const alphaButton = document.getElementById("alpha");
// The full view: the result at its own size (or its thumbnail, said so,
// where it is too large for one), fitted to the window unless zoomed, with
// its alpha or its colour channels alone.
let zoom = 0;  // 0: fitted to the window
let opaque = false;
function shown() {
  const item = items[view.dataset.index];
  return item.full ? [item.width, item.height] : item.thumbSize;
}
function setZoom(z) {
  const [w, h] = shown();
  const bar = view.querySelector(".bar").offsetHeight;
  const fit = Math.min((view.clientWidth - 16) / w, (view.clientHeight - bar - 16) / h);
  zoom = z === 0 ? 0 : Math.max(1 / 64, Math.min(64, z));
  const scale = zoom || Math.max(fit, 1 / 1024);
  viewImg.style.width = w * scale + "px";
  viewImg.style.height = h * scale + "px";
  // Drawn smaller than its pixels: smoothed; at or above them: each pixel a square.
  viewImg.classList.toggle("smooth", scale < 1);
  const percent = Math.round(scale * 1000) / 10;
  document.getElementById("zoom").textContent =
    (zoom ? (scale >= 1 ? scale + "x" : "1/" + Math.round(1 / scale) + "x") : "fit, " + percent + "%");
}
function showAlpha(off) {
  const item = items[view.dataset.index];
  // An opaque result has no file of its colours: they are as it shows them.
  const colours = item.colours || (item.full && item.alpha[0] === 255 ? item.full : "");
  opaque = off && !!colours;
  viewImg.src = url(opaque ? colours : item.full || item.thumb);
  alphaButton.textContent = opaque ? "alpha on" : "alpha off";
  alphaButton.disabled = !colours;
  alphaButton.title = colours ? "" : "no colour channels for a thumbnail";
}
function open(i, off) {
  const item = items[i];
  view.dataset.index = i;
  document.getElementById("view-name").textContent = item.name;
  document.getElementById("view-what").textContent = item.full ? item.width + " x " + item.height :
    "too large for the full view: its thumbnail, " + item.thumbSize[0] + " x " + item.thumbSize[1] + " of " +
    item.width + " x " + item.height;
  view.classList.add("open");
  showAlpha(off);
  setZoom(0);
  setHash((opaque ? "#colours=" : "#view=") + encodeURIComponent(item.name));
}
function close() {
  view.classList.remove("open");
  setHash("");
}
function setHash(hash) {
  if (location.hash !== hash) history.replaceState(null, "", hash || location.pathname + location.search);
}
alphaButton.addEventListener("click", () => {
  showAlpha(!opaque);
  setHash((opaque ? "#colours=" : "#view=") + encodeURIComponent(items[view.dataset.index].name));
});
document.getElementById("fit").addEventListener("click", () => setZoom(0));
const current = () => {
  const [w] = shown();
  return zoom || parseFloat(viewImg.style.width) / w;
};
// Powers of two, from where the fitted view stands.
document.getElementById("zoom-in").addEventListener("click", () => setZoom(2 ** Math.floor(Math.log2(current()) + 1)));
document.getElementById("zoom-out").addEventListener("click", () => setZoom(2 ** Math.ceil(Math.log2(current()) - 1)));
document.getElementById("close").addEventListener("click", close);
window.addEventListener("resize", () => { if (view.classList.contains("open") && !zoom) setZoom(0); });
// A link to one result at full size: sheet.html#view=NAME, or #colours=NAME
// for its colour channels alone (NAME as the page writes it, or as it is).
function follow() {
  const m = /^#(view|colours)=(.*)$/s.exec(location.hash);
  if (!m) {
    if (view.classList.contains("open")) view.classList.remove("open");
    return;
  }
  let wanted = m[2];
  try { wanted = decodeURIComponent(wanted); } catch (e) { /* a name as it is */ }
  let i = items.findIndex(item => item.name === wanted);
  if (i < 0) i = items.findIndex(item => item.name === m[2]);
  if (i >= 0) open(i, m[1] === "colours");
}
window.addEventListener("hashchange", follow);
follow();
document.body.dataset.ready = "1";
</script>
</body></html>
)PAGE";

// `text` as JSON inside a script element: "</" cannot end it. Bytes of a
// name that are not UTF-8 are shown by a visible escape ("\udcff" as
// text), never as lone surrogates, which a browser cannot put in a page.
std::string scriptJson(const std::string& text) {
    std::string json = jsonString(printableText(text)), out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<') {
            out += "\\u003c";
            continue;
        }
        out += json[i];
    }
    return out;
}

// The page's own style and script, and nothing else, may run: a nonce new
// to each page (a name in the data can never carry it into a tag).
std::string withNonce(const char* text, const std::string& nonce) {
    std::string out = text;
    for (std::size_t at; (at = out.find("@NONCE@")) != std::string::npos;) out.replace(at, 7, nonce);
    return out;
}

std::string newNonce() {
    std::random_device random;
    char text[33];
    for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
    return text;
}

}  // namespace

std::string sheetPage(const std::vector<SheetItem>& items) {
    const std::string nonce = newNonce();
    std::string page = withNonce(kHead, nonce);
    page += "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SheetItem& it = items[i];
        page += i == 0 ? "\n" : ",\n";
        page += "{\"name\": " + scriptJson(it.name) + ", \"width\": " + std::to_string(it.width) +
                ", \"height\": " + std::to_string(it.height) + ", \"bytes\": " + std::to_string(it.bytes) +
                ", \"thumb\": " + scriptJson(it.thumb) + ", \"full\": " + scriptJson(it.full) + ", \"colours\": " + scriptJson(it.colours) +
                ", \"thumbSize\": [" + std::to_string(it.thumbWidth) + ", " + std::to_string(it.thumbHeight) + "]" +
                ", \"order\": " + scriptJson(it.order) + ", \"alpha\": [" + std::to_string(it.alphaLow) + ", " +
                std::to_string(it.alphaHigh) + "], \"picture\": " + scriptJson(it.picture) +
                ", \"mask\": " + scriptJson(it.mask) + ", \"converted\": " + scriptJson(it.converted) +
                ", \"kind\": " + scriptJson(it.kind) + ", \"problems\": [";
        for (std::size_t p = 0; p < it.problems.size(); ++p) page += (p ? ", " : "") + scriptJson(it.problems[p]);
        page += "]}";
    }
    page += "\n]";
    page += withNonce(kTail, nonce);
    return page;
}
