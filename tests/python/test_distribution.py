"""The package as an installer leaves it: scripts/wheels.sh runs these in a
fresh environment for every wheel, where a file left out of the wheel or a
native library that does not load shows first."""

import importlib
import importlib.metadata
import pkgutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

import ombrel_framework

ROOT = Path(__file__).resolve().parents[2]
INSTALLED = Path(ombrel_framework.__file__).parent
VERSION = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)


def package_files(folder):
    # A built extension left in the source folder is no file of the package.
    return {
        path.relative_to(folder).as_posix()
        for path in folder.rglob("*")
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".so"
    }


def test_every_module_imports():
    # __main__ would run the command line on import; the version test runs it.
    names = [
        module.name
        for module in pkgutil.walk_packages(ombrel_framework.__path__, "ombrel_framework.")
        if module.name != "ombrel_framework.__main__"
    ]
    for name in names:
        importlib.import_module(name)
    assert {"ombrel_framework._ombrel", "ombrel_framework.cli", "ombrel_framework.docs"} <= set(names)


def test_every_file_of_the_source_package_is_installed():
    # Stubs, py.typed and the docs page's template are read from beside the
    # modules, and a wheel that lacks one fails only when it is used.
    source = package_files(ROOT / "python" / "ombrel_framework")
    assert {"py.typed", "_ombrel.pyi", "_ombrel/status.pyi", "templates/ombrel_docs/docs.html"} <= source
    assert source - package_files(INSTALLED) == set()


def test_metadata_installers_read():
    metadata = importlib.metadata.metadata("ombrel-framework")
    assert (metadata["Version"], ombrel_framework.__version__) == (VERSION, VERSION)
    assert metadata["Requires-Python"] == ">=3.10"
    assert 'watchfiles>=0.21; extra == "reload"' in metadata.get_all("Requires-Dist")
    running = "Programming Language :: Python :: %d.%d" % sys.version_info[:2]
    assert running in metadata.get_all("Classifier")


@pytest.mark.parametrize(
    "command",
    [[sys.executable, "-m", "ombrel_framework"], [str(Path(sys.executable).parent / "ombrel")]],
    ids=["module", "console-script"],
)
def test_version_on_the_command_line(command):
    result = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, f"ombrel-framework {VERSION}\n")
