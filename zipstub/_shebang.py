"""The shebang line: written so that the stub splits it back into what was given, and split as the
stub splits it."""

from __future__ import annotations

import ntpath
import os
import re
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Tuple

from ._errors import ZipstubError, shown
from ._locator import TAIL_WINDOW
from ._names import BAD_PATH_CHARS, fold as fold_name

LAUNCHER_DIR = "<launcher_dir>\\"
ENV = "/usr/bin/env"
# The stub reads its shebang line from the TAIL_WINDOW bytes in front of the archive, CR LF
# included.
MAX_LINE_BYTES = TAIL_WINDOW - 2
# The stub's path buffers, in UTF-16 code units with the terminating NUL: its own path and a
# <launcher_dir> interpreter once expanded must each fit.
PATH_UNITS = 260
# Only on Windows is a launcher's path here the path it runs from; elsewhere (a tree staged for
# an installer, say) the folder where it will run is not known, and its length is not checked.
WINDOWS_PATHS = os.name == "nt"

# Characters that the stub may take for whitespace: its own list below U+0100 and the system's
# space class above; Python's idea of a space is added, and the format characters that some
# system versions count as spaces, so that a doubt always leads to quoting or refusing.
_STUB_SPACES = set("\t\n\v\f\r \u00a0\u180e\u200b\ufeff")
# The stub's own whitespace below U+0100, exactly.
_LOW_SPACES = set("\t\n\v\f\r \u00a0")
# Paths that do not depend on the current folder: a drive's root, or a server's share.
_ABSOLUTE = re.compile(r"[A-Za-z]:[\\/]|[\\/]{2}[^\\/]+[\\/][^\\/]")
# Windows' raw namespaces: the long-path prefix buys nothing within the stub's 260-character
# buffers, and the others name devices and objects, not files.
_RAW_PREFIXES = ("\\\\?\\", "\\\\.\\", "\\??\\", "//?/", "//./")
_RELATIVE_HINT = f"for a path relative to the launcher, write '{LAUNCHER_DIR}...'"


def _is_space(char: str) -> bool:
    """Whether the stub could take char for whitespace (erring towards yes)."""
    return char in _STUB_SPACES or char.isspace()


def _stub_space(char: str) -> bool:
    """Whether the stub takes char for whitespace (the system's class above U+00FF)."""
    return char in _LOW_SPACES if char <= "\u00ff" else char.isspace()


def _fold(text: str) -> str:
    """text with only the ASCII letters lowered, as the stub compares its prefixes."""
    return "".join(c.lower() if c.isascii() else c for c in text)


def _exe_ends(text: str, space: Callable[[str], bool] = _is_space) -> List[int]:
    """Positions of each ".exe" (any case) that the stub accepts as the end of an executable."""
    ends = []
    lowered = _fold(text)
    start = lowered.find(".exe")
    while start >= 0:
        after = text[start + 4:start + 5]
        if after in ("", '"') or space(after):
            ends.append(start + 4)
        start = lowered.find(".exe", start + 1)
    return ends


def _check_text(what: str, text: str) -> None:
    """Refuses text that cannot stand in a shebang line."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ZipstubError(f"{what} is not valid Unicode: {shown(text)}") from None
    for char, name in (("\r", "CR"), ("\n", "LF"), ("\0", "NUL")):
        if char in text:
            raise ZipstubError(f"{what} holds a {name}: {shown(text)}")
    # The stub takes the last "#!" in front of the archive for the line's start.
    if "#!" in text:
        raise ZipstubError(f"{what} holds '#!': {shown(text)}")


def _ends_in_quotes(arguments: str, doubled_quote_ends: bool) -> bool:
    """Whether a C runtime's split of arguments ends inside double quotes."""
    quoted = False
    at = 0
    while at < len(arguments):
        slashes = 0
        while at < len(arguments) and arguments[at] == "\\":
            slashes += 1
            at += 1
        if at == len(arguments):
            break
        if arguments[at] == '"' and slashes % 2 == 0:
            if quoted and arguments[at + 1:at + 2] == '"':
                # A doubled quote inside quotes is a literal quote; older runtimes end the quotes.
                at += 1
                quoted = not doubled_quote_ends
            else:
                quoted = not quoted
        at += 1
    return quoted


