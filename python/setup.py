"""The package's version is the tool's: the project() line of the tree's CMakeLists.txt, or in an
sdist (built from the tree) its PKG-INFO. Everything else is in pyproject.toml."""

import re
from pathlib import Path

from setuptools import setup

HERE = Path(__file__).resolve().parent


def version() -> str:
    pkg_info = HERE / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version: (\S+)$", pkg_info.read_text(encoding="utf-8"), re.M)
        if found:
            return found.group(1)
    cmake = HERE.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"^project\(Quillmark VERSION ([0-9.]+)\b",
                          cmake.read_text(encoding="utf-8"), re.M)
        if found:
            return found.group(1)
    raise SystemExit("quillmark: no version: build from the source tree (its CMakeLists.txt) "
                     "or from an sdist made there")


setup(version=version())
