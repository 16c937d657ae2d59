"""What the package carries to a machine other than the one that built it:
modules that need no shared library beyond those every Linux system has,
and the licence in its metadata."""

import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import veltrax

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = pathlib.Path(veltrax.__file__).resolve().parent

# The shared libraries a manylinux wheel may take from the system it is
# installed on (the C and C++ runtimes and the dynamic loader).
SYSTEM_LIBRARIES = re.compile(
    r"(libc|libm|libdl|libpthread|librt|libstdc\+\+|libgcc_s)\.so\.\d+|ld-linux-[\w-]+\.so\.\d+"
)

INTERPRETERS = ["3.9", "3.10", "3.11", "3.12", "3.13"]


def needed_libraries(module):
    """The DT_NEEDED entries of a shared object, as readelf lists them."""
    shown = subprocess.run(
        ["readelf", "--dynamic", "--wide", str(module)],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", shown)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
@pytest.mark.skipif(
    os.environ.get("VELTRAX_SANITIZED") == "1", reason="the sanitizer runtimes are linked in"
)
def test_modules_link_only_the_system_runtimes():
    modules = sorted(PACKAGE.rglob("*.so"))
    # the core among them: the module that reads XML
    assert any(module.name.startswith("core.") for module in modules), modules
    foreign = {}
    for module in modules:
        needed = needed_libraries(module)
        assert "libc.so.6" in needed, (module, needed)
        extra = [name for name in needed if not SYSTEM_LIBRARIES.fullmatch(name)]
        if extra:
            foreign[str(module.relative_to(PACKAGE))] = extra
    assert foreign == {}


def installed_distribution():
    """The installed distribution of the package that the tests import, or
    None when they import a build tree (make dev-test)."""
    try:
        dist = importlib.metadata.distribution("veltrax")
    except importlib.metadata.PackageNotFoundError:
        return None
    located = pathlib.Path(dist.locate_file("veltrax/__init__.py")).resolve()
    return dist if located == PACKAGE / "__init__.py" else None


def test_the_installed_metadata_carries_the_licence_and_classifiers():
    dist = installed_distribution()
    if dist is None:
        pytest.skip("the tests import a build tree, not an installed package")
    meta = dist.metadata
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    licences = [f for f in dist.files if f.parts[-2:] == ("licenses", "LICENSE")]
    assert len(licences) == 1
    assert licences[0].read_text(encoding="utf-8") == (ROOT / "LICENSE").read_text(encoding="utf-8")
    classifiers = meta.get_all("Classifier")
    for version in INTERPRETERS:
        assert f"Programming Language :: Python :: {version}" in classifiers
    assert "Operating System :: POSIX :: Linux" in classifiers