def _check_quotes(arguments: str) -> None:
    """Refuses arguments whose quotes would swallow the launcher's path behind them."""
    if _ends_in_quotes(arguments, False) or _ends_in_quotes(arguments, True):
        raise ZipstubError(f"arguments {shown(arguments)} leave a double quote open: the "
                           f"interpreter would take the launcher's path into them")


def _env_executable(interpreter: str) -> str:
    """The shebang text of "/usr/bin/env NAME", checked."""
    name = interpreter[len(ENV):]
    while name and _is_space(name[0]):
        name = name[1:]
    if not name:
        raise ZipstubError(f"interpreter {shown(interpreter)} needs a name after {ENV} and a "
                           f"blank")
    if any(_is_space(c) for c in name):
        raise ZipstubError(f"interpreter {shown(interpreter)}: put arguments in 'arguments', "
                           f"not after the name")
    if set(name) & set("\\/:"):
        # The search would take a folder part from the current folder.
        raise ZipstubError(f"interpreter {shown(interpreter)}: after {ENV} comes a bare name "
                           f"that the search finds on the path; {_RELATIVE_HINT}")
    bad = sorted(set(name) & BAD_PATH_CHARS)
    if bad:
        raise ZipstubError(f"interpreter {shown(interpreter)}: the name holds {bad[0]!r}")
    if _exe_ends(name):
        raise ZipstubError(f"interpreter {shown(interpreter)}: a name ending in '.exe' would be "
                           f"taken for a path; give it without '.exe'")
    # The system starts a batch file through the command interpreter, which parses the arguments
    # anew: the stub refuses one at every start. It drops trailing periods as Windows does.
    if _fold(name.rstrip("."))[-4:] in (".bat", ".cmd"):
        raise ZipstubError(f"interpreter {shown(interpreter)}: the stub refuses to start a batch "
                           f"file as the interpreter")
    return f"{ENV} {name}"


def _check_place(interpreter: str, relative: bool, path: str) -> None:
    """Refuses a path that Windows would resolve against the current folder or parse raw."""
    if any(path.startswith(prefix) for prefix in _RAW_PREFIXES):
        raise ZipstubError(f"interpreter {shown(interpreter)}: the prefix {shown(path[:4])} is "
                           f"not supported; give the path without it")
    if relative:
        # The stub joins the rest to its folder, where a rooted path would leave that folder.
        if path[:1] in ("\\", "/") or path[1:2] == ":":
            raise ZipstubError(f"interpreter {shown(interpreter)}: after '{LAUNCHER_DIR}' comes "
                               f"a path relative to the launcher's folder")
    elif not _ABSOLUTE.match(path) and set(path) & set("\\/:"):
        raise ZipstubError(f"interpreter {shown(interpreter)} would be found from the current "
                           f"folder: give a full path (C:\\..., \\\\server\\...) or a bare "
                           f"name; {_RELATIVE_HINT}")


def _path_executable(interpreter: str) -> str:
    """The shebang text of an executable path, quoted where it holds whitespace."""
    relative = _fold(interpreter[:len(LAUNCHER_DIR)]) == LAUNCHER_DIR
    if not relative and _fold(interpreter[:len(LAUNCHER_DIR) - 1]) == LAUNCHER_DIR[:-1]:
        raise ZipstubError(f"interpreter {shown(interpreter)}: '{LAUNCHER_DIR[:-1]}' takes a "
                           f"backslash after it: '{LAUNCHER_DIR}...'")
    path = interpreter[len(LAUNCHER_DIR):] if relative else interpreter
    if not path or _fold(path[-4:]) != ".exe":
        raise ZipstubError(f"interpreter {shown(interpreter)} is neither a path ending in "
                           f"'.exe' nor of the form '{ENV} NAME'")
    if '"' in path:
        raise ZipstubError(f"interpreter {shown(interpreter)} holds a double quote")
    _check_place(interpreter, relative, path)
    bad = sorted(set(path) & BAD_PATH_CHARS)
    if bad:
        raise ZipstubError(f"interpreter {shown(interpreter)} holds {bad[0]!r}, which no file "
                           f"name can hold")
    if not any(_is_space(c) for c in path):
        return interpreter
    # In quotes the first accepted ".exe" must be the last: the stub ends the name there.
    if _exe_ends(path) != [len(path)]:
        raise ZipstubError(f"interpreter {shown(interpreter)} holds '.exe' followed by "
                           f"whitespace before its end, where the stub would end it")
    if relative:
        return f'{interpreter[:len(LAUNCHER_DIR)]}"{path}"'
    return f'"{path}"'


