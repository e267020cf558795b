"""Makes Windows launchers: a bare stub, a shebang line and a zip archive, in one .exe."""

from __future__ import annotations

import configparser
import hashlib
import io
import os
import re
import struct
import tempfile
import zipfile
import zlib
from pathlib import Path
from typing import Dict, List, Tuple, Union

__version__ = "1.0.0"

__all__ = [
    "ARCHES", "ZipstubError", "make_launcher", "make_entry_point_launcher", "make_scripts",
    "read_entry_points", "stub_bytes", "stub_path", "shebang_line",
]

# The architectures whose bare stubs the package carries.
ARCHES = ("x64", "x86", "arm64")

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, bytes, bytearray, memoryview]

LAUNCHER_DIR = "<launcher_dir>\\"
ENV = "/usr/bin/env"
# The stub reads its shebang line from the 260 bytes in front of the archive, CR LF included.
MAX_LINE_BYTES = 258
# Zip's earliest date, for every member: the same input gives the same bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

STUB_DIR = Path(__file__).resolve().parent / "stubs"

EOCD = b"PK\x05\x06"
CENTRAL = b"PK\x01\x02"
LOCAL = b"PK\x03\x04"
ZIP64_LOCATOR = b"PK\x06\x07"
# The stub's own search windows: the last 260 bytes, else the last 65 MiB.
TAIL_WINDOW = 260
FALLBACK_WINDOW = 0x4100000

# Characters that the stub may take for whitespace: its own list below U+0100 and the system's
# space class above; Python's idea of a space is added, and the format characters that some
# system versions count as spaces, so that a doubt always leads to quoting or refusing.
_STUB_SPACES = set("\t\n\v\f\r \u00a0\u180e\u200b\ufeff")
# Not allowed in a Windows file name (the ':' of a drive and the separators are).
_BAD_PATH_CHARS = set('<>"|?*') | {chr(c) for c in range(32)}
_IDENTIFIER_PATH = re.compile(r"^[^\W\d]\w*(\.[^\W\d]\w*)*$")
_DEVICE_NAMES = {"con", "prn", "aux", "nul"} | {f"{d}{n}" for d in ("com", "lpt")
                                                  for n in range(1, 10)}


class ZipstubError(ValueError):
    """Input that would not make a working launcher; the message names the problem and value."""


def _is_space(char: str) -> bool:
    """Whether the stub could take char for whitespace (erring towards yes)."""
    return char in _STUB_SPACES or char.isspace()


def _check_arch(arch: str) -> None:
    """Refuses an architecture the package carries no stub for."""
    if arch not in ARCHES:
        raise ZipstubError(f"unknown architecture {arch!r} (known: {', '.join(ARCHES)})")


def stub_path(windowed: bool = False, arch: str = "x64") -> Path:
    """The file of the bare stub: console or windowed, for the architecture."""
    _check_arch(arch)
    return STUB_DIR / f"{'winstub' if windowed else 'constub'}-{arch}.exe"


def _recorded_sums() -> Dict[str, str]:
    """The SHA-256 sums of the bare stubs as the package records them, by file name."""
    sums: Dict[str, str] = {}
    try:
        text = (STUB_DIR / "SHA256SUMS").read_text(encoding="ascii")
    except OSError as error:
        raise ZipstubError(f"cannot read the stubs' SHA256SUMS: {error}") from None
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    return sums


def stub_bytes(windowed: bool = False, arch: str = "x64") -> bytes:
    """The bare stub's bytes, checked against the package's SHA256SUMS."""
    path = stub_path(windowed, arch)
    try:
        data = path.read_bytes()
    except OSError as error:
        raise ZipstubError(f"cannot read the bare stub {path}: {error}") from None
    if hashlib.sha256(data).hexdigest() != _recorded_sums().get(path.name):
        raise ZipstubError(f"the bare stub {path} does not match SHA256SUMS")
    return data


