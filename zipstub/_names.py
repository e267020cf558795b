"""File names: paths checked before they are used, and the Windows names no launcher can have."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterable, List, Union

from ._errors import ZipstubError, shown

PathLike = Union[str, "os.PathLike[str]"]

# Not allowed in a Windows file name (the ':' of a drive and the separators are).
BAD_PATH_CHARS = set('<>"|?*') | {chr(c) for c in range(32)}
# Windows' reserved device names; the superscript digits count as digits there.
DEVICE_NAMES = {"CON", "PRN", "AUX", "NUL"} | {f"{device}{digit}" for device in ("COM", "LPT")
                                              for digit in "0123456789\u00b9\u00b2\u00b3"}
# Bidirectional controls: they can show a name's end, its extension, in another order.
BIDI_CONTROLS = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def fold(name: str) -> str:
    """name as Windows compares file names: each character upper-cased where it maps to one."""
    return "".join(upper if len(upper := char.upper()) == 1 else char for char in name)


def is_device_name(name: str) -> bool:
    """Whether Windows takes the file name for a device: its part before the first period,
    trailing blanks dropped, is a reserved name in any case ("nul .txt", "COM\u00b9")."""
    return fold(name.split(".", 1)[0].rstrip(" ")) in DEVICE_NAMES


def check_file_name(name: str, what: str) -> str:
    """The last part of a launcher's path, refused when Windows could not hold it as a file of
    its own or would show it as another name."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ZipstubError(f"{what} {shown(name)} is not valid Unicode") from None
    bidi = sorted(set(name) & BIDI_CONTROLS)
    if bidi:
        raise ZipstubError(f"{what} {shown(name)} holds the bidirectional control "
                           f"U+{ord(bidi[0]):04X}, which can disguise its extension")
    if not name or set(name) & (BAD_PATH_CHARS | set("/\\:")) or name in (".", "..") or \
            name.rstrip(". ") != name:
        raise ZipstubError(f"{what} {shown(name)} cannot name a launcher file")
    if is_device_name(name):
        raise ZipstubError(f"{what} {shown(name)} is a Windows device name, which no file can "
                           f"have")
    return name


def check_path(path: PathLike, what: str) -> Path:
    """path as a Path, refused where the system could not even look it up (a NUL, a name too
    long, text it cannot encode) rather than failing later with an OSError or ValueError."""
    try:
        text = os.fspath(path)
    except TypeError:
        raise ZipstubError(f"{what} {path!r} is not a path") from None
    if not isinstance(text, str):
        raise ZipstubError(f"{what} {text!r} is not text")
    if "\0" in text:
        raise ZipstubError(f"{what} {shown(text)} holds a NUL")
    try:
        os.lstat(text)
    except (FileNotFoundError, NotADirectoryError):
        pass
    except UnicodeError:
        raise ZipstubError(f"{what} {shown(text)} is not valid Unicode") from None
    except OSError as error:
        raise ZipstubError(f"{what} {shown(text)}: {error.strerror}") from None
    return Path(text)


def check_paths(paths: Iterable[PathLike], what: str) -> List[Path]:
    """Each path of an iterable checked; one path given alone (text, bytes or a path object,
    which would be taken apart into its characters or refused as no list) is refused, naming
    what to pass."""
    if isinstance(paths, (bytes, bytearray)):
        raise ZipstubError(f"{what}s must be a list of paths, not bytes {bytes(paths)!r}: pass "
                           f"a list of text or path objects")
    if isinstance(paths, (str, os.PathLike)):
        raise ZipstubError(f"{what}s must be a list of paths, not the single path "
                           f"{shown(os.fspath(paths))}: pass [{os.fspath(paths)!r}]")
    try:
        items: List[Any] = list(paths)
    except TypeError:
        raise ZipstubError(f"{what}s must be a list of paths, not {paths!r}") from None
    return [check_path(path, what) for path in items]


def missing_or_not_a_folder(path: Path) -> str:
    """Why a path that should be a folder is not: it is missing, or it is something else."""
    return "is not a folder" if os.path.lexists(path) else "does not exist"