def shebang_line(interpreter: str, arguments: str = "") -> bytes:
    """The shebang line, CR LF included, that the stub parses back into exactly these."""
    if not isinstance(interpreter, str) or not isinstance(arguments, str):
        raise ZipstubError("interpreter and arguments must be text")
    _check_text("interpreter", interpreter)
    _check_text("arguments", arguments)
    for end, char in (("begins", interpreter[:1]), ("ends", interpreter[-1:])):
        if char and _is_space(char):
            raise ZipstubError(f"interpreter {shown(interpreter)} {end} with whitespace, which "
                               f"no interpreter's path or name holds")
    if arguments and _is_space(arguments[0]):
        raise ZipstubError(f"arguments {shown(arguments)} begin with whitespace, which the stub "
                           f"drops")
    _check_quotes(arguments)
    after_env = interpreter[len(ENV):len(ENV) + 1]
    if _fold(interpreter[:len(ENV)]) == ENV and (not after_env or _is_space(after_env)):
        text = _env_executable(interpreter)
        if _exe_ends(arguments):
            raise ZipstubError(f"arguments {shown(arguments)} hold '.exe' at the end of a word: "
                               f"after '{ENV}' the stub would take the line for a path")
    else:
        text = _path_executable(interpreter)
    line = ("#!" + text + (" " + arguments if arguments else "")).encode("utf-8")
    if len(line) > MAX_LINE_BYTES:
        raise ZipstubError(f"the shebang line {shown(line.decode('utf-8'))} is {len(line)} "
                           f"bytes long; the stub reads at most {MAX_LINE_BYTES} "
                           f"({_RELATIVE_HINT} to keep it short)")
    return line + b"\r\n"


def _names_file(interpreter: str, dest: Path) -> bool:
    """Whether the stub at dest, given an interpreter that shebang_line took, would start dest:
    the path it names (<launcher_dir> expanded against dest's folder), or the file of dest's
    folder that a bare name or /usr/bin/env NAME finds first, compared as Windows compares."""
    folded = _fold(interpreter)
    if folded.startswith(ENV) and _is_space(interpreter[len(ENV):len(ENV) + 1] or "x"):
        name = interpreter[len(ENV):].strip()
        # The search adds no extension to a name that holds a period.
        return fold_name(dest.name) == fold_name(name if "." in name else name + ".exe")
    if folded.startswith(LAUNCHER_DIR):
        parts = re.split(r"[\\/]", interpreter[len(LAUNCHER_DIR):])
        named = os.path.normpath(os.path.join(os.path.abspath(dest.parent), *parts))
        return fold_name(named) == fold_name(os.path.normpath(os.path.abspath(dest)))
    if not set(interpreter) & set("\\/:"):
        # A bare name: the system looks in the launcher's own folder first.
        return fold_name(dest.name) == fold_name(interpreter)
    # A full Windows path can name dest only where dest is a Windows path.
    return os.name == "nt" and fold_name(ntpath.normpath(interpreter)) == \
        fold_name(ntpath.normpath(ntpath.abspath(dest)))


def check_not_itself(interpreter: str, dest: Path) -> None:
    """Refuses a launcher at dest that its own line would have start itself (and an interpreter
    that no line can name)."""
    shebang_line(interpreter)
    if _names_file(interpreter, dest):
        raise ZipstubError(f"destination {shown(dest)} is the interpreter {shown(interpreter)} "
                           f"that it would start: the launcher would start itself without end")


def _units(text: str) -> int:
    """The length of text in UTF-16 code units, as the stub's buffers count it."""
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def _expanded(interpreter: str, dest: Path) -> Optional[str]:
    """The path that the stub at dest joins of a <launcher_dir> interpreter, else None: its
    folder, a backslash and the rest as written, which its buffer must hold before any '..' in
    it is taken away."""
    if _fold(interpreter[:len(LAUNCHER_DIR)]) != LAUNCHER_DIR:
        return None
    folder = os.path.abspath(dest.parent)
    return folder + ("" if folder.endswith(("\\", "/")) else "\\") + \
        interpreter[len(LAUNCHER_DIR):]