def _exe_ends(text: str) -> List[int]:
    """Positions of each ".exe" (any case) that the stub accepts as the end of an executable."""
    ends = []
    lowered = "".join(c.lower() if c.isascii() else c for c in text)
    start = lowered.find(".exe")
    while start >= 0:
        after = text[start + 4:start + 5]
        if after in ("", '"') or _is_space(after):
            ends.append(start + 4)
        start = lowered.find(".exe", start + 1)
    return ends


def _check_text(what: str, text: str) -> None:
    """Refuses text that cannot stand in a shebang line."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ZipstubError(f"{what} is not valid Unicode: {text!r}") from None
    for char, name in (("\r", "CR"), ("\n", "LF"), ("\0", "NUL")):
        if char in text:
            raise ZipstubError(f"{what} holds a {name}: {text!r}")
    # The stub takes the last "#!" in front of the archive for the line's start.
    if "#!" in text:
        raise ZipstubError(f"{what} holds '#!': {text!r}")


def _env_executable(interpreter: str) -> str:
    """The shebang text of "/usr/bin/env NAME", checked."""
    rest = interpreter[len(ENV):]
    name = rest
    while name and _is_space(name[0]):
        name = name[1:]
    if not name:
        raise ZipstubError(f"interpreter {interpreter!r} needs a name after {ENV} and a blank")
    if any(_is_space(c) for c in name):
        raise ZipstubError(
            f"interpreter {interpreter!r}: put arguments in 'arguments', not after the name")
    bad = sorted(set(name) & _BAD_PATH_CHARS)
    if bad:
        raise ZipstubError(f"interpreter {interpreter!r}: the name holds {bad[0]!r}")
    if _exe_ends(name):
        raise ZipstubError(f"interpreter {interpreter!r}: a name ending in '.exe' would be "
                           f"taken for a path; give it without '.exe'")
    return f"{ENV} {name}"


def _path_executable(interpreter: str) -> str:
    """The shebang text of an executable path, quoted where it holds whitespace."""
    relative = interpreter[:len(LAUNCHER_DIR)].lower() == LAUNCHER_DIR.lower()
    path = interpreter[len(LAUNCHER_DIR):] if relative else interpreter
    if not path or path[-4:].lower() != ".exe" or not path[-4:].isascii():
        raise ZipstubError(f"interpreter {interpreter!r} is neither a path ending in '.exe' "
                           f"nor of the form '{ENV} NAME'")
    if '"' in path:
        raise ZipstubError(f"interpreter {interpreter!r} holds a double quote")
    bad = sorted(set(path) & _BAD_PATH_CHARS)
    if bad:
        raise ZipstubError(f"interpreter {interpreter!r} holds {bad[0]!r}, which no file name "
                           f"can hold")
    if not any(_is_space(c) for c in path):
        return interpreter
    # In quotes the first accepted ".exe" must be the last: the stub ends the name there.
    if _exe_ends(path) != [len(path)]:
        raise ZipstubError(f"interpreter {interpreter!r} holds '.exe' followed by whitespace "
                           f"before its end, where the stub would end it")
    if relative:
        return f'{interpreter[:len(LAUNCHER_DIR)]}"{path}"'
    return f'"{path}"'


def shebang_line(interpreter: str, arguments: str = "") -> bytes:
    """The shebang line, CR LF included, that the stub parses back into exactly these."""
    if not isinstance(interpreter, str) or not isinstance(arguments, str):
        raise ZipstubError("interpreter and arguments must be text")
    _check_text("interpreter", interpreter)
    _check_text("arguments", arguments)
    if arguments and _is_space(arguments[0]):
        raise ZipstubError(f"arguments {arguments!r} begin with whitespace, which the stub drops")
    after_env = interpreter[len(ENV):len(ENV) + 1]
    if interpreter[:len(ENV)].lower() == ENV and (not after_env or _is_space(after_env)):
        text = _env_executable(interpreter)
        if _exe_ends(arguments):
            raise ZipstubError(f"arguments {arguments!r} hold '.exe' at the end of a word: "
                               f"after '{ENV}' the stub would take the line for a path")
    else:
        text = _path_executable(interpreter)
    line = ("#!" + text + (" " + arguments if arguments else "")).encode("utf-8")
    if len(line) > MAX_LINE_BYTES:
        raise ZipstubError(f"the shebang line {line.decode('utf-8')!r} is {len(line)} bytes "
                           f"long; the stub reads at most {MAX_LINE_BYTES}")
    return line + b"\r\n"


def _find_end_record(data: bytes, what: str) -> int:
    """Position of the one end record that ends data, comment included."""
    found = []
    position = data.rfind(EOCD, max(0, len(data) - 22 - 0xFFFF))
    while position >= 0:
        if position + 22 <= len(data):
            comment = struct.unpack_from("<H", data, position + 20)[0]
            if position + 22 + comment == len(data):
                found.append(position)
        position = data.rfind(EOCD, max(0, len(data) - 22 - 0xFFFF), position)
    if not found:
        raise ZipstubError(f"{what} is not a zip archive")
    # A record inside another's comment: readers that search from the end take the inner one.
    if len(found) > 1:
        raise ZipstubError(f"{what} is ambiguous: its comment holds another end record")
    return found[0]


def _archive_of(data: bytes, what: str) -> bytes:
    """The zip archive in data, its offsets counting from its own first byte."""
    end = _find_end_record(data, what)
    disk, cd_disk, _, count, cd_size, cd_offset = struct.unpack_from("<HHHHII", data, end + 4)
    if disk or cd_disk or data[max(0, end - 20):end].startswith(ZIP64_LOCATOR):
        raise ZipstubError(f"{what} is a multi-part or zip64 archive, which the stub cannot "
                           f"locate")
    cd_start = end - cd_size
    base = cd_start - cd_offset
    if cd_start < 0 or base < 0:
        raise ZipstubError(f"{what} is not a zip archive: its end record points outside it")
    offsets: List[Tuple[int, int]] = []  # (position of the offset field, offset)
    at = cd_start
    for _ in range(count):
        if data[at:at + 4] != CENTRAL or at + 46 > end:
            raise ZipstubError(f"{what} is not a zip archive: its central directory is damaged")
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        offsets.append((at + 42, struct.unpack_from("<I", data, at + 42)[0]))
        at += 46 + name + extra + comment
    if at != end:
        raise ZipstubError(f"{what} is not a zip archive: its central directory is damaged")
    first = min((offset for _, offset in offsets), default=cd_offset)
    if any(data[base + offset:base + offset + 4] != LOCAL for _, offset in offsets):
        raise ZipstubError(f"{what} is not a zip archive: a member's header is missing")
    archive = bytearray(data[base + first:])
    if first:
        # Offsets that count a prefix too (a zip application's own "#!" line) are moved down.
        shift = base + first
        for field, offset in offsets:
            struct.pack_into("<I", archive, field - shift, offset - first)
        struct.pack_into("<I", archive, end - shift + 16, cd_offset - first)
    try:
        with zipfile.ZipFile(io.BytesIO(bytes(archive))) as check:
            broken = check.testzip()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, EOFError,
            zlib.error) as error:
        raise ZipstubError(f"{what} is not a readable zip archive: {error}") from None
    if broken is not None:
        raise ZipstubError(f"{what} is not a readable zip archive: member {broken!r} is damaged")
    return bytes(archive)


def _zip_member(name: str, data: bytes) -> Tuple[zipfile.ZipInfo, bytes]:
    """A member with the fixed date and mode, deflated."""
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    return info, data


def _zip(members: List[Tuple[zipfile.ZipInfo, bytes]]) -> bytes:
    """A zip archive of the members, in the order given."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for info, data in members:
            archive.writestr(info, data)
    return out.getvalue()


