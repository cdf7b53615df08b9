"""The package as a user installs it: into a fresh virtual environment from the tree with pip,
offline, then the test rack (test_rack.py) run there behind three emulated dongles; and the
wheel and sdist python3 -m build makes."""

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import CLI, SAMPLE_HEX, USB_BENCH

SOURCE = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent


def tool_version():
    out = subprocess.run([CLI, "--version"], capture_output=True, text=True, check=True).stdout
    return out.splitlines()[0].split()[-1]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUILLMARK_CLI", "QUILLMARK_CORE") and
           not k.startswith("ORVEL_")}
    env.update(PIP_NO_CACHE_DIR="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The tree's package folder and the file that holds the version, laid out as in the tree."""
    root = tmp_path_factory.mktemp("tree")
    shutil.copytree(SOURCE / "python", root / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    shutil.copy(SOURCE / "CMakeLists.txt", root)
    return root / "python"


@pytest.fixture(scope="module")
def venv(tree, tmp_path_factory):
    prefix = tmp_path_factory.mktemp("venv") / "rack"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(prefix)],
                   check=True, env=clean_env())
    pip = subprocess.run([str(prefix / "bin" / "python"), "-m", "pip", "install",
                          "--no-build-isolation", "--no-index", str(tree)],
                         capture_output=True, text=True, env=clean_env())
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return prefix


def test_the_installed_package_is_a_distribution_of_the_tools_version(venv):
    python = str(venv / "bin" / "python")
    show = subprocess.run([python, "-m", "pip", "show", "-f", "quillmark"], capture_output=True,
                          text=True, env=clean_env(), cwd="/")
    assert show.returncode == 0, show.stderr
    assert "Version: %s" % tool_version() in show.stdout.splitlines()
    assert "  quillmark/py.typed" in show.stdout.splitlines()
    probe = subprocess.run([python, "-c", "import importlib.metadata, quillmark; "
                            "print(importlib.metadata.version('quillmark'), "
                            "quillmark.__version__, quillmark.__file__)"],
                           capture_output=True, text=True, env=clean_env(), cwd="/", check=True)
    version, own, where = probe.stdout.split()
    assert version == own == tool_version()
    assert where.startswith(str(venv)), where


def test_the_rack_runs_from_the_virtual_environment(venv, tmp_path):
    flash = tmp_path / "flash"
    flash.mkdir()
    env = clean_env(QUILLMARK_CLI=CLI, RACK_FIRMWARE=SAMPLE_HEX,
                    LD_LIBRARY_PATH=os.environ.get("LD_LIBRARY_PATH", ""))
    if os.environ.get("QUILL_PYTHON_NO_CORE"):
        pytest.skip("the sanitized library cannot be loaded into python")
    rack = subprocess.run([USB_BENCH, "--dongles", "3", "--flash-dir", str(flash), "--",
                           str(venv / "bin" / "python"), "-m", "pytest", "-q",
                           "-p", "no:cacheprovider", str(HERE / "test_rack.py")],
                          capture_output=True, text=True, env=env, timeout=240)
    assert rack.returncode == 0, rack.stdout + rack.stderr
    assert "2 passed" in rack.stdout, rack.stdout
    # The reference image: the one the tool leaves on the simulated bench.
    reference = tmp_path / "reference.bin"
    subprocess.run([CLI, "flash", "--checksum", "calc", SAMPLE_HEX], check=True,
                   capture_output=True, env=clean_env(ORVEL_DONGLE="sim",
                                                      ORVEL_SIM_FLASH=str(reference)))
    images = sorted(flash.glob("*.bin"))
    assert len(images) == 3
    for image in images:
        assert image.read_bytes() == reference.read_bytes(), image


def test_build_makes_a_wheel_and_an_sdist(tree, tmp_path):
    built = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir",
                            str(tmp_path), str(tree)], capture_output=True, text=True,
                           env=clean_env())
    assert built.returncode == 0, built.stdout + built.stderr
    version = tool_version()
    wheel = tmp_path / ("quillmark-%s-py3-none-any.whl" % version)
    sdist = tmp_path / ("quillmark-%s.tar.gz" % version)
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"quillmark/py.typed", "quillmark/core.py",
            "quillmark-%s.dist-info/METADATA" % version} <= names
    with tarfile.open(sdist) as archive:
        assert "quillmark-%s/PKG-INFO" % version in archive.getnames()
