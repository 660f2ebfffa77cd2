/*
 * Builds the sheet as one HTML string: a fixed opening with styles and controls, a JSON array with
 * one object per result, and a fixed closing that holds the script. sheetPage joins them in that
 * order, which matters because the opening stops inside a data element that the closing ends. One
 * nonce goes into both fixed parts through withNonce, while result text reaches the array through
 * scriptJson. In the browser the script parses the array once and refers to results by index;
 * filtering and sorting run through apply, layout and render, the full view through open,
 * showAlpha, compareWith and setZoom.
 */
#include "qivtool/sheet_page.h"

#include "common/escaped_text.h"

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
/* Cards of one size, laid out by the script: only those in view and a
   screen either side exist, whatever the number of results. */
#grid { position: relative; }
.card { position: absolute; width: 180px; height: 300px; background: #fff; border: 2px solid #ddd; padding: 4px;
  box-sizing: border-box; cursor: pointer; overflow: hidden; }
.card:focus { outline: 3px solid #36f; }
.card.problem { border-color: #c00; }
.card .box { width: 168px; height: 168px; display: flex; align-items: center; justify-content: center; }
.checker, body.bg-checker .box, body.bg-checker .pane { background-color: #fff;
  background-image: linear-gradient(45deg, #999 25%, transparent 25%), linear-gradient(-45deg, #999 25%, transparent 25%),
    linear-gradient(45deg, transparent 75%, #999 75%), linear-gradient(-45deg, transparent 75%, #999 75%);
  background-size: 16px 16px; background-position: 0 0, 0 8px, 8px -8px, -8px 0; }
body.bg-light .box, body.bg-light .pane { background: #fff; }
body.bg-dark .box, body.bg-dark .pane { background: #111; }
/* A card that failed: no picture, and nothing like a transparent one. */
.card.failed .box, body .card.failed .box { background: repeating-linear-gradient(45deg, #fcc 0 8px, #fff 8px 16px);
  color: #900; font-weight: bold; }
.card img { image-rendering: pixelated; }
.card img.smooth { image-rendering: auto; }
.card .name { font-weight: bold; overflow-wrap: anywhere; }
.card .name, .card .info, .card .marks { display: -webkit-box; -webkit-box-orient: vertical; overflow: hidden; }
.card .name, .card .info { -webkit-line-clamp: 2; }
.card .marks { color: #c00; -webkit-line-clamp: 3; }
#view { position: fixed; inset: 0; background: rgba(0,0,0,.85); display: none; flex-direction: column; overflow: auto; }
#view.open { display: flex; }
#view .bar { color: #fff; padding: 8px; position: sticky; top: 0; left: 0; background: #222; z-index: 1; }
/* Centred by its margins, which shrink to nothing when it is wider or
   taller than the window: every part of it can be scrolled to. */
#view-pair { margin: auto; flex: none; display: flex; gap: 8px; align-items: flex-start; }
.pane { position: relative; line-height: 0; }
.pane[hidden] { display: none; }
/* The same pixel marked in both results compared. */
.marker { position: absolute; outline: 1px solid #f0f; box-shadow: 0 0 0 1px #fff; pointer-events: none; display: none; }
#view img { display: block; image-rendering: pixelated; }
#view img.smooth { image-rendering: auto; }
</style></head>
<body class="bg-checker">
<header><b>QIV results</b> <span id="count"></span>
<div id="problems-list"></div>
<input id="filter" placeholder="filter by name or problem">
<label><input type="checkbox" id="only"> problems only</label>
<select id="sort"><option value="name">by name</option><option value="size">by size</option><option value="problem">problems first</option></select>
<button id="background">background: checker</button>
</header>
<div id="grid"></div>
<div id="view"><div class="bar"><span id="view-name"></span> <span id="view-what"></span>
 <button id="alpha">alpha off</button> <button id="fit">fit</button> <button id="zoom-out">-</button>
 <span id="zoom"></span> <button id="zoom-in">+</button> <button id="copy">copy path</button>
 <input id="compare" placeholder="compare with (part of a name)"> <span id="pixel"></span>
 <button id="close">close</button></div>
 <div id="view-pair"><div class="pane"><img id="view-img" alt=""><div class="marker"></div></div>
 <div class="pane" id="other-pane" hidden><img id="other-img" alt=""><div class="marker"></div></div></div></div>
<script type="application/json" id="data">
)PAGE";

// Statement order in the script counts: the first apply() runs before view, zoom and other are
// initialised, so apply, layout and render must not use them, and follow() comes last because
// opening a linked result needs them all. data-ready is set after that. The column count adds one
// gap to the width, since the last column has none after it: 940 pixels give (940 + 10) / 190 = 5
// columns, and 12 cards then take 3 rows of 310 pixels. A zoom of 0 means fitted; from a fitted
// scale of 0.3 the buttons go to 1/2 or 1/4.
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
const counts = {};
for (const item of items) {
  for (const p of item.problems) { const kind = p.split(":")[0]; counts[kind] = (counts[kind] || 0) + 1; }
  item.search = (item.name + " " + item.problems.join(" ")).toLowerCase();
}
const marked = items.filter(item => item.problems.length).length;
document.getElementById("count").textContent = items.length + (items.length === 1 ? " result, " : " results, ") +
  marked + " with problems";
document.getElementById("problems-list").textContent =
  Object.entries(counts).map(([kind, n]) => n + " x " + kind).join("; ");

// The cards shown (indices into items, filtered and sorted), laid out in
// rows of fixed height; only the rows near the window have elements.
const cardWidth = 180, cardHeight = 300, gap = 10;
let shown = [], columns = 1, focused = -1;
const orders = {};  // each sort's order of every item, worked out once
const collator = new Intl.Collator(undefined, { numeric: true });
function orderOf(key) {
  if (!orders[key]) {
    const order = items.map((_, i) => i);
    const byName = (a, b) => collator.compare(items[a].name, items[b].name);
    if (key === "size") order.sort((a, b) => items[b].width * items[b].height - items[a].width * items[a].height || byName(a, b));
    else if (key === "problem") order.sort((a, b) => items[b].problems.length - items[a].problems.length || byName(a, b));
    else order.sort(byName);
    orders[key] = order;
  }
  return orders[key];
}
const filter = document.getElementById("filter"), only = document.getElementById("only"), sort = document.getElementById("sort");
function apply() {
  const words = filter.value.toLowerCase();
  shown = orderOf(sort.value).filter(i => !(only.checked && !items[i].problems.length) && (!words || items[i].search.includes(words)));
  focused = Math.min(focused, shown.length - 1);
  layout();
}
function layout() {
  columns = Math.max(1, Math.floor((grid.clientWidth + gap) / (cardWidth + gap)));
  grid.style.height = Math.ceil(shown.length / columns) * (cardHeight + gap) + "px";
  render();
}
// The thumbnail's size in its box: tiny ones by whole steps, each pixel a
// square; larger ones smoothed down; a sliver made tall enough to see.
function fitThumb(img, item) {
  const [w, h] = item.thumbSize, side = 168;
  let scale = Math.min(side / w, side / h);
  if (scale >= 1) scale = Math.floor(scale);
  img.style.width = w * scale + "px";
  img.style.height = Math.max(h * scale, Math.min(8, side)) + "px";
  img.classList.toggle("smooth", scale < 1);
}
function fill(card, i) {
  const item = items[i];
  card.dataset.index = i;
  card.className = "card" + (item.problems.length ? " problem" : "") + (item.thumb ? "" : " failed");
  const box = card.firstChild;
  box.textContent = "";
  if (item.thumb) {
    const img = document.createElement("img");
    img.alt = item.name;
    img.src = url(item.thumb);
    fitThumb(img, item);
    box.appendChild(img);
  } else {
    box.textContent = "not shown";
  }
  const [name, info, marks] = card.querySelectorAll(".name, .info, .marks");
  name.textContent = name.title = item.name;
  info.textContent = info.title = (item.width ? item.width + " x " + item.height + ", " + item.order : "") +
    (item.picture ? ", from " + item.picture + (item.mask ? " with " + item.mask : "") + ", " + item.converted : "");
  marks.textContent = marks.title = item.problems.join("; ");
}
function newCard() {
  const card = document.createElement("div");
  card.tabIndex = 0;
  card.innerHTML = '<div class="box"></div><div class="name"></div><div class="info"></div><div class="marks"></div>';
  card.addEventListener("click", () => { focused = shown.indexOf(Number(card.dataset.index)); open(Number(card.dataset.index)); });
  card.addEventListener("focus", () => { focused = Number(card.dataset.at); });
  return card;
}
const cards = new Map();  // place in `shown` -> its element
function render() {
  const top = grid.getBoundingClientRect().top, screen = window.innerHeight, row = cardHeight + gap;
  const first = Math.max(0, Math.floor((-top - screen) / row)) * columns;
  const last = Math.min(shown.length, (Math.floor((-top + 2 * screen) / row) + 1) * columns);
  for (const [at, card] of cards)
    if (at < first || at >= last || Number(card.dataset.index) !== shown[at]) { card.remove(); cards.delete(at); }
  for (let at = first; at < last; ++at) {
    if (cards.has(at)) continue;
    const card = newCard();
    card.dataset.at = at;
    fill(card, shown[at]);
    card.style.left = (at % columns) * (cardWidth + gap) + "px";
    card.style.top = Math.floor(at / columns) * row + "px";
    grid.appendChild(card);
    cards.set(at, card);
  }
}
// Keyboard: arrows move between cards, Enter opens one, Escape closes it.
function focusAt(at) {
  if (!shown.length) return;
  focused = Math.max(0, Math.min(shown.length - 1, at));
  const y = grid.getBoundingClientRect().top + window.scrollY + Math.floor(focused / columns) * (cardHeight + gap);
  if (y < window.scrollY || y + cardHeight > window.scrollY + window.innerHeight) window.scrollTo(0, y - 40);
  render();
  cards.get(focused)?.focus();
}
document.addEventListener("keydown", e => {
  if (view.classList.contains("open")) {
    if (e.key === "Escape") close();
    return;
  }
  if (e.target === filter || e.target === sort) return;
  const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns, ArrowUp: -columns };
  if (e.key in moves) {
    e.preventDefault();
    focusAt(focused < 0 ? 0 : focused + moves[e.key]);
  } else if (e.key === "Enter" && focused >= 0) {
    open(shown[focused]);
  }
});
window.addEventListener("scroll", render, { passive: true });
window.addEventListener("resize", layout);
filter.addEventListener("input", apply);
only.addEventListener("change", apply);
sort.addEventListener("change", apply);
// The backgrounds behind the pictures, in turn.
const backgrounds = ["checker", "light", "dark"];
document.getElementById("background").addEventListener("click", e => {
  const next = backgrounds[(backgrounds.indexOf(document.body.className.slice(3)) + 1) % backgrounds.length];
  document.body.className = "bg-" + next;
  e.target.textContent = "background: " + next;
});
if (location.hash === "#problems") only.checked = true;
apply();
const view = document.getElementById("view"), viewImg = document.getElementById("view-img");
const alphaButton = document.getElementById("alpha");
// The full view: the result at its own size (or its thumbnail, said so,
// where it is too large for one), fitted to the window unless zoomed, with
// its alpha or its colour channels alone.
let zoom = 0;  // 0: fitted to the window
let opaque = false;
const viewSize = () => sizeOf(items[view.dataset.index]);
// A second result beside the first, at the same scale (-1: none).
let other = -1, scale = 1;
const otherImg = document.getElementById("other-img"), otherPane = document.getElementById("other-pane");
function sizeOf(item) { return item.full ? [item.width, item.height] : item.thumbSize; }
function setZoom(z) {
  const [w, h] = viewSize();
  const [ow, oh] = other >= 0 ? sizeOf(items[other]) : [0, 0];
  const bar = view.querySelector(".bar").offsetHeight;
  const fit = Math.min((view.clientWidth - 24) / (w + ow), (view.clientHeight - bar - 16) / Math.max(h, oh));
  zoom = z === 0 ? 0 : Math.max(1 / 64, Math.min(64, z));
  scale = zoom || Math.max(fit, 1 / 1024);
  for (const [img, iw, ih] of [[viewImg, w, h], [otherImg, ow, oh]]) {
    img.style.width = iw * scale + "px";
    img.style.height = ih * scale + "px";
    // Drawn smaller than its pixels: smoothed; at or above them: each pixel a square.
    img.classList.toggle("smooth", scale < 1);
  }
  const percent = Math.round(scale * 1000) / 10;
  document.getElementById("zoom").textContent =
    (zoom ? (scale >= 1 ? scale + "x" : "1/" + Math.round(1 / scale) + "x") : "fit, " + percent + "%");
}
// An opaque result has no file of its colours: they are as it shows them.
const coloursOf = item => item.colours || (item.full && item.alpha[0] === 255 ? item.full : "");
const pictureOf = (item, off) => url(off && coloursOf(item) ? coloursOf(item) : item.full || item.thumb);
function showAlpha(off) {
  const item = items[view.dataset.index];
  const colours = coloursOf(item);
  opaque = off && !!colours;
  viewImg.src = pictureOf(item, opaque);
  if (other >= 0) otherImg.src = pictureOf(items[other], opaque);
  alphaButton.textContent = opaque ? "alpha on" : "alpha off";
  alphaButton.disabled = !colours;
  alphaButton.title = colours ? "" : "no colour channels for a thumbnail";
}
function viewHash() {
  return (opaque ? "#colours=" : "#view=") + encodeURIComponent(items[view.dataset.index].name) +
    (other >= 0 ? "&with=" + encodeURIComponent(items[other].name) : "");
}
function compareWith(j) {
  other = j;
  otherPane.hidden = j < 0;
  if (j >= 0) otherImg.src = pictureOf(items[j], opaque);
  otherImg.alt = j >= 0 ? items[j].name : "";
  document.getElementById("compare").value = j >= 0 ? items[j].name : "";
  setZoom(zoom);
  setHash(viewHash());
}
// The pixel under the pointer, marked at its place in both.
function mark(e) {
  const px = Math.floor(e.offsetX / scale), py = Math.floor(e.offsetY / scale);
  for (const marker of view.querySelectorAll(".marker")) {
    marker.style.display = "block";
    marker.style.left = px * scale + "px";
    marker.style.top = py * scale + "px";
    marker.style.width = marker.style.height = Math.max(scale, 3) + "px";
  }
  document.getElementById("pixel").textContent = px + ", " + py;
}
viewImg.addEventListener("mousemove", mark);
otherImg.addEventListener("mousemove", mark);
document.getElementById("compare").addEventListener("change", e => {
  const words = e.target.value.toLowerCase();
  const j = words ? items.findIndex((item, k) => k !== Number(view.dataset.index) && item.name.toLowerCase().includes(words)) : -1;
  compareWith(j);
});
function open(i, off, withIndex = -1) {
  const item = items[i];
  view.dataset.index = i;
  other = -1;
  for (const marker of view.querySelectorAll(".marker")) marker.style.display = "none";
  document.getElementById("view-name").textContent = item.name;
  document.getElementById("view-what").textContent = item.full ? item.width + " x " + item.height :
    "too large for the full view: its thumbnail, " + item.thumbSize[0] + " x " + item.thumbSize[1] + " of " +
    item.width + " x " + item.height;
  view.classList.add("open");
  showAlpha(off);
  zoom = 0;  // fitted to the window
  compareWith(withIndex);
}
function close() {
  view.classList.remove("open");
  other = -1;
  setHash("");
  if (focused >= 0) focusAt(focused);
}
function setHash(hash) {
  if (location.hash !== hash) history.replaceState(null, "", hash || location.pathname + location.search);
}
alphaButton.addEventListener("click", () => {
  showAlpha(!opaque);
  setHash(viewHash());
});
document.getElementById("fit").addEventListener("click", () => setZoom(0));
const current = () => {
  const [w] = viewSize();
  return zoom || parseFloat(viewImg.style.width) / w;
};
// Powers of two, from where the fitted view stands.
document.getElementById("zoom-in").addEventListener("click", () => setZoom(2 ** Math.floor(Math.log2(current()) + 1)));
document.getElementById("zoom-out").addEventListener("click", () => setZoom(2 ** Math.ceil(Math.log2(current()) - 1)));
document.getElementById("close").addEventListener("click", close);
// The result's path, to paste elsewhere.
document.getElementById("copy").addEventListener("click", e => {
  const path = items[view.dataset.index].name;
  const done = () => { e.target.textContent = "copied"; setTimeout(() => { e.target.textContent = "copy path"; }, 1500); };
  const byHand = () => {
    const area = document.createElement("textarea");
    area.value = path;
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    done();
  };
  if (navigator.clipboard) navigator.clipboard.writeText(path).then(done, byHand); else byHand();
});
window.addEventListener("resize", () => { if (view.classList.contains("open") && !zoom) setZoom(0); });
// A link to one result at full size: sheet.html#view=NAME, or #colours=NAME
// for its colour channels alone, and &with=NAME to compare another beside
// it (a NAME as the page writes it, or as it is).
function find(text) {
  let wanted = text;
  try { wanted = decodeURIComponent(text); } catch (e) { /* a name as it is */ }
  const i = items.findIndex(item => item.name === wanted);
  return i >= 0 ? i : items.findIndex(item => item.name === text);
}
function follow() {
  const m = /^#(view|colours)=(.*)$/s.exec(location.hash);
  if (!m) {
    if (view.classList.contains("open")) view.classList.remove("open");
    return;
  }
  // A name typed with "&with=" in it is found whole before it is split.
  let i = find(m[2]), j = -1;
  const cut = m[2].lastIndexOf("&with=");
  if (i < 0 && cut >= 0) {
    i = find(m[2].slice(0, cut));
    j = find(m[2].slice(cut + 6));
  }
  if (i >= 0) open(i, m[1] === "colours", j);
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
    // Each search starts again from the beginning, so the loop ends only because the nonce, being
    // hex digits, cannot contain the placeholder. The 7 is the length of "@NONCE@" and must change
    // with it. Text without a placeholder comes back as it was.
    for (std::size_t at; (at = out.find("@NONCE@")) != std::string::npos;) out.replace(at, 7, nonce);
    return out;
}

// Four draws of 32 bits make 128 bits, written as 32 hex digits. Hex needs no escaping either in
// the quoted attributes or in the policy, where the nonce stands between single quotes.
// std::random_device may throw when it has no source to read; nothing here catches that, so it
// would leave through sheetPage and no page would be returned.
std::string newNonce() {
    std::random_device random;
    char text[33];
    // Each pass writes eight digits and a terminator that the next pass overwrites, so the last
    // terminator lands in text[32], the final byte of the buffer. The zero padding keeps the
    // pieces joined: a draw of 0x2a gives 0000002a, while a bare 2a would leave its terminator in
    // the middle and end the string there.
    for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
    return text;
}

}  // namespace

// Returns the whole page in memory and writes no file. The order of `items` becomes the order of
// the array, and its indices are what the script keeps on cards and on the full view; sorting
// there reorders lists of indices, never the array. Links and comparisons in the address go by
// name instead, and take the first match, so of two items with equal names a link opens the
// earlier one.
std::string sheetPage(const std::vector<SheetItem>& items) {
    // Drawn once and used for both halves: the policy in the opening names the nonce that the
    // script tag in the closing must carry, and with two different values the browser would refuse
    // to run the script.
    const std::string nonce = newNonce();
    // The opening holds the nonce three times: twice in the policy and once on the style element.
    // The policy does not allow inline code in general, so style or onclick attributes written
    // into markup would be ignored; the script sets sizes through element.style and adds listeners
    // instead, and additions have to do the same. The replacement is finished before any data is
    // appended, so a result whose name contains the placeholder keeps it as written.
    std::string page = withNonce(kHead, nonce);
    // From here to the closing bracket the text lies in an element of type application/json, which
    // a browser treats as data and does not run, so it needs no nonce. It must be strict JSON: a
    // comment or a trailing comma would make JSON.parse throw before a single card is laid out.
    page += "[";
    // Every item is written, however many there are, but the page makes elements only for rows
    // near the window. With rows of 310 pixels, a window 900 high and the grid's top 3100 above
    // it, render keeps rows 7 to 15: (3100 - 900) / 310 rounds down to 7, and (3100 + 1800) / 310
    // to 15.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SheetItem& it = items[i];
        // The comma goes before each object but the first, so none is left after the last.
        page += i == 0 ? "\n" : ",\n";
        // The keys are a contract with the script in kTail: one renamed here reads as undefined
        // there. Empty strings carry meaning. Without `thumb` the card is drawn as failed, with
        // "not shown" in its box; without `full` the full view falls back to the thumbnail and
        // takes its scale from thumbSize. Without `colours` the alpha button still works if `full`
        // is set and the low alpha is 255, as the picture then already shows its colours;
        // otherwise it is disabled. A width of 0 leaves size and order off the card.
        page += "{\"name\": " + scriptJson(it.name) + ", \"width\": " + std::to_string(it.width) +
                ", \"height\": " + std::to_string(it.height) + ", \"bytes\": " + std::to_string(it.bytes) +
                ", \"thumb\": " + scriptJson(it.thumb) + ", \"full\": " + scriptJson(it.full) + ", \"colours\": " + scriptJson(it.colours) +
                ", \"thumbSize\": [" + std::to_string(it.thumbWidth) + ", " + std::to_string(it.thumbHeight) + "]" +
                ", \"order\": " + scriptJson(it.order) + ", \"alpha\": [" + std::to_string(it.alphaLow) + ", " +
                std::to_string(it.alphaHigh) + "], \"picture\": " + scriptJson(it.picture) +
                ", \"mask\": " + scriptJson(it.mask) + ", \"converted\": " + scriptJson(it.converted) +
                ", \"kind\": " + scriptJson(it.kind) + ", \"problems\": [";
        // The script groups problems by the text before the first colon, so "mask: a" and "mask:
        // b" are counted together as "2 x mask" at the top, while the card and the name filter use
        // the whole text. A new problem text should therefore begin with a fixed kind and put what
        // varies after a colon. An empty list gives [], which leaves the card unmarked and hides
        // it under "problems only".
        for (std::size_t p = 0; p < it.problems.size(); ++p) page += (p ? ", " : "") + scriptJson(it.problems[p]);
        page += "]}";
    }
    // With no items the array is just two brackets with a line break between them, still valid
    // JSON, and the page reads "0 results, 0 with problems".
    page += "\n]";
    // This starts by ending the data element, so nothing may be appended between the bracket and
    // it. The script comes after the controls and the data in the page, which is why its lookups
    // by id succeed at once without waiting for a load event; an element it needs must stay above
    // it.
    page += withNonce(kTail, nonce);
    return page;
}