def _pack_folder(folder: Path) -> bytes:
    """The archive of a folder's files in sorted order, __pycache__ folders left out."""
    if not (folder / "__main__.py").is_file():
        raise ZipstubError(f"source folder {str(folder)!r} has no __main__.py")
    names = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for file in files:
            names.append((Path(root) / file).relative_to(folder).as_posix())
    members = []
    for name in sorted(names):
        try:
            members.append(_zip_member(name, (folder / name).read_bytes()))
        except OSError as error:
            raise ZipstubError(f"cannot read {str(folder / name)!r}: {error}") from None
    return _zip(members)


def _source_archive(source: Source, dest: Path) -> bytes:
    """The archive to append: a folder packed, a zip file's or zip bytes' archive."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _archive_of(bytes(source), "the source bytes")
    path = Path(source)
    if path.is_dir():
        folder, parent = str(path.resolve()), str(dest.resolve().parent)
        if os.path.commonpath([folder, parent]) == folder:
            raise ZipstubError(f"destination {str(dest)!r} lies inside the source folder")
        return _pack_folder(path)
    try:
        data = path.read_bytes()
    except OSError as error:
        raise ZipstubError(f"cannot read source {str(source)!r}: {error.strerror}") from None
    return _archive_of(data, f"source {str(source)!r}")


def _check_dest(dest: PathLike) -> Path:
    """The destination, refused when its folder is missing or it is a folder itself."""
    path = Path(dest)
    if not path.name or path.is_dir():
        raise ZipstubError(f"destination {str(dest)!r} is a folder")
    if not path.parent.is_dir():
        raise ZipstubError(f"destination folder {str(path.parent)!r} does not exist")
    return path


def _locates(stub_length: int, image: bytes) -> bool:
    """Whether the stub's locator, run on image, finds the line that starts at stub_length."""
    def last_record(start: int) -> int:
        window = image[start:]
        index = window.rfind(EOCD, 0, max(0, len(window) - 16))
        return -1 if index < 0 else start + index
    record = last_record(max(0, len(image) - TAIL_WINDOW))
    if record < 0:
        record = last_record(max(0, len(image) - FALLBACK_WINDOW))
    if record < 0:
        return False
    size, offset = struct.unpack_from("<II", image, record + 12)
    start = (record - size - offset) & 0xFFFFFFFF
    if start >= len(image) or image[start:start + 2] == b"#!":
        return False
    back = image[max(0, start - TAIL_WINDOW):start]
    return back.rfind(b"#!", 0, len(back)) + max(0, start - TAIL_WINDOW) == stub_length


