"""The bare stubs the package carries: their names, architectures, bytes and recorded sums."""

from __future__ import annotations

import hashlib
import importlib.resources
import pkgutil
from pathlib import Path
from typing import Dict

from ._errors import ZipstubError, shown

# The architectures whose bare stubs the package carries, and the wheel platform tags for them.
ARCHES = ("x64", "x86", "arm64")
ARCH_TAGS = {"win_amd64": "x64", "win32": "x86", "win_arm64": "arm64"}
KINDS = ("console", "console-quiet", "windowed")

# Where the stubs lie when the package is a folder; inside a zip archive they are read through
# the package's loader instead.
STUB_DIR = Path(__file__).resolve().parent / "stubs"
_PACKAGE = __name__.rpartition(".")[0]


def check_arch(arch: str) -> str:
    """The architecture's own name, for a name or a wheel platform tag; refuses any other."""
    if arch in ARCHES:
        return arch
    if arch in ARCH_TAGS:
        return ARCH_TAGS[arch]
    raise ZipstubError(f"unknown architecture {shown(str(arch))} (known: "
                       f"{', '.join(ARCHES + tuple(ARCH_TAGS))})")


def _stub_name(windowed: bool, arch: str, trace: bool) -> str:
    """The file name of a bare stub; the windowed stub has no start-up line to leave out."""
    if windowed:
        return f"winstub-{arch}.exe"
    return f"constub-{arch}.exe" if trace else f"constub-quiet-{arch}.exe"


def stub_path(*, windowed: bool = False, arch: str = "x64", trace: bool = False) -> Path:
    """The file of a bare stub: the quiet console stub, the traced one (trace) or winstub."""
    path = STUB_DIR / _stub_name(windowed, check_arch(arch), trace)
    if not STUB_DIR.is_dir():
        raise ZipstubError(f"the bare stub {shown(path)} is no file of its own (is the package "
                           f"inside a zip archive?): take its bytes from stub_bytes")
    return path


def _read_stub_file(name: str) -> bytes:
    """A file of the package's stubs folder, read where the package is: a folder or a zip."""
    try:
        if hasattr(importlib.resources, "files"):
            return (importlib.resources.files(_PACKAGE) / "stubs" / name).read_bytes()
        # Python 3.8: the package's loader reads a file by its path, inside a zip archive too.
        data = pkgutil.get_data(_PACKAGE, f"stubs/{name}")
    except (OSError, KeyError) as error:
        reason = getattr(error, "strerror", None) or "not found"
        raise ZipstubError(f"cannot read the package's stubs/{name}: {reason}") from None
    if data is None:
        raise ZipstubError(f"cannot read the package's stubs/{name}: its loader reads no files")
    return data


def recorded_sums() -> Dict[str, str]:
    """The SHA-256 sums of the bare stubs as the package records them, by file name."""
    sums: Dict[str, str] = {}
    try:
        text = _read_stub_file("SHA256SUMS").decode("ascii")
    except UnicodeDecodeError:
        raise ZipstubError("cannot read the stubs' SHA256SUMS: it is not ASCII text") from None
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    return sums


def stub_bytes(*, windowed: bool = False, arch: str = "x64", trace: bool = False) -> bytes:
    """The bare stub's bytes, checked against the package's SHA256SUMS."""
    name = _stub_name(windowed, check_arch(arch), trace)
    data = _read_stub_file(name)
    if hashlib.sha256(data).hexdigest() != recorded_sums().get(name):
        raise ZipstubError(f"the bare stub {shown(STUB_DIR / name)} does not match SHA256SUMS")
    return data
