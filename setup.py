"""Builds qivconv._qiv against libqiv's archive: the one of a build tree
named by QIVCONV_BUILD_DIR (after `cmake --build`), else the installed one
pkg-config finds (`pkg-config qiv`)."""
import os
import pathlib
import shlex
import subprocess

from setuptools import Extension, setup

here = pathlib.Path(__file__).resolve().parent
build = os.environ.get("QIVCONV_BUILD_DIR")
if build:
    include = [str(here / "src" / "libqiv")]
    archive = str(pathlib.Path(build).resolve() / "static" / "libqiv.a")
else:
    def pkg_config(*args):
        try:
            return subprocess.run(["pkg-config", *args, "qiv"], check=True, capture_output=True, text=True).stdout
        except (OSError, subprocess.CalledProcessError) as error:
            raise SystemExit("libqiv not found: install it (pkg-config qiv), or set QIVCONV_BUILD_DIR "
                             "to a build folder of qivconv (" + str(error) + ")")
    include = [flag[2:] for flag in shlex.split(pkg_config("--cflags")) if flag.startswith("-I")]
    archive = str(pathlib.Path(pkg_config("--variable=libdir").strip()) / "libqiv.a")
if not os.path.exists(archive):
    raise SystemExit(archive + " is not there: build libqiv first")

setup(
    packages=["qivconv"],
    package_dir={"": "python"},
    ext_modules=[Extension("qivconv._qiv", ["python/qivconv/_qiv.c"], include_dirs=include,
                           define_macros=[("QIV_STATIC", None)], extra_objects=[archive],
                           libraries=["stdc++", "m", "z", "pthread"])],
)