def _write_atomically(dest: Path, data: bytes) -> None:
    """Writes data to a temporary file beside dest, then renames it into place."""
    umask = os.umask(0)
    os.umask(umask)
    handle, temporary = tempfile.mkstemp(dir=dest.parent, prefix=f".{dest.name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, 0o777 & ~umask)
        os.replace(temporary, dest)
    except BaseException:
        os.unlink(temporary)
        raise


def _launcher(stub: bytes, line: bytes, archive: bytes) -> bytes:
    """The launcher's bytes, checked to be what the stub will find."""
    image = stub + line + archive
    if not _locates(len(stub), image):
        raise ZipstubError("the stub would not find the shebang line in front of this archive "
                           "(an end record signature in the archive's comment?)")
    return image


def make_launcher(dest: PathLike, source: Source, *, interpreter: str, arguments: str = "",
                  windowed: bool = False, arch: str = "x64") -> Path:
    """Writes a launcher to dest that starts interpreter with arguments on source's archive."""
    _check_arch(arch)
    line = shebang_line(interpreter, arguments)
    path = _check_dest(dest)
    archive = _source_archive(source, path)
    image = _launcher(stub_bytes(windowed, arch), line, archive)
    _write_atomically(path, image)
    return path


def _entry_point_main(entry_point: str) -> bytes:
    """The __main__.py that calls module:function and exits with its result."""
    if not isinstance(entry_point, str):
        raise ZipstubError("the entry point must be text")
    module, colon, function = entry_point.strip().partition(":")
    module, function = module.strip(), function.strip()
    if not colon or not _IDENTIFIER_PATH.match(module) or not _IDENTIFIER_PATH.match(function):
        raise ZipstubError(f"entry point {entry_point!r} is not of the form module:function")
    head, _, rest = function.partition(".")
    call = "entry_point" + ("." + rest if rest else "")
    return (f"# Calls {module}:{function} and exits with its result.\n"
            f"import sys\n\n"
            f"from {module} import {head} as entry_point\n\n"
            f"if __name__ == \"__main__\":\n"
            f"    sys.exit({call}())\n").encode("utf-8")


def make_entry_point_launcher(dest: PathLike, entry_point: str, *, interpreter: str,
                              arguments: str = "", windowed: bool = False,
                              arch: str = "x64") -> Path:
    """Writes a launcher to dest that runs "module:function" as a script."""
    main = _entry_point_main(entry_point)
    return make_launcher(dest, _zip([_zip_member("__main__.py", main)]),
                         interpreter=interpreter, arguments=arguments, windowed=windowed,
                         arch=arch)


def _script_name(name: str) -> str:
    """A script's name, refused when it cannot name a file of its own."""
    bad = set(name) & (_BAD_PATH_CHARS | set("/\\:"))
    if not name or bad or name in (".", "..") or name.rstrip(". ") != name or \
            name.split(".")[0].lower() in _DEVICE_NAMES:
        raise ZipstubError(f"script name {name!r} cannot name a launcher file")
    return name


def read_entry_points(entry_points_txt: PathLike) -> List[Tuple[str, str, bool]]:
    """The (name, module:function, windowed) entries of console_scripts and gui_scripts."""
    parser = configparser.ConfigParser(delimiters=("=",), interpolation=None)
    parser.optionxform = str  # type: ignore[assignment]
    try:
        with open(entry_points_txt, encoding="utf-8") as file:
            parser.read_file(file)
    except (OSError, UnicodeDecodeError, configparser.Error) as error:
        message = str(error).splitlines()[0]
        raise ZipstubError(f"cannot read {str(entry_points_txt)!r}: {message}") from None
    entries = []
    seen = set()
    for section, windowed in (("console_scripts", False), ("gui_scripts", True)):
        if not parser.has_section(section):
            continue
        for name, value in parser.items(section):
            # Extras ("module:function [extra]") change nothing about the launcher.
            target = value.split("[", 1)[0].strip()
            _entry_point_main(target)
            if _script_name(name).lower() in seen:
                raise ZipstubError(f"script name {name!r} appears twice")
            seen.add(name.lower())
            entries.append((name, target, windowed))
    return entries


def make_scripts(entry_points_txt: PathLike, into: PathLike, *, interpreter: str,
                 gui_interpreter: str = "", arguments: str = "",
                 arch: str = "x64") -> List[Path]:
    """Writes NAME.exe into the folder for each console and GUI script of entry_points.txt."""
    _check_arch(arch)
    folder = Path(into)
    if not folder.is_dir():
        raise ZipstubError(f"destination folder {str(folder)!r} does not exist")
    entries = read_entry_points(entry_points_txt)
    gui_interpreter = gui_interpreter or interpreter
    # Everything is checked before the first launcher is written.
    for windowed in sorted({windowed for _, _, windowed in entries}):
        shebang_line(gui_interpreter if windowed else interpreter, arguments)
        stub_bytes(windowed, arch)
    written = []
    for name, target, windowed in entries:
        written.append(make_entry_point_launcher(
            folder / f"{name}.exe", target, windowed=windowed, arguments=arguments, arch=arch,
            interpreter=gui_interpreter if windowed else interpreter))
    return written