def check_destination(own: str, others: Iterable[Optional[str]], dest: Path) -> None:
    """Refuses a launcher at dest that its own interpreter, or any other interpreter of the same
    call, would find in that interpreter's place (another launcher of the call would start it
    instead of the interpreter), and, with WINDOWS_PATHS, one whose path or expanded interpreter
    path the stub's buffers of PATH_UNITS cannot hold."""
    check_not_itself(own, dest)
    for other in others:
        if isinstance(other, str) and other != own and _names_file(other, dest):
            raise ZipstubError(f"destination {shown(dest)} is the interpreter {shown(other)} of "
                               f"this call's other launchers: they would start this launcher in "
                               f"the interpreter's place")
    if not WINDOWS_PATHS:
        return
    full = os.path.abspath(dest)
    if _units(full) >= PATH_UNITS:
        raise ZipstubError(f"destination {shown(full)} is {_units(full)} UTF-16 units long: the "
                           f"stub holds its own path in {PATH_UNITS} units, its end included, "
                           f"so at most {PATH_UNITS - 1}")
    expanded = _expanded(own, dest)
    if expanded is not None and _units(expanded) >= PATH_UNITS:
        raise ZipstubError(f"interpreter {shown(own)} expands to {shown(expanded)}, "
                           f"{_units(expanded)} UTF-16 units long, for destination {shown(dest)}: "
                           f"the stub holds the expanded path in {PATH_UNITS} units, its end "
                           f"included, so at most {PATH_UNITS - 1}")


def _skip(text: str, at: int) -> int:
    """The first position from at on that the stub does not take for whitespace."""
    while at < len(text) and _stub_space(text[at]):
        at += 1
    return at


def split_line(line: str) -> Tuple[str, str]:
    """The interpreter and arguments that the stub reads from a decoded line (without CR LF),
    before it expands <launcher_dir> or searches the path; the stub's own message if it fails."""
    at = _skip(line, 0)
    if line[at:at + 1] != "#":
        raise ZipstubError("Expected to find '#' at start of shebang line")
    at = _skip(line, at + 1)
    if line[at:at + 1] != "!":
        raise ZipstubError("Expected to find '!' following '#' in shebang line")
    text = line[_skip(line, at + 1):]
    ends = _exe_ends(text, _stub_space)
    if not ends:
        if _fold(text[:len(ENV)]) != ENV:
            raise ZipstubError(f"Expected to find a command ending in '.exe' in shebang line: "
                               f"{text}")
        if not _stub_space(text[len(ENV):len(ENV) + 1] or "x"):
            raise ZipstubError(f"Expected to find whitespace after '{ENV}': {text}")
        end = _skip(text, len(ENV) + 1)
        while end < len(text) and not _stub_space(text[end]):
            end += 1
        return text[:end], text[_skip(text, end + 1):] if end < len(text) else ""
    split, start, cut = ends[0], 0, None
    if text.startswith('"'):
        if text[split:split + 1] != '"':
            raise ZipstubError(f"Expected terminating double-quote for executable in shebang "
                               f"line: {text}")
        start, cut, split = 1, split, split + 1
    executable = text[start:cut]
    quoted_dir = (_fold(executable[:len(LAUNCHER_DIR)]) == LAUNCHER_DIR
                  and executable[len(LAUNCHER_DIR):len(LAUNCHER_DIR) + 1] == '"')
    if quoted_dir:
        if text[split:split + 1] == '"':
            split += 1
    elif text[split:split + 1] == '"':
        raise ZipstubError(f"Terminating quote without starting quote for executable in shebang "
                           f"line: {executable}")
    if split < len(text) and _stub_space(text[split]):
        cut = split if cut is None else cut
        split += 1
    executable = text[start:cut]
    if quoted_dir:
        # The run sequence ends the name at the first quote after the opening one.
        close = executable.find('"', len(LAUNCHER_DIR) + 1)
        if close < 0:
            raise ZipstubError(f"Expected terminating double-quote for executable in shebang "
                               f"line: {executable}")
        executable = executable[:len(LAUNCHER_DIR)] + executable[len(LAUNCHER_DIR) + 1:close]
    return executable, text[_skip(text, split):]
