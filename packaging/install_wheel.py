"""Installs the package's wheel where Debian's python3 looks, as an installer does: its files and
its .dist-info (so pip show and importlib.metadata see it), with the install's own _paths.py in
place of the tree's and a RECORD that lists what was written.

    usage: install_wheel.py WHEEL SITE_PACKAGES PATHS_PY
"""

import base64
import hashlib
import os
import sys
import zipfile
from pathlib import Path, PurePosixPath


def digest(data: bytes) -> str:
    raw = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def main() -> int:
    wheel, site, paths_py = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
    written = {}
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        dist_info = {PurePosixPath(n).parts[0] for n in names if ".dist-info/" in n}
        if len(dist_info) != 1:
            print("install_wheel: %s holds %d .dist-info folders" % (wheel, len(dist_info)),
                  file=sys.stderr)
            return 1
        (info,) = dist_info
        for name in names:
            parts = PurePosixPath(name).parts
            if name.startswith("/") or ".." in parts:
                print("install_wheel: %s names %s outside its folder" % (wheel, name),
                      file=sys.stderr)
                return 1
            if name in (info + "/RECORD",):
                continue
            data = archive.read(name)
            if name == "quillmark/_paths.py":
                data = paths_py.read_bytes()
            written[name] = data
    written[info + "/INSTALLER"] = b"cmake\n"
    for name, data in written.items():
        target = site.joinpath(*PurePosixPath(name).parts)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        os.chmod(target, 0o644)
    record = "".join("%s,%s,%d\n" % (name, digest(data), len(data))
                     for name, data in sorted(written.items()))
    record += "%s/RECORD,,\n" % info
    (site / info / "RECORD").write_text(record, encoding="utf-8")
    os.chmod(site / info / "RECORD", 0o644)
    return 0


if __name__ == "__main__":
    sys.exit(main())
