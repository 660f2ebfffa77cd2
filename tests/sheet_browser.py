#!/usr/bin/env python3
"""The contact sheet driven as an artist drives it, in headless Chromium
through its DevTools protocol (over a pipe: no port, no package): 3000
results of which only those near the window are elements, scrolled to the
last and filtered to it; the keyboard (arrows, Enter, Escape); the
background toggle; copying a path; two results compared side by side;
#view= links to names holding '%', '#' and '?', and a page whose own name
holds them.

    sheet_browser.py --bin BUILD_DIR

Exits 77 (skipped) where there is no chromium.
"""
import argparse
import fcntl
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time


class Browser:
    """One headless Chromium and one page in it, spoken to through the pipe
    it reads on descriptor 3 and writes on 4."""

    def __init__(self, profile):
        to_chrome, self.writer = os.pipe()
        self.reader, from_chrome = os.pipe()
        # The browser's ends moved out of the way of 3 and 4 first, then put
        # there in the child (after which every other descriptor is closed).
        moved = fcntl.fcntl(to_chrome, fcntl.F_DUPFD, 100), fcntl.fcntl(from_chrome, fcntl.F_DUPFD, 100)
        os.close(to_chrome)
        os.close(from_chrome)
        to_chrome, from_chrome = moved

        def descriptors():
            os.dup2(to_chrome, 3)
            os.dup2(from_chrome, 4)

        args = ["chromium", "--headless", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--window-size=1000,800", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        self.process = subprocess.Popen(args, preexec_fn=descriptors, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        for end in (to_chrome, from_chrome):
            os.close(end)
        self.buffer = b""
        self.next_id = 0
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session=True)

    def call(self, method, session=False, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def receive(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.reader, 1 << 16)
            if not chunk:
                raise RuntimeError("the browser ended")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, address):
        self.call("Page.navigate", session=True, url=address)
        self.wait("document.body && document.body.dataset.ready === '1'")

    def run(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait(self, condition, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.run(f"!!({condition})"):
                return
            time.sleep(0.05)
        raise AssertionError(f"never true: {condition}")

    def key(self, name):
        codes = {"ArrowRight": 39, "ArrowLeft": 37, "ArrowDown": 40, "ArrowUp": 38, "Enter": 13, "Escape": 27}
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", session=True, type=kind, key=name, code=name,
                      windowsVirtualKeyCode=codes[name])

    def close(self):
        self.process.kill()
        self.process.wait()


def qiv(width, height, bgra):
    return b"QIV" + struct.pack("<III", width * height * 4, width, height) + b"\0" + bgra * (width * height)


failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".strip())
        print(f"FAILED: {what} {detail}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    if not shutil.which("chromium"):
        print("no chromium here")
        return 77
    qivtool = str(pathlib.Path(args.bin).resolve() / "qivtool")
    with tempfile.TemporaryDirectory(prefix="qivconv-sheet-browser-") as scratch:
        root = pathlib.Path(scratch)
        out = root / "out"
        # 3000 results in 30 folders, the last with a problem of its own;
        # names with '%', '#' and '?'.
        for i in range(3000):
            folder = out / f"{i // 100:02}"
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"r{i:04}.qiv").write_bytes(qiv(2, 2, bytes([i % 256, 0x40, 0x80, 0xFF])))
        (out / "29" / "r2999.qiv").write_bytes(qiv(2, 2, b"\x10\x20\x30\xff")[:-4])  # cut short
        for name in ("50%.qiv", "a#b.qiv", "what?.qiv"):
            (out / name).write_bytes(qiv(1, 1, b"\x00\x00\xff\xff"))
        # Shapes a card must still show: tiny, a sliver, one drawn smaller than its pixels.
        (out / "!tiny.qiv").write_bytes(qiv(3, 7, b"\x00\xff\x00\xff"))
        (out / "!long.qiv").write_bytes(qiv(8192, 16, b"\x00\xff\x00\xff"))
        (out / "!large.qiv").write_bytes(qiv(256, 256, b"\x00\xff\x00\xff"))
        page = root / "odd #1 ?% sheet.html"
        subprocess.run([qivtool, "sheet", str(out), "-o", str(page)], check=True, stdout=subprocess.DEVNULL)
        address = page.as_uri()
        browser = Browser(root / "profile")
        try:
            browser.open(address)
            cards = browser.run("document.querySelectorAll('.card').length")
            check("only the cards near the window are elements", 0 < cards < 200, f"({cards} of 3006)")
            sizes = browser.run("Object.fromEntries([...document.querySelectorAll('.card img')].filter(i => i.alt.includes('!'))"
                                ".map(i => [i.alt.split('/').pop(), [i.width, i.height, i.classList.contains('smooth')]]))")
            check("a tiny result drawn large, each pixel a square", sizes.get("!tiny.qiv") == [72, 168, False], str(sizes))
            check("a sliver tall enough to see", sizes.get("!long.qiv", [0, 0])[1] >= 8, str(sizes))
            check("a thumbnail drawn smaller than its pixels smoothed", sizes.get("!large.qiv") == [168, 168, True],
                  str(sizes))
            # (Each image loaded or failed first: a broken one is complete, and has no width.)
            browser.wait("[...document.querySelectorAll('.card img')].every(i => i.complete)")
            check("the thumbnails of a page whose name holds '#', '?' and '%' load",
                  browser.run("[...document.querySelectorAll('.card img')].every(i => i.naturalWidth > 0)"))
            # Scrolled to the end: the last card is there, and far fewer than all.
            browser.run("window.scrollTo(0, document.body.scrollHeight)")
            browser.wait("[...document.querySelectorAll('.card .name')].some(n => n.textContent.endsWith('r2999.qiv'))")
            check("scrolled to the end, still few elements", browser.run("document.querySelectorAll('.card').length") < 200)
            # Filtered to the last card's name: it alone.
            browser.run("window.scrollTo(0, 0); const f = document.getElementById('filter'); f.value = 'r2999';"
                        "f.dispatchEvent(new Event('input'))")
            names = browser.run("[...document.querySelectorAll('.card .name')].map(n => n.textContent)")
            check("filtered to the last card", names == [str(out / "29" / "r2999.qiv")], str(names))
            check("the cut result looks failed, not transparent",
                  browser.run("document.querySelector('.card').classList.contains('failed')"))
            timed = browser.run("(() => { const f = document.getElementById('filter'); const t = performance.now();"
                                "for (const w of ['r1', 'r12', '']) { f.value = w; f.dispatchEvent(new Event('input')); }"
                                "return (performance.now() - t) / 3; })()")
            print(f"a filter of 3006 cards: {timed:.1f} ms")
            # The keyboard: right twice, down once, Enter opens that card, Escape closes it.
            browser.key("ArrowRight")
            browser.key("ArrowRight")
            browser.key("ArrowDown")
            columns = browser.run("Math.floor((document.getElementById('grid').clientWidth + 10) / 190)")
            focused = browser.run("document.activeElement.querySelector('.name').textContent")
            expected = browser.run(f"items[shown[{1 + columns}]].name")
            check("arrows move between cards", focused == expected, f"({focused} for {expected})")
            browser.key("Enter")
            check("Enter opens the card", browser.run("document.getElementById('view').classList.contains('open')"))
            check("the address names the open card",
                  browser.run("decodeURIComponent(location.hash.slice(6))") == expected)
            browser.key("Escape")
            check("Escape closes it", not browser.run("document.getElementById('view').classList.contains('open')"))
            check("and the focus is back on the card", browser.run("document.activeElement.classList.contains('card')"))
            # The background behind the pictures: checker, light, dark.
            seen = []
            for _ in range(3):
                browser.run("document.getElementById('background').click()")
                seen.append(browser.run("getComputedStyle(document.querySelector('.card .box')).backgroundColor"))
            check("the background toggles", seen == ["rgb(255, 255, 255)", "rgb(17, 17, 17)", "rgb(255, 255, 255)"],
                  str(seen))
            # Links to results whose names hold '%', '#' and '?', as the page
            # writes them and as typed.
            for name in ("50%.qiv", "a#b.qiv", "what?.qiv"):
                full = str(out / name)
                for hash_ in ("#view=" + full.replace("%", "%25").replace("#", "%23").replace("?", "%3F"),
                              "#view=" + full):
                    browser.run(f"location.hash = {json.dumps(hash_)}")
                    shown = browser.run("document.getElementById('view').classList.contains('open') &&"
                                        "document.getElementById('view-name').textContent")
                    check(f"{hash_} opens its result", shown == full, f"({shown})")
            browser.run("document.getElementById('close').click()")
            # Two results side by side: the pixel under the pointer in one is
            # marked at its place in the other.
            first, second = str(out / "00" / "r0001.qiv"), str(out / "00" / "r0002.qiv")
            browser.run(f"location.hash = {json.dumps('#view=' + first + '&with=' + second)}")
            check("&with= shows the second beside the first",
                  browser.run("!document.getElementById('other-pane').hidden && "
                              "document.getElementById('other-img').alt") == second)
            box = browser.run("(() => { const r = document.getElementById('view-img').getBoundingClientRect();"
                              "return [r.left, r.top, r.width]; })()")
            x, y = box[0] + box[2] * 0.75 + 1, box[1] + box[2] * 0.25 + 1  # the pixel (1, 0) of 2 x 2
            browser.call("Input.dispatchMouseEvent", session=True, type="mouseMoved", x=x, y=y)
            markers = browser.run("[...document.querySelectorAll('.marker')].map(m => m.style.display + ' ' + "
                                  "m.style.left + ' ' + m.style.top)")
            half = box[2] / 2
            check("the same pixel marked in both", len(markers) == 2 and markers[0] == markers[1] and
                  markers[0] == f"block {half:g}px 0px", str(markers))
            check("its place said", browser.run("document.getElementById('pixel').textContent") == "1, 0")
            browser.run("document.getElementById('close').click()")
            # Copy the open result's path.
            browser.call("Browser.grantPermissions", permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
            browser.run(f"location.hash = {json.dumps('#view=' + str(out / '50%.qiv'))}")
            browser.run("document.getElementById('copy').click()")
            browser.wait("document.getElementById('copy').textContent === 'copied'")
        finally:
            browser.close()
    if failures:
        print(f"{len(failures)} failed")
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
