#!/usr/bin/env python3
"""Runs the examples of the README and of docs/ as written: every ```sh block
with sh -e, every ```python block with python3, each in a fresh folder that
holds the sample picture and mask as art/ (with a PNG beside them, and
in.png and mask.png), the built tools first on PATH and the built Python
module on PYTHONPATH. A block that fails
fails the test, with its output. ```console, ```bat and the other blocks,
and a block whose first line says it runs until interrupted, are only
shown.

    doc_examples.py --bin BUILD_DIR --root SOURCE_DIR
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.M | re.S)
RUN = {"sh": ["sh", "-e"], "python": [sys.executable]}


MAN_EXAMPLES = re.compile(r"^\.Sh EXAMPLES\n\.Bd -literal[^\n]*\n(.*?)^\.Ed$", re.M | re.S)


def blocks(root):
    # The man pages' examples, each page's as one script, run in order.
    for page in sorted((root / "docs").glob("*.1")):
        text = page.read_text(encoding="utf-8")
        match = MAN_EXAMPLES.search(text)
        if match and "qivtool" in page.name:
            line = text[: match.start(1)].count("\n") + 1
            # Then: the results are the guide's, the sample's alpha kept.
            check = ("qivtool convert art/hero.tga --mask art/hero_a.tga -o expected.qiv -q\n"
                     "cmp out/hero.qiv expected.qiv\n")
            yield f"{page.relative_to(root)}:{line}", "sh", match.group(1).replace("\\-", "-") + check
    for doc in [root / "README.md", *sorted((root / "docs").glob("*.md"))]:
        for match in BLOCK.finditer(doc.read_text(encoding="utf-8")):
            # A block that runs until interrupted (a watch) is only shown.
            if match.group(1) in RUN and "runs until interrupted" not in match.group(2).split("\n")[0]:
                line = doc.read_text(encoding="utf-8")[: match.start()].count("\n") + 1
                yield f"{doc.relative_to(root)}:{line}", match.group(1), match.group(2)


def make_art(folder, root, env):
    art = folder / "art"
    (art / "sub").mkdir(parents=True)
    shutil.copy(root / "examples" / "hero.tga", art)
    shutil.copy(root / "examples" / "hero_a.tga", art)
    # A PNG and a BMP of the same picture, as a tree mixes them.
    subprocess.run(["qivtool", "convert", str(art / "hero.tga"), "-o", str(folder / "hero.qiv")], env=env, check=True,
                   capture_output=True)
    subprocess.run(["qivtool", "export", str(folder / "hero.qiv"), "-o", str(art / "sub" / "sky.png")], env=env,
                   check=True, capture_output=True)
    shutil.copy(art / "sub" / "sky.png", folder / "in.png")
    shutil.copy(art / "sub" / "sky.png", folder / "mask.png")
    (folder / "hero.qiv").unlink()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    env = dict(os.environ, PATH=os.path.abspath(args.bin) + os.pathsep + os.environ["PATH"])
    # The Python module as built, for the Python page's examples.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.abspath(os.path.join(args.bin, "python")),
                                                       os.environ.get("PYTHONPATH")]))
    failed = 0
    count = 0
    with tempfile.TemporaryDirectory(prefix="qivconv-doc-") as scratch:
        base = pathlib.Path(scratch) / "base"
        base.mkdir()
        make_art(base, root, env)
        module_built = (pathlib.Path(args.bin) / "python" / "qivconv").is_dir()
        for where, language, text in blocks(root):
            # (The Python module is not built everywhere: under the sanitizers, or without Python's headers.)
            if language == "python" and "import qivconv" in text and not module_built:
                continue
            count += 1
            folder = pathlib.Path(scratch) / f"run{count}"
            shutil.copytree(base, folder)
            run = subprocess.run(RUN[language], input=text, text=True, cwd=folder, env=env, capture_output=True)
            if run.returncode != 0:
                failed += 1
                print(f"{where}: the {language} example failed with status {run.returncode}\n{text}"
                      f"--- standard output\n{run.stdout}--- standard error\n{run.stderr}")
    print(f"{count} examples run, {failed} failed")
    if count == 0:
        print("no examples found")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
