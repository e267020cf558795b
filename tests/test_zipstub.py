"""Tests of the installed zipstub package: launchers run by CPython and, under Wine, by the stubs.

Run by CTest with the Python of a fresh virtual environment into which the wheel was installed,
and with STUB_ARCH, BIN_DIR (the probes), WINE_RUN, DIST_DIR and WORK_DIR in the environment. On
Windows (the workflow's runners, with unzip, sed and sha256sum on PATH) the launchers start the
running CPython itself, and the checks of POSIX modes, pipes and Debian's Python are skipped.
"""

import ast
import base64
import contextlib
import csv
import gc
import hashlib
import io
import json
import os
import platform
import py_compile
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zipapp
import zipfile
from pathlib import Path
from typing import Iterator, Optional, Tuple
from unittest import mock

import zipstub
import zipstub._shebang as zipstub_shebang
from zipstub.__main__ import main as zipstub_main
from zipstub._shebang import split_line

import fatal_catalogue  # beside this file, as is the table's reader
import shebang_cases

if os.name == "posix":
    import resource  # the memory and open-file limits of the POSIX-only checks

ARCH = os.environ.get("STUB_ARCH", "x64")
BIN_DIR = Path(os.environ.get("BIN_DIR", "."))
WINE_RUN = os.environ.get("WINE_RUN", "")
DIST_DIR = Path(os.environ.get("DIST_DIR", "dist"))
WORK_DIR = Path(os.environ.get("WORK_DIR", tempfile.gettempdir()))
ROOT = Path(__file__).resolve().parent.parent
SYSTEM_PYTHON = "/usr/bin/python3"
# POSIX file modes and the umask, named pipes, Debian's own Python: none of them on Windows.
POSIX_ONLY = unittest.skipUnless(os.name == "posix", "this system cannot: POSIX only")

APP_MAIN = "import sys\nimport helper\nprint('app', helper.WORD, sys.argv[1:])\nsys.exit(4)\n"
# An end record of an empty archive, as an archive comment can hold one.
EOCD_COPY = b"PK\x05\x06" + bytes(18)
ENTRY_MODULE = "import sys\ndef main():\n    print('entry', sys.argv[1:])\n    return 5\n"


def zip_bytes(members: dict, comment: bytes = b"") -> bytes:
    """A zip archive of the members (name: text), with the comment."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, text in members.items():
            archive.writestr(name, text)
        archive.comment = comment
    return out.getvalue()


def record_hash(path: Path) -> str:
    """The file's hash as a wheel's RECORD holds it, read from the file."""
    digest = hashlib.sha256(path.read_bytes()).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def leftovers(folder: Path) -> list:
    """The temporary files of ours in folder."""
    return sorted(name for name in os.listdir(folder) if name.startswith(".zs"))


def sign(launcher: Path, signed: Path) -> Path:
    """A copy of the launcher signed with a throw-away certificate (beside it: cert.pem)."""
    folder = signed.parent
    if not (folder / "cert.pem").exists():
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=throw-away test signer", "-keyout", str(folder / "key.pem"),
                        "-out", str(folder / "cert.pem")], check=True, capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", str(folder / "cert.pem"), "-key",
                    str(folder / "key.pem"), "-in", str(launcher), "-out", str(signed)],
                   check=True, capture_output=True)
    return signed


def verifies(signed: Path) -> bool:
    """Whether osslsigncode verifies the launcher's signature."""
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(signed.parent / "cert.pem"),
                           str(signed)], capture_output=True).returncode == 0


def windows_path(path: Path) -> str:
    """The path as Wine's Z: drive shows it."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def zipstub_cli(*args, **kwargs) -> subprocess.CompletedProcess:
    """Runs python -m zipstub with the arguments, away from any source checkout."""
    return subprocess.run([sys.executable, "-m", "zipstub", *args], capture_output=True,
                          cwd=WORK_DIR, **kwargs)


class Workspace(unittest.TestCase):
    """A fresh folder for each test, with an application folder and an entry-point module."""

    def setUp(self) -> None:
        WORK_DIR.mkdir(parents=True, exist_ok=True)
        self.dir = Path(tempfile.mkdtemp(prefix=f"{type(self).__name__}-", dir=WORK_DIR))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.app = self.dir / "app"
        (self.app / "sub").mkdir(parents=True)
        (self.app / "__main__.py").write_text(APP_MAIN)
        (self.app / "helper.py").write_text("WORD = 'helped'\n")
        (self.app / "sub" / "data.txt").write_text("data\n")
        self.modules = self.dir / "modules"
        self.modules.mkdir()
        (self.modules / "entrymod.py").write_text(ENTRY_MODULE)
        self.out = self.dir / "out"
        self.out.mkdir()

    def run_on_cpython(self, launcher: Path, *args: str) -> subprocess.CompletedProcess:
        """CPython runs the launcher's archive, with the entry-point module importable."""
        env = dict(os.environ, PYTHONPATH=str(self.modules))
        return subprocess.run([sys.executable, str(launcher), *args], capture_output=True,
                              text=True, env=env)

    def check_archive(self, launcher: Path, stub: bytes) -> None:
        """Info-ZIP accepts the archive, and its offsets count from its own first byte."""
        whole = subprocess.run(["unzip", "-t", str(launcher)], capture_output=True, text=True)
        self.assertIn("No errors detected", whole.stdout)
        data = launcher.read_bytes()
        self.assertTrue(data.startswith(stub))
        line_end = data.index(b"\r\n", len(stub)) + 2
        alone = self.dir / "alone.zip"
        alone.write_bytes(data[line_end:])
        plain = subprocess.run(["unzip", "-t", str(alone)], capture_output=True, text=True)
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)


class Package(unittest.TestCase):
    """The installed wheel: its stubs, their sums and the wheel's reproducibility."""

    def test_installed_from_the_wheel(self) -> None:
        self.assertIn(str(Path(sys.prefix).resolve()), str(Path(zipstub.__file__).resolve()))
        # Without it a type checker takes the whole API for Any.
        self.assertTrue((Path(zipstub.__file__).parent / "py.typed").is_file())

    def test_stubs_are_the_built_ones_and_match_their_sums(self) -> None:
        flavours = (("constub-quiet", {}), ("constub", {"trace": True}),
                    ("winstub", {"windowed": True}), ("winstub", {"windowed": True, "trace": True}))
        for arch in zipstub.ARCHES:
            for kind, options in flavours:
                name = f"{kind}-{arch}.exe"
                self.assertEqual(zipstub.stub_bytes(arch=arch, **options),
                                 (DIST_DIR / "bare" / name).read_bytes(), name)
                self.assertEqual(zipstub.stub_path(arch=arch, **options).name, name)
        for tag, arch in (("win_amd64", "x64"), ("win32", "x86"), ("win_arm64", "arm64")):
            self.assertEqual(zipstub.stub_path(arch=tag), zipstub.stub_path(arch=arch))
        # Positional flavours were a trap: stub_path("arm64") gave a windowed x64 stub.
        with self.assertRaises(TypeError):
            zipstub.stub_path("arm64")  # type: ignore[misc]
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], capture_output=True, text=True,
                               cwd=zipstub.stub_path().parent)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK"), 3 * len(zipstub.ARCHES))
        # The README's check against a build's sums, whose lines name bare/ paths.
        script = (f"sed -n 's|  bare/|  |p' '{DIST_DIR / 'SHA256SUMS'}' | "
                  "sha256sum -c --ignore-missing")
        check = subprocess.run(["sh", "-c", script], capture_output=True, text=True,
                               cwd=zipstub.stub_path().parent)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout.count(": OK"), 3 * len(zipstub.ARCHES))

    def test_a_changed_stub_is_refused(self) -> None:
        copy = Path(tempfile.mkdtemp(dir=WORK_DIR))
        self.addCleanup(shutil.rmtree, copy)
        shutil.copytree(zipstub.stub_path().parent, copy / "stubs")
        with (copy / "stubs" / "constub-quiet-x64.exe").open("ab") as file:
            file.write(b"\0")
        with mock.patch("zipstub._stubs._read_stub_file",
                        lambda name: (copy / "stubs" / name).read_bytes()):
            with self.assertRaisesRegex(zipstub.ZipstubError, "does not match SHA256SUMS"):
                zipstub.stub_bytes(arch="x64")
            zipstub.stub_bytes(arch="x64", trace=True)

    @POSIX_ONLY
    def test_the_wheel_builds_to_the_same_bytes(self) -> None:
        wheels = sorted(DIST_DIR.glob("zipstub-*-py3-none-any.whl"))
        self.assertEqual(len(wheels), 1)
        with tempfile.TemporaryDirectory(dir=WORK_DIR) as out:
            subprocess.run([SYSTEM_PYTHON, str(ROOT / "tools" / "build-wheel.py"), "--out", out,
                            "--bare", str(DIST_DIR / "bare")], check=True, capture_output=True)
            self.assertEqual((Path(out) / wheels[0].name).read_bytes(), wheels[0].read_bytes())


class LaunchersOnCPython(Workspace):
    """Every way of making a launcher gives a file that CPython runs and Info-ZIP accepts."""

    def made(self, windowed: bool):
        """(launcher, arguments, expected output, expected exit code) for each way of making."""
        kind = ["--windowed"] if windowed else []
        interpreter = r"C:\Program Files\Python\python.exe"
        pyz = self.dir / "app.pyz"
        zipapp.create_archive(self.app, pyz, interpreter="/usr/bin/env python3")
        plain_zip = self.dir / "app.zip"
        with zipfile.ZipFile(plain_zip, "w") as archive:
            for name in ("__main__.py", "helper.py"):
                archive.write(self.app / name, name)
        app_out = "app helped ['a', 'b c']\n"
        entry_out = "entry ['a', 'b c']\n"
        common = dict(interpreter=interpreter, windowed=windowed, arch=ARCH)
        yield zipstub.make_launcher(self.out / "folder.exe", self.app, **common), app_out, 4
        yield zipstub.make_launcher(self.out / "pyz.exe", str(pyz), **common), app_out, 4
        yield (zipstub.make_launcher(self.out / "bytes.exe", plain_zip.read_bytes(), **common),
               app_out, 4)
        yield (zipstub.make_entry_point_launcher(self.out / "entry.exe", "entrymod:main",
                                                 **common), entry_out, 5)
        for name, what in (("cli-from.exe", ["--from", str(self.app)]),
                           ("cli-entry.exe", ["--entry-point", "entrymod:main"])):
            made = zipstub_cli("make", str(self.out / name), *what, "--interpreter", interpreter,
                               "--args=-u", "--arch", ARCH, *kind)
            self.assertEqual((made.returncode, made.stderr), (0, b""))
            yield self.out / name, app_out if "from" in name else entry_out, \
                4 if "from" in name else 5

    def test_console_and_windowed_launchers_run(self) -> None:
        for windowed in (False, True):
            stub = zipstub.stub_bytes(windowed=windowed, arch=ARCH)
            for launcher, output, code in self.made(windowed):
                with self.subTest(launcher=launcher.name, windowed=windowed):
                    ran = self.run_on_cpython(launcher, "a", "b c")
                    self.assertEqual((ran.stdout, ran.returncode), (output, code), ran.stderr)
                    self.check_archive(launcher, stub)

    def test_the_same_input_gives_the_same_bytes(self) -> None:
        first = zipstub.make_launcher(self.dir / "one.exe", self.app, interpreter="python.exe")
        for path in (self.app / "helper.py", self.app / "sub"):
            os.utime(path, (1_000_000_000, 1_000_000_000))
        (self.app / "__pycache__").mkdir()
        (self.app / "__pycache__" / "helper.cpython.pyc").write_bytes(b"stale")
        second = zipstub.make_launcher(self.dir / "two.exe", self.app, interpreter="python.exe")
        self.assertEqual(first.read_bytes(), second.read_bytes())
        with zipfile.ZipFile(first) as archive:
            self.assertEqual(archive.namelist(), ["__main__.py", "helper.py", "sub/data.txt"])
            self.assertEqual({info.date_time for info in archive.infolist()},
                             {(1980, 1, 1, 0, 0, 0)})

    def test_a_folder_is_packed_in_name_order(self) -> None:
        # Sorted by the whole name: "a.txt" before "a/x.py", as '.' comes before '/'.
        for name in ("b.py", "a.txt", "a/x.py", "A.py"):
            (self.app / name).parent.mkdir(exist_ok=True)
            (self.app / name).write_text("")
        data = zipstub.launcher_bytes(self.app, interpreter="python.exe")
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = archive.namelist()
        self.assertEqual(names, sorted(names))
        self.assertEqual(len(names), 7)

    def test_an_existing_launcher_is_replaced_whole(self) -> None:
        dest = self.out / "tool.exe"
        dest.write_bytes(b"old launcher")
        failure = OSError(28, "No space left on device")
        with mock.patch("zipstub._staging.os.replace", side_effect=failure):
            with self.assertRaises(zipstub.ZipstubError) as refused:
                zipstub.make_entry_point_launcher(dest, "entrymod:main", interpreter="a.exe")
        # The message names the destination as given, not the temporary file.
        self.assertEqual(str(refused.exception),
                         f"cannot write '{dest}': No space left on device")
        self.assertEqual(os.listdir(self.out), ["tool.exe"])
        self.assertEqual(dest.read_bytes(), b"old launcher")
        zipstub.make_entry_point_launcher(dest, "entrymod:main", interpreter="python.exe")
        self.assertEqual(self.run_on_cpython(dest).returncode, 5)
        self.assertEqual(os.listdir(self.out), ["tool.exe"])


class PipEntryPoints(Workspace):
    """A real distribution's entry points: pip's own, in the fresh virtual environment."""

    def test_pip_scripts_become_launchers_that_run(self) -> None:
        found = list(Path(sys.prefix).glob("lib/python3*/site-packages/pip-*.dist-info/"
                                           "entry_points.txt"))
        self.assertEqual(len(found), 1)
        made = zipstub_cli("scripts", str(found[0]), "--interpreter",
                           r"<launcher_dir>\python.exe", "--into", str(self.out), "--arch", ARCH)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        names = sorted(os.listdir(self.out))
        self.assertIn("pip.exe", names)
        self.assertIn("pip3.exe", names)
        version = __import__("pip").__version__
        for name in names:
            with self.subTest(name=name):
                ran = subprocess.run([sys.executable, str(self.out / name), "--version"],
                                     capture_output=True, text=True)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                self.assertTrue(ran.stdout.startswith(f"pip {version} from "), ran.stdout)
                self.check_archive(self.out / name, zipstub.stub_bytes(arch=ARCH))


@POSIX_ONLY
def end_record_moved(data: bytes, size_change: int, offset_change: int) -> bytes:
    """The zip archive data with its end record's directory size and offset changed."""
    moved = bytearray(data)
    end = moved.rindex(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", moved, end + 12)
    struct.pack_into("<II", moved, end + 12, size + size_change, offset + offset_change)
    return bytes(moved)


class WhatTheInterpreterRuns(Workspace):
    """zipstub takes a source exactly when CPython itself runs it, and the launcher runs it the
    same way: CPython is the judge of what a folder or zip must hold."""

    def sources(self):
        """(name, source path) of folders and zip files near the rules' edges."""
        pyc_only = self.dir / "pyc-only"
        pyc_only.mkdir()
        main = self.dir / "main.py"
        main.write_text("print('compiled')\n")
        py_compile.compile(str(main), str(pyc_only / "__main__.pyc"), doraise=True)
        yield "folder of __main__.pyc alone", pyc_only
        pyc_zip = self.dir / "pyc-only.zip"
        with zipfile.ZipFile(pyc_zip, "w") as archive:
            archive.write(pyc_only / "__main__.pyc", "__main__.pyc")
        yield "zip of __main__.pyc alone", pyc_zip
        main_folder = self.dir / "main-folder"
        (main_folder / "__main__.py").mkdir(parents=True)
        (main_folder / "helper.py").write_text("")
        yield "folder whose __main__.py is a folder", main_folder
        nested = self.dir / "nested.zip"
        nested.write_bytes(zip_bytes({"pkg/__main__.py": "print('x')\n",
                                      "pkg/__main__.pyc": "", "a__main__.py": ""}))
        yield "zip whose __main__.py lies in a subfolder", nested
        plain = zip_bytes({"__main__.py": "print('plain')\n"})
        for name, size_change, offset_change in (("at the file's start", 0, 0),
                                                 ("one byte before the file's start", 0, 1)):
            path = self.dir / f"offset-{offset_change}.zip"
            path.write_bytes(end_record_moved(plain, size_change, offset_change))
            yield f"zip whose archive begins {name}", path
        # A directory one byte longer than what lies in front of the end record.
        end = plain.rindex(b"PK\x05\x06")
        cd_size = struct.unpack_from("<I", plain, end + 12)[0]
        path = self.dir / "directory-before-start.zip"
        path.write_bytes(end_record_moved(plain, end + 1 - cd_size, 0))
        yield "zip whose directory begins before the file's start", path

    def test_taken_exactly_when_cpython_runs_it(self) -> None:
        for name, source in self.sources():
            with self.subTest(source=name):
                direct = subprocess.run([sys.executable, str(source)], capture_output=True,
                                        text=True)
                launcher = self.out / "tool.exe"
                try:
                    zipstub.make_launcher(launcher, source, interpreter="python.exe")
                except zipstub.ZipstubError as error:
                    self.assertNotEqual(direct.returncode, 0,
                                        f"CPython runs it, zipstub refused it: {error}")
                    self.assertFalse(launcher.exists())
                    continue
                self.assertEqual(direct.returncode, 0,
                                 f"zipstub took what CPython cannot run: {direct.stderr}")
                ran = self.run_on_cpython(launcher)
                self.assertEqual((ran.returncode, ran.stdout), (0, direct.stdout), ran.stderr)
                launcher.unlink()


class AtTheLimits(Workspace):
    """The limits of what fits without zip64, at them and one past: what fits is taken and runs,
    what does not is refused by its cause."""

    def folder_of(self, files: int) -> Path:
        """A folder of exactly files files, __main__.py among them."""
        folder = self.dir / f"files-{files}"
        folder.mkdir()
        (folder / "__main__.py").write_text("import sys\nprint(len(sys.argv))\n")
        for number in range(files - 1):
            os.close(os.open(folder / f"m{number}.py", os.O_CREAT | os.O_WRONLY))
        return folder

    def test_a_folder_of_65535_files_is_taken_and_one_more_refused(self) -> None:
        folder = self.folder_of(65_535)
        launcher = zipstub.make_launcher(self.out / "many.exe", folder, interpreter="python.exe")
        ran = self.run_on_cpython(launcher, "x")
        self.assertEqual((ran.returncode, ran.stdout), (0, "2\n"), ran.stderr)
        with zipfile.ZipFile(launcher) as archive:
            self.assertEqual(len(archive.infolist()), 65_535)
        os.close(os.open(folder / "one-more.py", os.O_CREAT | os.O_WRONLY))
        with self.assertRaises(zipstub.ZipstubError) as raised:
            zipstub.make_launcher(self.out / "more.exe", folder, interpreter="python.exe")
        self.assertIn("needs zip64 (more than 65,535 files)", str(raised.exception))
        self.assertFalse((self.out / "more.exe").exists())

    def test_a_zip_of_65535_members_is_taken(self) -> None:
        source = self.dir / "many.zip"
        with zipfile.ZipFile(source, "w") as archive:
            archive.writestr("__main__.py", "print('many')\n")
            for number in range(65_534):
                archive.writestr(f"m{number}", "")
        launcher = zipstub.make_launcher(self.out / "many.exe", source, interpreter="python.exe")
        ran = self.run_on_cpython(launcher)
        self.assertEqual((ran.returncode, ran.stdout), (0, "many\n"), ran.stderr)

    @POSIX_ONLY
    def test_a_file_of_one_byte_less_than_2_gib_is_taken_and_2_gib_refused(self) -> None:
        folder = self.folder_of(1)
        with open(folder / "big.bin", "wb") as file:
            file.truncate(2**31 - 1)  # a hole: no disk space
        launcher = zipstub.make_launcher(self.out / "big.exe", folder, interpreter="python.exe")
        with zipfile.ZipFile(launcher) as archive:
            self.assertEqual(archive.getinfo("big.bin").file_size, 2**31 - 1)
        ran = self.run_on_cpython(launcher)
        self.assertEqual((ran.returncode, ran.stdout), (0, "1\n"), ran.stderr)
        with open(folder / "big.bin", "ab") as file:
            file.truncate(2**31)
        with self.assertRaises(zipstub.ZipstubError) as raised:
            zipstub.make_launcher(self.out / "bigger.exe", folder, interpreter="python.exe")
        self.assertIn("big.bin' is 2 GiB or more", str(raised.exception))


class BadInput(Workspace):
    """Every refused input: exit status 2, one line on standard error, nothing written."""

    def setUp(self) -> None:
        super().setUp()
        (self.dir / "empty").mkdir()
        (self.dir / "not-a-zip.zip").write_text("just text\n")
        with zipfile.ZipFile(self.dir / "damaged.zip", "w") as archive:
            archive.writestr("__main__.py", "print('hi')\n")
        good = (self.dir / "damaged.zip").read_bytes()
        at = good.index(b"print")
        (self.dir / "damaged.zip").write_bytes(good[:at] + b"X" + good[at + 1:])
        (self.dir / "entry_points.txt").write_text(
            "[console_scripts]\ngood = entrymod:main\nbad/name = entrymod:main\n")
        (self.dir / "bad_target.txt").write_text("[gui_scripts]\ngood = entrymod\n")
        (self.dir / "keyword.txt").write_text("[console_scripts]\ngood = epmod:class\n")
        (self.dir / "gui.txt").write_text("[console_scripts]\ncli = entrymod:main\n"
                                          "[gui_scripts]\nwin = entrymod:main\n"
                                          "win2 = entrymod:main\n")
        (self.dir / "no-main.zip").write_bytes(zip_bytes({"helper.py": "WORD = 1\n"}))
        # Encrypted members are marked in the local and the central header alike.
        data = bytearray(zip_bytes({"__main__.py": "print('hi')\n"}))
        for header, flags in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
            data[data.index(header) + flags] |= 1
        (self.dir / "encrypted.zip").write_bytes(bytes(data))
        for name in ("fifo", "badname", "loop", "many", "big"):
            shutil.copytree(self.app, self.dir / name)
        os.mkfifo(self.dir / "fifo" / "pipe")
        (self.dir / "badname" / os.fsdecode(b"bad\xff.py")).write_text("")
        os.symlink("..", self.dir / "loop" / "sub" / "up")
        # A link to a folder between the root and the link.
        shutil.copytree(self.app, self.dir / "deep-loop")
        (self.dir / "deep-loop" / "sub" / "deeper").mkdir()
        os.symlink("..", self.dir / "deep-loop" / "sub" / "deeper" / "up")
        for number in range(65_536):
            os.close(os.open(self.dir / "many" / f"m{number}.py", os.O_CREAT | os.O_WRONLY))
        with open(self.dir / "big" / "huge.bin", "wb") as file:
            file.truncate(2**31)
        # A stored member of 2 GiB, a hole whose sum the headers do not give: refused before it
        # is read, or it would be refused as damaged.
        name = b"__main__.py"
        local = struct.pack("<4s5H3I2H", b"PK\x03\x04", 10, 0, 0, 0, 33, 0, 2**31, 2**31,
                            len(name), 0) + name
        central = struct.pack("<4s6H3I5H2I", b"PK\x01\x02", 20, 10, 0, 0, 0, 33, 0, 2**31,
                              2**31, len(name), 0, 0, 0, 0, 0, 0) + name
        with open(self.dir / "huge.zip", "wb") as file:
            file.write(local)
            file.seek(2**31, os.SEEK_CUR)
            file.write(central + struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, 1, 1,
                                             len(central), len(local) + 2**31, 0))
        with zipfile.ZipFile(self.dir / "many.zip", "w") as archive:
            archive.writestr("__main__.py", "")
            for number in range(65_535):
                archive.writestr(f"m{number}", "")
        # CPython's zip import reads only stored and deflated members.
        for method in ("bzip2", "lzma"):
            with zipfile.ZipFile(self.dir / f"{method}.zip", "w") as archive:
                archive.writestr("__main__.py", "print('hi')\n")
                archive.writestr("helper.py", "WORD = 1\n",
                                 getattr(zipfile, f"ZIP_{method.upper()}"))
        # A zip file without a .dist-info folder, and a wheel holding its entry points twice.
        shutil.copy(self.dir / "no-main.zip", self.dir / "no-dist-info.whl")
        with zipfile.ZipFile(self.dir / "twice.whl", "w") as archive, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for target in ("entrymod:main", "other:main"):
                archive.writestr("t-1.0.dist-info/entry_points.txt",
                                 f"[console_scripts]\nt = {target}\n")
        with zipfile.ZipFile(self.dir / "badline.whl", "w") as archive:
            archive.writestr("b-1.0.dist-info/entry_points.txt", "[console_scripts]\nb\n")
        self.existing = self.out / "existing.exe"
        self.existing.write_bytes(b"untouched")

    def refused(self, args, message: str) -> None:
        """The command line is refused with message, and the output folder stays as it was."""
        ran = zipstub_cli(*args)
        err = os.fsdecode(ran.stderr)
        self.assertEqual(ran.returncode, 2, err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("zipstub"), err)
        self.assertIn(message, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(os.listdir(self.out), ["existing.exe"])
        self.assertEqual(self.existing.read_bytes(), b"untouched")

    def test_refused_on_the_command_line(self) -> None:
        dest = str(self.existing)
        app = ["--from", str(self.app)]
        # "#!" and the interpreter: one byte past the 258 that the stub reads.
        long_path = "C:\\" + "d" * 243 + "\\python.exe"
        current = "would be found from the current folder"
        cases = [
            (["--interpreter", "python"], app, "neither a path ending in '.exe'"),
            (["--interpreter", r"C:\Python\python.ex"], app, "neither a path ending in '.exe'"),
            (["--interpreter", r'C:\Py"thon\python.exe'], app,
             """'C:\\Py"thon\\python.exe' holds a double quote"""),
            (["--interpreter", "python.exe", '--args=-X "utf8'], app,
             "leave a double quote open"),
            (["--interpreter", "C:\\Python\\python.exe\r"], app, "holds a CR"),
            (["--interpreter", "C:\\Python\n\\python.exe"], app, "holds a LF"),
            (["--interpreter", os.fsencode("C:\\Pyth\udcffon\\python.exe")], app,
             "not valid Unicode"),
            (["--interpreter", long_path], app, "is 259 bytes long; the stub reads at most 258 "
             "(for a path relative to the launcher, write '<launcher_dir>\\...' to keep it "
             "short)"),
            (["--interpreter", r"C:\my.exe files\python.exe"], app,
             "'.exe' followed by whitespace"),
            (["--interpreter", r"<launcher_dir>python.exe"], app,
             "'<launcher_dir>' takes a backslash after it"),
            (["--interpreter", "<LAUNCHER_DIR>/python.exe"], app,
             "'<launcher_dir>' takes a backslash after it"),
            (["--interpreter", r"\\?\C:\Python\python.exe"], app,
             r"the prefix '\\?\' is not supported"),
            (["--interpreter", r"\\.\C:\Python\python.exe"], app,
             r"the prefix '\\.\' is not supported"),
            (["--interpreter", r".\python.exe"], app, current),
            (["--interpreter", r"sub\python.exe"], app, current),
            (["--interpreter", "sub/python.exe"], app, current),
            (["--interpreter", r"Z:python.exe"], app, current),
            (["--interpreter", r"\python.exe"], app,
             current + r": give a full path (C:\..., \\server\...) or a bare name; for a path "
             r"relative to the launcher, write '<launcher_dir>\...'"),
            (["--interpreter", r"<launcher_dir>\\python.exe"], app,
             "comes a path relative to the launcher's folder"),
            (["--interpreter", r"<launcher_dir>\C:\python.exe"], app,
             "comes a path relative to the launcher's folder"),
            (["--interpreter", r"/usr/bin/env .\python"], app,
             "after /usr/bin/env comes a bare name"),
            (["--interpreter", r"/usr/bin/env Z:python"], app,
             "after /usr/bin/env comes a bare name"),
            (["--interpreter", r" C:\Python\python.exe"], app, "begins with whitespace"),
            (["--interpreter", "C:\\Python\\python.exe\t"], app, "ends with whitespace"),
            (["--interpreter", "/usr/bin/env python "], app, "ends with whitespace"),
            (["--interpreter", "/usr/bin/env"], app, "needs a name after /usr/bin/env"),
            (["--interpreter", "/usr/bin/env python -u"], app, "put arguments in 'arguments'"),
            (["--interpreter", "/usr/bin/env python.exe"], app, "give it without '.exe'"),
            (["--interpreter", "/usr/bin/env python", "--args=x.exe"], app, "hold '.exe'"),
            (["--interpreter", "python.exe", "--args=-c '#!x'"], app, "holds '#!'"),
            (["--interpreter", "python.exe", "--args= -u"], app, "begin with whitespace"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "empty")],
             "has no __main__.py"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "not-a-zip.zip")],
             "is not a zip archive"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "damaged.zip")],
             "is damaged"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "missing")],
             "cannot read source"),
            (["--interpreter", "python.exe"], ["--entry-point", "entrymod"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe"], ["--entry-point", "entrymod:"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe"], ["--entry-point", "1mod:main"],
             "not of the form module:attr"),
            (["--interpreter", "python.exe", "--arch", "arm"], app, "invalid choice: 'arm'"),
            (["--interpreter", "python.exe"], ["--entry-point", "epmod:class"],
             "holds the keyword 'class'"),
            (["--interpreter", "python.exe"], ["--entry-point", "import.x:main"],
             "holds the keyword 'import'"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "no-main.zip")],
             "has no __main__.py"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "encrypted.zip")],
             "member '__main__.py' is encrypted"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "bzip2.zip")],
             "member 'helper.py' is compressed with bzip2"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "lzma.zip")],
             "member 'helper.py' is compressed with lzma"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "fifo")],
             "pipe' is neither a file nor a folder"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "badname")],
             "is not valid UTF-8"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "loop")],
             "up' is a link to a folder that holds it"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "deep-loop")],
             "deeper/up' is a link to a folder that holds it"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "many")],
             "needs zip64 (more than 65,535 files)"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "big")],
             "huge.bin' is 2 GiB or more"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "many.zip")],
             "needs zip64 (it is a zip64 archive)"),
            (["--interpreter", "python.exe"], ["--from", str(self.dir / "huge.zip")],
             "needs zip64 (the archive is 2 GiB or more)"),
        ]
        for options, what, message in cases:
            with self.subTest(message=message, options=options):
                self.refused(["make", dest, *what, *options], message)
        self.refused(["make", str(self.dir / "nowhere" / "x.exe"), *app, "--interpreter",
                      "python.exe"], "does not exist")
        for inside in (self.app / "x.exe", self.app / "sub" / "x.exe"):
            self.refused(["make", str(inside), *app, "--interpreter", "python.exe"],
                         "inside the source folder")
        for entry_points, message in (("entry_points.txt", "'bad/name' cannot name"),
                                      ("bad_target.txt", "not of the form module:attr"),
                                      ("keyword.txt", "holds the keyword 'class'"),
                                      ("gui.txt", "gui_scripts win, win2 need a windowed"),
                                      ("missing.txt", "cannot read"),
                                      ("empty", "is no .dist-info folder and holds no "
                                                "entry_points.txt"),
                                      ("no-dist-info.whl", "holds no .dist-info folder"),
                                      ("twice.whl", "holds 't-1.0.dist-info/entry_points.txt' "
                                                    "more than once"),
                                      ("badline.whl", "cannot read 'b-1.0.dist-info/entry_points"
                                                      f".txt' in '{self.dir / 'badline.whl'}': "
                                                      "line 2 is neither")):
            with self.subTest(message=message):
                self.refused(["scripts", str(self.dir / entry_points), "--interpreter",
                              "python.exe", "--into", str(self.out)], message)
        self.refused(["scripts", str(self.dir / "bad_target.txt"), "--interpreter", "python.exe",
                      "--into", str(self.dir / "nowhere")], "does not exist")
        self.refused(["scripts", str(self.dir / "gui.txt"), "--interpreter", "python.exe",
                      "--into", ""], "the destination folder is empty text")
        self.refused(["make", dest, *app], "required: --interpreter")
        for command in (["inspect", dest], ["inspect", "--json", str(self.dir / "no-main.zip")],
                        ["retarget", dest, "--interpreter", "python.exe"]):
            with self.subTest(command=command):
                self.refused(command, "is not a launcher")

    def test_refused_by_the_functions(self) -> None:
        dest = self.existing
        cases = [
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="C:\\Py\0\\python.exe"),
             "holds a NUL"),
            (lambda: zipstub.make_launcher(dest, b"PK\x05\x06 not a zip", interpreter="a.exe"),
             "not a zip archive"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe", arch="arm64x"),
             "unknown architecture 'arm64x'"),
            (lambda: zipstub.make_entry_point_launcher(dest, "a.b:c [extra",
                                                       interpreter="a.exe"),
             "not of the form module:attr"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments="x\ny"), "holds a LF"),
            (lambda: zipstub.launcher_bytes(zip_bytes({"a.py": ""}), interpreter="a.exe"),
             "has no __main__.py"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", True)], self.out,
                                          interpreter="a.exe"),
             "gui_scripts tool need a windowed interpreter"),
            (lambda: zipstub.inspect_launcher(b"MZ"), "is not a launcher"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", False)], "",
                                          interpreter="a.exe"),
             "the destination folder is empty text"),
            # The stub takes a no-break space for whitespace, as it takes a blank.
            (lambda: zipstub.make_launcher(dest, self.app,
                                           interpreter="C:\\my.exe\u00a0files\\python.exe"),
             "'.exe' followed by whitespace"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments="\t-u"), "begin with whitespace"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments="\u00a0-u"), "begin with whitespace"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments='-c "a\\\\\\" b'),
             "leave a double quote open"),
            # Open for one rule of a doubled quote inside quotes only: the runtimes that end the
            # quotes there, and those that stay inside them.
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments='"a"" b"'), "leave a double quote open"),
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="a.exe",
                                           arguments='"a""b'), "leave a double quote open"),
            # A server name without a share is no full path.
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="\\\\python.exe"),
             "would be found from the current folder"),
            (lambda: zipstub.make_scripts([("TOOL", "entrymod:main", False),
                                           ("tool", "entrymod:main", True)], self.out,
                                          interpreter="a.exe", gui_interpreter="b.exe"),
             "script names 'TOOL' and 'tool' name one file on Windows, which ignores letter "
             "case"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", False),
                                           ("tool", "entrymod:main", True)], self.out,
                                          interpreter="a.exe", gui_interpreter="b.exe"),
             "script name 'tool' appears twice"),
            # One path where a list of them is expected: never taken apart, named.
            (lambda: zipstub.retarget_launchers(str(self.out), interpreter="a.exe"),
             f"^launchers must be a list of paths, not the single path '{self.out}': pass "),
            (lambda: zipstub.retarget_launchers(self.out, interpreter="a.exe"),
             f"^launchers must be a list of paths, not the single path '{self.out}'"),
            (lambda: zipstub.retarget_launchers(os.fsencode(self.out), interpreter="a.exe"),
             "^launchers must be a list of paths, not bytes"),
            (lambda: zipstub.retarget_launchers(5, interpreter="a.exe"),
             "^launchers must be a list of paths, not 5$"),
            # Only stage_scripts makes these: a caller's file is never taken for a temporary.
            (lambda: zipstub.StagedFiles([(self.existing, self.out / "a.exe")], [
                zipstub.Written(self.out / "a.exe", "console", "", 0, False)]),
             "^StagedFiles are made by stage_scripts"),
            (lambda: zipstub.StagedFiles([(str(self.out / ".zs01234567.tmp"),
                                           str(self.existing))], [
                zipstub.Written(self.existing, "console", "", 0, False)]),
             "^StagedFiles are made by stage_scripts"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", False)], self.existing,
                                          interpreter="a.exe"),
             f"^destination folder '{self.existing}' is not a folder$"),
            (lambda: zipstub.make_scripts([("tool", "entrymod:main", False)],
                                          self.out / "missing", interpreter="a.exe"),
             f"^destination folder '{self.out / 'missing'}' does not exist$"),
            (lambda: zipstub.make_launcher(self.existing / "x.exe", self.app,
                                           interpreter="a.exe"),
             f"^destination folder '{self.existing}' is not a folder$"),
            # 258 characters, but 259 bytes in UTF-8.
            (lambda: zipstub.make_launcher(dest, self.app, interpreter="C:\\\u00e9" + "d" * 241
                                           + "\\python.exe"), "is 259 bytes long"),
        ]
        # A launcher that its own line would start: named by <launcher_dir>, a bare name or
        # /usr/bin/env, in any letter case.
        itself = [([("existing", "entrymod:main", False)], r"<launcher_dir>\EXISTING.exe", None),
                  ([("Existing", "entrymod:main", False)], "/usr/bin/env existing", None),
                  ([("existing", "entrymod:main", True)], "python.exe", "existing.EXE"),
                  ([("existing", "entrymod:main", False)], r"<launcher_dir>\x\..\existing.exe",
                   None)]
        for entries, interpreter, gui in itself:
            cases.append((lambda e=entries, i=interpreter, g=gui: zipstub.make_scripts(
                e, self.out, interpreter=i, gui_interpreter=g), "the launcher would start itself"))
        cases.append((lambda: zipstub.make_launcher(dest, self.app, interpreter="Existing.exe"),
                      "the launcher would start itself"))
        # The search takes a name with a period as it is, without ".exe".
        cases.append((lambda: zipstub.make_launcher(self.out / "py3.8", self.app,
                                                    interpreter="/usr/bin/env py3.8"),
                      "the launcher would start itself"))
        # Names Windows keeps for devices, in every form, and names that show another name.
        for name in ("COM0", "lpt0", "Aux", "COM\u00b9", "LPT\u00b3", "nul .txt", "CON .exe",
                     "nul.tar.gz"):
            cases.append((lambda name=name: zipstub.make_scripts(
                [(name, "entrymod:main", False)], self.out, interpreter="a.exe"),
                "is a Windows device name"))
        for name, message in (("evil\u202etxt.", r"bidirectional control U\+202E"),
                              ("a\u2066b", r"bidirectional control U\+2066"),
                              ("bad\ud800", "is not valid Unicode")):
            cases.append((lambda name=name: zipstub.make_scripts(
                [(name, "entrymod:main", False)], self.out, interpreter="a.exe"), message))
        cases.append((lambda: zipstub.make_launcher(self.out / "com1.exe", self.app,
                                                    interpreter="a.exe"),
                      "'com1.exe' is a Windows device name"))
        # Windows drops a trailing period or blank, and would write another file.
        for name in ("tool.exe.", "tool.exe "):
            cases.append((lambda name=name: zipstub.make_launcher(
                self.out / name, self.app, interpreter="a.exe"), "cannot name a launcher file"))
        # What the system cannot even look up: the message names the value, not an OSError.
        long_name = "n" * 256  # one past the longest file name
        for make in (
                lambda: zipstub.make_scripts([(long_name[:-4], "entrymod:main", False)],
                                             self.out, interpreter="a.exe"),
                lambda: zipstub.make_launcher(self.out / long_name, self.app,
                                              interpreter="a.exe"),
                lambda: zipstub.make_launcher(self.out / long_name / "x.exe", self.app,
                                              interpreter="a.exe"),
                lambda: zipstub.make_scripts([("tool", "entrymod:main", False)],
                                             self.out / long_name, interpreter="a.exe"),
                lambda: zipstub.make_scripts(self.dir / long_name, self.out,
                                             interpreter="a.exe"),
                lambda: zipstub.make_launcher(dest, str(self.dir / long_name),
                                              interpreter="a.exe"),
                lambda: zipstub.inspect_launcher(self.dir / long_name),
                lambda: zipstub.retarget_launcher(self.dir / long_name, interpreter="a.exe")):
            cases.append((make, f"{long_name[:250]}.*': File name too long"))
        for make in (lambda: zipstub.make_launcher(str(self.out / "x\0.exe"), self.app,
                                                   interpreter="a.exe"),
                     lambda: zipstub.make_scripts(str(self.dir / "e\0"), self.out,
                                                  interpreter="a.exe"),
                     lambda: zipstub.retarget_launcher(str(self.dir / "l\0"),
                                                       interpreter="a.exe")):
            cases.append((make, r"\\x00.*' holds a NUL"))
        # A copy of the end record in the comment: one that ends the file, one the stub takes.
        for comment, message in ((EOCD_COPY, "ambiguous"),
                                 (EOCD_COPY + bytes(8), "would not find")):
            archive = io.BytesIO()
            with zipfile.ZipFile(archive, "w") as zip_file:
                zip_file.writestr("__main__.py", "#" * 1000)
                zip_file.comment = comment
            cases.append((lambda data=archive.getvalue(): zipstub.make_launcher(
                dest, data, interpreter="a.exe"), message))
        for make, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(zipstub.ZipstubError, message):
                    make()
                self.assertEqual(os.listdir(self.out), ["existing.exe"])
                self.assertEqual(self.existing.read_bytes(), b"untouched")


@POSIX_ONLY
class Writing(Workspace):
    """How launchers reach the disk: modes, names, the umask of other threads, memory."""

    def test_other_threads_never_see_the_umask_change(self) -> None:
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        stop = threading.Event()
        wrong = []

        def create_files() -> None:
            number = 0
            while not stop.is_set():
                path = self.dir / f"f{number % 50}"
                os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o666))
                if stat.S_IMODE(os.stat(path).st_mode) != 0o644:
                    wrong.append(path)
                os.unlink(path)
                number += 1

        creator = threading.Thread(target=create_files)
        creator.start()
        try:
            for number in range(150):
                zipstub.make_entry_point_launcher(self.out / f"t{number % 3}.exe",
                                                  "entrymod:main", interpreter="python.exe")
        finally:
            stop.set()
            creator.join()
        self.assertEqual(wrong, [])
        self.assertEqual(stat.S_IMODE(os.stat(self.out / "t0.exe").st_mode), 0o755)
        self.assertEqual(sorted(os.listdir(self.out)), ["t0.exe", "t1.exe", "t2.exe"])

    def test_runs_side_by_side_into_one_folder_leave_nothing_behind(self) -> None:
        entries = [(f"tool{number}", "entrymod:main", number % 2 == 1) for number in range(20)]
        failures = []

        def run(interpreter: str) -> None:
            try:
                for _ in range(5):
                    zipstub.make_scripts(entries, self.out, interpreter=interpreter + ".exe",
                                         gui_interpreter=interpreter + "w.exe")
            except BaseException as error:  # reported by the main thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(f"python{n}",)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(sorted(os.listdir(self.out)), sorted(f"{n}.exe" for n, _, _ in entries))
        for name, _, gui in entries:
            info = zipstub.inspect_launcher(self.out / f"{name}.exe")
            self.assertRegex(info.interpreter, r"^python\dw?\.exe$")
            self.assertEqual(info.interpreter.endswith("w.exe"), gui)

    def test_interrupted_runs_leave_the_folder_as_it_was(self) -> None:
        entries = [(f"tool{number}", "entrymod:main", False) for number in range(12)]
        for name, _, _ in entries[:6]:
            (self.out / f"{name}.exe").write_bytes(b"old " + name.encode())
        retargeted = self.dir / "retargeted"
        retargeted.mkdir()
        for name in ("r1", "r2", "r3"):
            zipstub.make_entry_point_launcher(retargeted / f"{name}.exe", "entrymod:main",
                                              interpreter="python.exe")
        # Where a run is interrupted: writing the nth launcher, keeping the nth old file for an
        # undo, renaming the nth launcher into place.
        runs = [(self.out, lambda: zipstub.make_scripts(entries, self.out,
                                                         interpreter="python.exe"),
                 [("fsync", 1), ("fsync", 7), ("link", 3), ("replace", 1), ("replace", 8)]),
                (self.out, lambda: zipstub.make_entry_point_launcher(
                    self.out / "tool0.exe", "entrymod:main", interpreter="python.exe"),
                 [("fsync", 1), ("replace", 1)]),
                (retargeted, lambda: zipstub.retarget_launcher(retargeted, interpreter="py.exe"),
                 [("fsync", 2), ("link", 2), ("replace", 3)])]
        for folder, run, points in runs:
            before = {name: (folder / name).read_bytes() for name in os.listdir(folder)}
            for function, number in points:
                with self.subTest(folder=folder.name, function=function, number=number):
                    real = getattr(os, function)
                    calls = []

                    def interrupt(*args, real=real, calls=calls, number=number):
                        calls.append(args)
                        if len(calls) == number:
                            raise KeyboardInterrupt
                        return real(*args)

                    with mock.patch(f"zipstub._staging.os.{function}", side_effect=interrupt):
                        with self.assertRaises(KeyboardInterrupt):
                            run()
                    self.assertEqual({name: (folder / name).read_bytes()
                                      for name in os.listdir(folder)}, before)

    def test_a_later_run_removes_stale_temporary_files(self) -> None:
        entries = [(f"tool{number}", "entrymod:main", False) for number in range(1000)]
        script = ("import sys, zipstub\n"
                  "entries = [(f'tool{n}', 'entrymod:main', False) for n in range(1000)]\n"
                  "zipstub.make_scripts(entries, sys.argv[1], interpreter='python.exe')\n")
        killed = subprocess.Popen([sys.executable, "-c", script, str(self.out)], cwd=WORK_DIR)
        for _ in range(3000):
            if len(leftovers(self.out)) >= 20 or killed.poll() is not None:
                break
            threading.Event().wait(0.01)
        killed.kill()
        killed.wait()
        stale = leftovers(self.out)
        self.assertGreaterEqual(len(stale), 20)
        self.assertEqual([name for name in os.listdir(self.out) if not name.startswith(".zs")],
                         [])
        # Another run's files are young: a run into the folder leaves them alone.
        zipstub.make_scripts(entries[:1], self.out, interpreter="python.exe")
        self.assertEqual(leftovers(self.out), stale)
        old = zipstub.STALE_SECONDS + 60
        for name in stale:
            os.utime(self.out / name, (os.stat(self.out / name).st_mtime - old,) * 2)
        # Files of another name and a link of the name stay; an old file kept by an earlier
        # version (its name holds no time) goes by its own time, as a temporary does.
        (self.dir / "target").write_text("kept")
        keep = {".zs1234567.tmp": "short", ".zs0123456789.tmp": "long", ".zsABCDEF01.tmp": "upper",
                ".zs0123456.old": "short", ".zs0123456789abcdef0.old": "long",
                "zs01234567.old": "no dot"}
        stale.append(".zs01234567.old")
        for name, text in keep.items():
            (self.out / name).write_text(text)
        os.symlink(self.dir / "target", self.out / ".zs89abcdef.tmp")
        for name in list(keep) + [".zs89abcdef.tmp"]:
            os.utime(self.out / name, (1_000_000_000,) * 2, follow_symlinks=False)
        for run in (lambda: zipstub.make_scripts(entries[:1], self.out, interpreter="a.exe"),
                    lambda: zipstub.make_launcher(self.out / "x.exe", self.app,
                                                  interpreter="python.exe"),
                    lambda: zipstub.retarget_launcher(self.out / "tool0.exe", interpreter="b.exe")):
            for name in stale:
                (self.out / name).touch()
                os.utime(self.out / name, (1_000_000_000,) * 2)
            run()
            self.assertEqual(sorted(set(leftovers(self.out)) - set(keep)), [".zs89abcdef.tmp"])
        for name, text in keep.items():
            self.assertEqual((self.out / name).read_text(), text)
        self.assertEqual((self.dir / "target").read_text(), "kept")

    def test_a_running_launcher_is_renamed_aside(self) -> None:
        # Windows refuses to replace or remove a program that runs, but lets it be renamed: a
        # rename over a busy file fails as it does there.
        replace, unlink = os.replace, os.unlink
        busy = set()
        still_running = [False]

        winerror = [32]

        def windows_replace(source, target) -> None:
            if Path(target) in busy:
                error = PermissionError(13, "Access is denied")
                if winerror[0] is not None:
                    error.winerror = winerror[0]  # type: ignore[attr-defined]
                raise error
            replace(source, target)
            if Path(source) in busy:
                busy.discard(Path(source))
                if still_running[0]:
                    busy.add(Path(target))

        def windows_unlink(path) -> None:
            if Path(path) in busy:
                raise PermissionError(13, "Access is denied")
            unlink(path)

        entries = [("a", "entrymod:main", False), ("b", "entrymod:main", False)]
        # The first file is kept for an undo by a link, the last is not.
        for running, still_running[0] in (("a", True), ("b", False), ("b", True)):
            with self.subTest(running=running, still_running=still_running[0]):
                for name, _, _ in entries:
                    (self.out / f"{name}.exe").write_bytes(b"old")
                busy.clear()
                busy.add(self.out / f"{running}.exe")
                with mock.patch("zipstub._staging.os.replace", side_effect=windows_replace), \
                        mock.patch("zipstub._staging.os.unlink", side_effect=windows_unlink):
                    written = zipstub.make_scripts(entries, self.out, interpreter="python.exe")
                self.assertEqual([record.replaced for record in written.records], [True, True])
                for path, record in zip(written, written.records):
                    self.assertEqual(record.hash, record_hash(path))
                    self.assertEqual(self.run_on_cpython(path).returncode, 5)
                aside = leftovers(self.out)
                self.assertEqual(len(aside), 1 if still_running[0] else 0, aside)
                for name in aside:
                    self.assertEqual((self.out / name).read_bytes(), b"old")
                    os.utime(self.out / name, (1_000_000_000,) * 2)
        # A later run removes the aside copy once the program has ended.
        zipstub.make_scripts(entries[:1], self.out, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])
        # A refusal on another system, or of another kind, is not taken for a running program,
        # nor is a refusal to replace what is no plain file.
        (self.dir / "target").write_bytes(b"old")
        for error in (PermissionError(13, "Permission denied"), OSError(30, "Read-only"), None,
                      "no winerror"):
            with self.subTest(error=error):
                (self.out / "b.exe").unlink()
                busy.clear()
                busy.add(self.out / "b.exe")
                if error is None:
                    # A link is renamed aside before the new file takes its place: no refusal
                    # comes, and what it named stays.
                    os.symlink(self.dir / "target", self.out / "b.exe")
                    with mock.patch("zipstub._staging.os.replace", side_effect=windows_replace):
                        zipstub.make_launcher(self.out / "b.exe", self.app,
                                              interpreter="python.exe")
                    self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])
                    self.assertFalse((self.out / "b.exe").is_symlink())
                    self.assertEqual((self.dir / "target").read_bytes(), b"old")
                    continue
                (self.out / "b.exe").write_bytes(b"old")
                if error == "no winerror":
                    # Refused only where it stands, as a running program is, but not by Windows.
                    winerror[0], error = None, None
                with mock.patch("zipstub._staging.os.replace",
                                side_effect=error or windows_replace):
                    with self.assertRaisesRegex(zipstub.ZipstubError, "cannot write '.*b.exe'"):
                        zipstub.make_launcher(self.out / "b.exe", self.app,
                                              interpreter="python.exe")
                self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])
                self.assertEqual((self.out / "b.exe").read_bytes(), b"old")

    def test_a_replaced_launcher_keeps_its_mode_and_a_long_name_fits(self) -> None:
        dest = self.out / "tool.exe"
        dest.write_bytes(b"old")
        dest.chmod(0o700)
        zipstub.make_launcher(dest, self.app, interpreter="python.exe")
        self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o700)
        self.assertEqual(self.run_on_cpython(dest).returncode, 4)
        # The longest name the file system takes: the temporary name beside it must be shorter.
        longest = self.out / ("n" * 251 + ".exe")
        zipstub.make_launcher(longest, self.app, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), sorted([longest.name, "tool.exe"]))

    def test_a_large_file_is_packed_in_bounded_memory(self) -> None:
        big = self.app / "big.bin"
        with open(big, "wb") as file:
            file.truncate(3 << 29)  # 1.5 GiB, a hole where the file system allows one
        if os.stat(big).st_blocks * 512 > 1 << 20:
            self.skipTest("the file system holds no sparse file")
        script = ("import resource, sys, zipstub\n"
                  "zipstub.make_launcher(sys.argv[1], sys.argv[2], interpreter='python.exe')\n"
                  "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
        ran = subprocess.run([sys.executable, "-c", script, str(self.out / "big.exe"),
                              str(self.app)], capture_output=True, text=True, cwd=WORK_DIR)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertLess(int(ran.stdout) * 1024, 256 << 20)
        with zipfile.ZipFile(self.out / "big.exe") as archive:
            self.assertEqual(archive.getinfo("big.bin").file_size, 3 << 29)

    def test_links_are_followed_and_lose_nothing(self) -> None:
        outside = self.dir / "outside"
        (outside / "pkg").mkdir(parents=True)
        (outside / "pkg" / "__init__.py").write_text("WORD = 'linked'\n")
        (outside / "helper.py").write_text("WORD = 'linked file'\n")
        (self.app / "helper.py").unlink()
        os.symlink(outside / "helper.py", self.app / "helper.py")
        os.symlink(outside / "pkg", self.app / "pkg")
        (self.app / "__main__.py").write_text("import helper, pkg\nprint(helper.WORD, pkg.WORD)\n")
        launcher = zipstub.make_launcher(self.out / "app.exe", self.app, interpreter="python.exe")
        with zipfile.ZipFile(launcher) as archive:
            self.assertEqual(archive.namelist(), ["__main__.py", "helper.py", "pkg/__init__.py",
                                                  "sub/data.txt"])
        self.assertEqual(self.run_on_cpython(launcher).stdout, "linked file linked\n")


class ZipApplication(Workspace):
    """The package vendored inside a zip application reads its stubs from the archive."""

    def test_launchers_are_made_from_inside_a_pyz(self) -> None:
        vendored = self.dir / "tool"
        shutil.copytree(Path(zipstub.__file__).parent, vendored / "zipstub",
                        ignore=shutil.ignore_patterns("__pycache__"))
        (vendored / "__main__.py").write_text(
            "import sys, zipstub\n"
            "print(zipstub.__file__)\n"
            "zipstub.make_launcher(sys.argv[1], sys.argv[2], interpreter='python.exe')\n"
            "print(zipstub.inspect_launcher(sys.argv[1]).stub)\n"
            "try:\n"
            "    zipstub.stub_path()\n"
            "except zipstub.ZipstubError as error:\n"
            "    print(error)\n")
        pyz = self.dir / "tool.pyz"
        zipapp.create_archive(vendored, pyz)
        shutil.rmtree(vendored)
        ran = subprocess.run([sys.executable, str(pyz), str(self.out / "app.exe"), str(self.app)],
                             capture_output=True, text=True, cwd=WORK_DIR)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout.splitlines()[:2],
                         [str(pyz / "zipstub" / "__init__.py"), "constub-quiet-x64.exe"])
        self.assertIn("take its bytes from stub_bytes", ran.stdout.splitlines()[2])
        self.assertEqual((self.out / "app.exe").read_bytes(),
                         zipstub.launcher_bytes(self.app, interpreter="python.exe"))


class NewFunctions(Workspace):
    """launcher_bytes, file objects as destinations, and make_scripts' four kinds of source."""

    def test_bytes_paths_and_file_objects_give_the_same_launcher(self) -> None:
        common = dict(interpreter="python.exe", arguments="-u", arch="win32", trace=True)
        path = zipstub.make_launcher(self.out / "app.exe", self.app, **common)
        data = zipstub.launcher_bytes(self.app, **common)
        self.assertEqual(data, path.read_bytes())
        self.assertTrue(data.startswith(zipstub.stub_bytes(arch="x86", trace=True)))
        seekable = io.BytesIO()
        seekable.write(b"staged before")
        self.assertIs(zipstub.make_launcher(seekable, self.app, **common), seekable)
        self.assertEqual(seekable.getvalue(), b"staged before" + data)

        class Pipe(io.RawIOBase):
            """A write-only stream that cannot seek."""
            def __init__(self) -> None:
                self.data = bytearray()

            def writable(self) -> bool:
                return True

            def write(self, chunk) -> int:
                self.data += chunk
                return len(chunk)

        pipe = Pipe()
        zipstub.make_launcher(pipe, self.app, **common)
        self.assertEqual(bytes(pipe.data), data)
        windowed = dict(interpreter="pythonw.exe", windowed=True, arch="win_arm64")
        path = zipstub.make_launcher(self.out / "win.exe", self.app, **windowed)
        data = zipstub.launcher_bytes(self.app, **windowed)
        self.assertEqual(data, path.read_bytes())
        self.assertTrue(data.startswith(zipstub.stub_bytes(windowed=True, arch="arm64")))

    def test_source_files_are_closed(self) -> None:
        # A zip source is opened once and closed on every way out, refused or written.
        (self.dir / "app.zip").write_bytes(zip_bytes({"__main__.py": "print('hi')\n"}))
        (self.dir / "no-main.zip").write_bytes(zip_bytes({"helper.py": ""}))
        calls = [lambda: zipstub.launcher_bytes(self.dir / "app.zip", interpreter="a.exe"),
                 lambda: zipstub.make_launcher(self.out / "a.exe", self.dir / "app.zip",
                                               interpreter="a.exe"),
                 lambda: zipstub.make_launcher(self.out / "b.exe", self.dir / "no-main.zip",
                                               interpreter="a.exe"),
                 lambda: zipstub.launcher_bytes(self.dir / "no-main.zip", interpreter="a.exe")]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            for call in calls:
                try:
                    call()
                except zipstub.ZipstubError:
                    pass
            gc.collect()
        self.assertEqual([str(warning.message) for warning in caught
                          if issubclass(warning.category, ResourceWarning)], [])

    def test_make_scripts_takes_four_kinds_of_source(self) -> None:
        # With the byte order mark that some editors write.
        text = ("\ufeff[DEFAULT]\nleak = entrymod:main\n[console_scripts]\n"
                "tool = entrymod:main\n[gui_scripts]\ngtool = entrymod:main [extra]\n"
                "[other]\nx = y\n")
        (self.dir / "entry_points.txt").write_text(text, encoding="utf-8")
        info = self.dir / "tool-1.0.dist-info"
        info.mkdir()
        (info / "entry_points.txt").write_text(text, encoding="utf-8")
        wheel = self.dir / "tool-1.0-py3-none-any.whl"
        with zipfile.ZipFile(wheel, "w") as archive:
            archive.writestr("tool/__init__.py", "")
            archive.writestr("tool-1.0.dist-info/entry_points.txt", text)
            archive.writestr("tool-1.0.dist-info/METADATA", "Name: tool\n")
            # A vendored distribution's metadata is not the wheel's own.
            archive.writestr("tool/_vendor/other-2.0.dist-info/entry_points.txt",
                             "[console_scripts]\nother = other:main\n")
        sources = [self.dir / "entry_points.txt", str(info), wheel,
                   iter([("tool", "entrymod:main", False),
                         ("gtool", "entrymod:main [extra, other]", True)])]
        for number, source in enumerate(sources):
            with self.subTest(source=source):
                into = self.dir / f"into{number}"
                into.mkdir()
                written = zipstub.make_scripts(source, into, interpreter="python.exe",
                                               gui_interpreter="pythonw.exe", arch="win_amd64")
                self.assertEqual(written, [into / "tool.exe", into / "gtool.exe"])
                self.assertEqual(written.records, [
                    zipstub.Written(path, kind, record_hash(path), path.stat().st_size, False)
                    for path, kind in zip(written, ("console-quiet", "windowed"))])
                self.assertEqual(sorted(os.listdir(into)), ["gtool.exe", "tool.exe"])
                tool, gtool = (zipstub.inspect_launcher(path) for path in written)
                self.assertEqual((tool.kind, tool.interpreter, tool.entry_point),
                                 ("console-quiet", "python.exe", "entrymod:main"))
                self.assertEqual((gtool.kind, gtool.interpreter, gtool.arch, gtool.entry_point),
                                 ("windowed", "pythonw.exe", "x64", "entrymod:main"))
                self.assertEqual(self.run_on_cpython(written[0], "x").stdout, "entry ['x']\n")
        made = zipstub_cli("scripts", str(wheel), "--interpreter", "python.exe",
                           "--gui-interpreter", "pythonw.exe", "--into", str(self.out), "--trace")
        self.assertEqual((made.returncode, made.stdout, made.stderr), (0, b"", b""))
        self.assertEqual(zipstub.inspect_launcher(self.out / "tool.exe").kind, "console")
        # A distribution without scripts is no error: its folder or wheel names nothing to make.
        (self.dir / "bare-1.0.dist-info").mkdir()
        with zipfile.ZipFile(self.dir / "bare-1.0-py3-none-any.whl", "w") as archive:
            archive.writestr("bare-1.0.dist-info/METADATA", "Name: bare\n")
        for source in ("bare-1.0.dist-info", "bare-1.0-py3-none-any.whl"):
            self.assertEqual(zipstub.make_scripts(self.dir / source, self.dir / "into0",
                                                  interpreter="python.exe"), [])
        plain, *extras = (zipstub.make_entry_point_launcher(io.BytesIO(), entry_point,
                                                            interpreter="python.exe").getvalue()
                          for entry_point in ("entrymod:main", "entrymod:main [extra]",
                                              "entrymod:main[extra]", " entrymod : main [a, b] "))
        self.assertEqual(extras, [plain] * 3)
        # RECORD rows, relative to the install root as a wheel's RECORD holds them, and JSON.
        (self.out / "tool.exe").unlink()
        args = ["scripts", str(wheel), "--interpreter", "py.exe", "--gui-interpreter", "pyw.exe",
                "--into", str(self.out)]
        made = zipstub_cli(*args, "--record", "--record-root", str(self.dir / "site-packages"))
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        rows = list(csv.reader(io.StringIO(made.stdout.decode())))
        self.assertEqual(rows, [[f"../out/{name}", record_hash(self.out / name),
                                 str((self.out / name).stat().st_size)]
                                for name in ("tool.exe", "gtool.exe")])
        # A RECORD file's lines end in LF, and the rows are appended to it as they are.
        self.assertEqual(made.stdout.count(b"\n"), 2)
        self.assertNotIn(b"\r", made.stdout)
        made = zipstub_cli(*args, "--record")
        self.assertEqual(next(csv.reader(io.StringIO(made.stdout.decode())))[0],
                         str(self.out / "tool.exe"))
        made = zipstub_cli(*args, "--json", "--record-root", str(self.dir))
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        self.assertEqual(json.loads(made.stdout), {"written": [
            {"path": str(self.out / name), "kind": kind, "hash": record_hash(self.out / name),
             "size": (self.out / name).stat().st_size, "replaced": True,
             "record_path": f"out/{name}"}
            for name, kind in (("tool.exe", "console-quiet"), ("gtool.exe", "windowed"))]})
        made = zipstub_cli(*args, "--json")
        self.assertEqual([sorted(written) for written in json.loads(made.stdout)["written"]],
                         [["hash", "kind", "path", "replaced", "size"]] * 2)
        failed = zipstub_cli(*args[:-1], str(self.dir / "nowhere"), "--json")
        self.assertEqual(failed.returncode, 2)
        error = json.loads(failed.stdout)
        self.assertRegex(error["error"], "^destination folder .* does not exist$")
        self.assertEqual(error["kind"], "refused")
        self.assertEqual(failed.stderr.decode(), "zipstub: error: " + error["error"] + "\n")
        failed = zipstub_cli(*args, "--json", "--record")
        self.assertEqual(failed.returncode, 2)
        self.assertIn("not allowed with argument", json.loads(failed.stdout)["error"])

    @unittest.skipIf(sys.version_info < (3, 10), "importlib.metadata reads entry points "
                     "line by line from 3.10 on; before, it used configparser")
    def test_entry_points_are_read_as_importlib_metadata_reads_them(self) -> None:
        import importlib.metadata
        texts = ["[Console_Scripts]\nupper = entrymod:main\n[console_scripts]\nlower = m:f\n",
                 "[console_scripts]\n;semi = entrymod:main\n  # comment\nt = m:f\n",
                 "[console_scripts]\nt = entrymod:main # not a comment\n",
                 "[gui_scripts]\n t  =  m.n : f.g [x]  \n[console_scripts]\nu=m:f\n"]
        for number, text in enumerate(texts):
            with self.subTest(text=text):
                info = self.dir / f"t{number}-1.0.dist-info"
                info.mkdir()
                (info / "entry_points.txt").write_text(text)
                expected = [(entry.name, entry.value, entry.group == "gui_scripts")
                            for entry in importlib.metadata.PathDistribution(info).entry_points
                            if entry.group in ("console_scripts", "gui_scripts")]
                self.assertEqual(sorted(zipstub.read_entry_points(info)), sorted(expected))

    def test_entry_points_are_staged_in_bounded_memory(self) -> None:
        # 2.0 held each launcher's bytes until the renames: about 24 KB each.
        script = ("import sys, tracemalloc, zipstub\n"
                  "entries = [(f't{n}', 'entrymod:main', False) for n in range(2000)]\n"
                  "tracemalloc.start()\n"
                  "zipstub.make_scripts(entries, sys.argv[1], interpreter='python.exe')\n"
                  "print(tracemalloc.get_traced_memory()[1])\n")
        ran = subprocess.run([sys.executable, "-c", script, str(self.out)], capture_output=True,
                             text=True, cwd=WORK_DIR)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(len(os.listdir(self.out)), 2000)
        self.assertLess(int(ran.stdout), 8 << 20)

    def test_near_misses_of_refused_names_make_launchers(self) -> None:
        # Near misses of the refused names and interpreters: each makes a launcher.
        cases = [("python", r"<launcher_dir>\venv\python.exe"), ("python", "/usr/bin/env python3"),
                 ("python", "pythonw.exe"), ("python", r"<launcher_dir>\..\python.exe"),
                 ("py3.8", "/usr/bin/env py3.8"), ("COM10", "python.exe"),
                 ("console", "python.exe"), ("LPT\u2074", "python.exe"), ("n" * 251, "python.exe")]
        for name, interpreter in cases:
            with self.subTest(name=name, interpreter=interpreter):
                written = zipstub.make_scripts([(name, "entrymod:main", False)], self.out,
                                               interpreter=interpreter)
                self.assertEqual(written, [self.out / f"{name}.exe"])
                self.assertEqual(zipstub.inspect_launcher(written[0]).interpreter, interpreter)
        self.assertEqual(sorted(os.listdir(self.out)), sorted({f"{name}.exe" for name, _ in cases}))
        # Windows upper-cases each character alone, so these are two files there.
        pair = self.dir / "pair"
        pair.mkdir()
        self.assertEqual(zipstub.make_scripts([("stra\u00dfe", "entrymod:main", False),
                                               ("STRASSE", "entrymod:main", False)], pair,
                                              interpreter="python.exe"),
                         [pair / "stra\u00dfe.exe", pair / "STRASSE.exe"])

    def test_make_scripts_writes_all_or_nothing(self) -> None:
        (self.out / "a.exe").write_bytes(b"old a")
        entries = [("a", "entrymod:main", False), ("b", "entrymod:main", False),
                   ("c", "entrymod:main", False)]
        (self.out / "c.exe").mkdir()
        with self.assertRaisesRegex(zipstub.ZipstubError, "c.exe' is a folder"):
            zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "c.exe"])
        (self.out / "c.exe").rmdir()
        (self.out / "b.exe").write_bytes(b"old b")
        replace = os.replace

        def refuse_link(source, target) -> None:
            raise OSError(1, "Operation not permitted")  # FAT, exFAT, some network shares

        def failing(source, target, undo_fails=(), fails="c.exe") -> None:
            if (Path(target).name == fails and Path(source).suffix == ".tmp") or (
                    Path(source).suffix == ".old" and Path(target).name in undo_fails):
                raise OSError(13, "Permission denied")
            replace(source, target)

        # The rename fails at the new file, or at one that replaces an old file kept for the undo.
        for links, fails in ((True, "c.exe"), (False, "c.exe"), (True, "b.exe"), (False, "b.exe")):
            with self.subTest(links=links, fails=fails), \
                    mock.patch("zipstub._staging.os.replace",
                               side_effect=lambda s, t, f=fails: failing(s, t, fails=f)), \
                    mock.patch("zipstub._staging.os.link",
                               side_effect=os.link if links else refuse_link):
                with self.assertRaisesRegex(zipstub.ZipstubError,
                                            f"^cannot write '.*{fails}': Permission denied$"):
                    zipstub.make_scripts(entries, self.out, interpreter="python.exe")
                self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])
                self.assertEqual((self.out / "a.exe").read_bytes(), b"old a")
                self.assertEqual((self.out / "b.exe").read_bytes(), b"old b")
        # Where putting back fails too, the message says which files are new and which old.
        with mock.patch("zipstub._staging.os.replace",
                        side_effect=lambda s, t: failing(s, t, undo_fails=("a.exe",))), \
                mock.patch("zipstub._staging.os.link", side_effect=refuse_link):
            with self.assertRaises(zipstub.ZipstubError) as refused:
                zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        kept = leftovers(self.out)
        self.assertEqual(len(kept), 1)
        self.assertTrue(kept[0].endswith(".old"))
        self.assertEqual(str(refused.exception), (
            f"cannot write '{self.out / 'c.exe'}': Permission denied; putting back the files "
            f"before it failed as well: new: '{self.out / 'a.exe'}'; as before: "
            f"'{self.out / 'b.exe'}', '{self.out / 'c.exe'}'; the old '{self.out / 'a.exe'}' "
            f"is kept as '{self.out / kept[0]}'"))
        self.assertEqual((self.out / kept[0]).read_bytes(), b"old a")
        self.assertEqual(zipstub.inspect_launcher(self.out / "a.exe").entry_point,
                         "entrymod:main")
        self.assertEqual((self.out / "b.exe").read_bytes(), b"old b")
        self.assertEqual(sorted(os.listdir(self.out)), sorted(["a.exe", "b.exe", kept[0]]))


def folder_state(*folders: Path) -> dict:
    """Every file of the folders, with its bytes."""
    return {path: path.read_bytes() for folder in folders for path in sorted(folder.iterdir())}


def in_process(*args: str) -> Tuple[int, str, str]:
    """(status, standard output, standard error) of the command line run in this process."""
    out, err = io.StringIO(), io.StringIO()
    with mock.patch("sys.stdout", out), mock.patch("sys.stderr", err):
        status = zipstub_main(list(args))
    return status, out.getvalue(), err.getvalue()


class Destinations(Workspace):
    """No launcher stands where an interpreter of its call is looked for, or past the stub's
    path buffers; the GUI flag is a bool."""

    def test_no_launcher_takes_another_interpreters_place(self) -> None:
        console, gui = r"<launcher_dir>\python.exe", r"<launcher_dir>\pythonw.exe"
        (self.out / "python.exe").write_bytes(b"the real interpreter")
        before = folder_state(self.out)
        # (entries, interpreter, gui_interpreter): each puts a launcher where the other kind's
        # interpreter is found, in any letter case, as a path or by a name's search.
        cases = [([("cli", "entrymod:main", False), ("python", "entrymod:main", True)],
                  console, gui),
                 ([("pythonw", "entrymod:main", False), ("tool", "entrymod:main", True)],
                  console, gui),
                 ([("PYTHONW", "entrymod:main", False)], console, gui),
                 ([("tool", "entrymod:main", False), ("Python", "entrymod:main", True)],
                  "python.exe", "pythonw.exe"),
                 ([("tool", "entrymod:main", False), ("python", "entrymod:main", True)],
                  "/usr/bin/env python", "/usr/bin/env pythonw")]
        for entries, interpreter, gui_interpreter in cases:
            with self.subTest(entries=entries, interpreter=interpreter):
                with self.assertRaisesRegex(zipstub.ZipstubError, "of this call's other "
                                            "launchers: they would start this launcher in the "
                                            "interpreter's place"):
                    zipstub.make_scripts(entries, self.out, interpreter=interpreter,
                                         gui_interpreter=gui_interpreter)
                self.assertEqual(folder_state(self.out), before)
        # Near misses: another folder's interpreter, another name.
        made = zipstub.make_scripts([("python3", "entrymod:main", True),
                                     ("pythonw", "entrymod:main", False)], self.out,
                                    interpreter=console, gui_interpreter=r"<launcher_dir>\x\w.exe")
        self.assertEqual(made, [self.out / "python3.exe", self.out / "pythonw.exe"])
        # retarget: a windowed launcher named python.exe in the folder whose console launchers
        # are to start <launcher_dir>\python.exe.
        folder = self.dir / "venv"
        folder.mkdir()
        zipstub.make_scripts([("cli", "entrymod:main", False), ("python", "entrymod:main", True)],
                             folder, interpreter=r"C:\Old\python.exe",
                             gui_interpreter=r"C:\Old\pythonw.exe")
        before = folder_state(folder)
        ran = zipstub_cli("retarget", str(folder), "--interpreter", console,
                          "--gui-interpreter", gui)
        self.assertEqual(ran.returncode, 2, ran.stderr)
        self.assertIn(f"destination '{folder / 'python.exe'}' is the interpreter "
                      f"'{console}' of this call's other launchers", ran.stderr.decode())
        self.assertEqual(folder_state(folder), before)

    def test_paths_past_the_stubs_buffers_are_refused(self) -> None:
        # The stub holds its own path and an expanded <launcher_dir> path in 260 UTF-16 units,
        # the NUL included. Counted here as Windows would count the path it runs from.
        self.addCleanup(setattr, zipstub_shebang, "WINDOWS_PATHS", zipstub_shebang.WINDOWS_PATHS)
        zipstub_shebang.WINDOWS_PATHS = True
        base = len(str(self.out.resolve())) + 1  # the folder and a separator
        for units, wide in ((259, False), (260, False), (261, False), (259, True), (260, True)):
            # A character outside the BMP is two units: the count is in units, not characters.
            tail = "\U0001d11e" if wide else ""
            name = "n" * (units - base - 4 - 2 * len(tail)) + tail + ".exe"
            dest = self.out.resolve() / name
            with self.subTest(units=units, wide=wide):
                make = lambda: zipstub.make_launcher(dest, self.app, interpreter="python.exe")
                if units < 260:
                    self.assertEqual(make(), dest)
                    dest.unlink()
                    continue
                with self.assertRaisesRegex(zipstub.ZipstubError,
                                            f"is {units} UTF-16 units long: .*at most 259"):
                    make()
                self.assertEqual(os.listdir(self.out), [])
        # <launcher_dir>\ joined to the launcher's folder as written: the stub's buffer holds
        # the join before '..' is taken away, so a short path spelled long is too long.
        for units, climbs in ((259, False), (260, False), (261, False), (259, True),
                              (260, True)):
            tail = "\\python.exe"
            if climbs:
                tail = "x\\..\\" * ((units - base - len(tail)) // 5) + tail[1:]
            rest = "d" * (units - base - len(tail)) + tail
            interpreter = "<launcher_dir>\\" + rest
            with self.subTest(expanded=units, climbs=climbs):
                make = lambda: zipstub.make_scripts([("tool", "entrymod:main", False)], self.out,
                                                    interpreter=interpreter)
                if units < 260:
                    self.assertEqual(make(), [self.out / "tool.exe"])
                    os.unlink(self.out / "tool.exe")
                    continue
                with self.assertRaisesRegex(zipstub.ZipstubError,
                                            f"{units} UTF-16 units long, for destination"):
                    make()
                self.assertEqual(os.listdir(self.out), [])
        # Elsewhere the folder the launcher will run from is not known: the length stands.
        zipstub_shebang.WINDOWS_PATHS = False
        self.assertTrue(zipstub.make_launcher(self.out / ("n" * 251 + ".exe"), self.app,
                                              interpreter="python.exe").is_file())

    def test_the_gui_flag_is_a_bool(self) -> None:
        for flag in ("False", "", 0, 1, None):
            with self.subTest(flag=flag):
                with self.assertRaisesRegex(zipstub.ZipstubError, "gui must be True or False"):
                    zipstub.make_scripts([("tool", "entrymod:main", flag)], self.out,
                                         interpreter="a.exe", gui_interpreter="b.exe")
                self.assertEqual(os.listdir(self.out), [])
        made = zipstub.make_scripts([("c", "entrymod:main", False), ("w", "entrymod:main", True)],
                                    self.out, interpreter="a.exe", gui_interpreter="b.exe")
        self.assertEqual([record.kind for record in made.records], ["console-quiet", "windowed"])


class CommandLineOutput(Workspace):
    """What the command line prints cannot fail it, and every failure is one line."""

    def setUp(self) -> None:
        super().setUp()
        self.entry_points = self.dir / "entry_points.txt"
        self.entry_points.write_text("[console_scripts]\n\u65e5\u672c\u8a9e = entrymod:main\n",
                                     encoding="utf-8")
        self.scripts = ["scripts", str(self.entry_points), "--interpreter", "python.exe",
                        "--into", str(self.out)]

    def test_names_the_output_encoding_cannot_hold(self) -> None:
        cp1252 = dict(os.environ, PYTHONIOENCODING="cp1252")
        name = self.out / "\u65e5\u672c\u8a9e.exe"
        made = zipstub_cli(*self.scripts, "--record", "--record-root", str(self.dir), env=cp1252)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        # RECORD rows are UTF-8, whatever the pipe's code page.
        self.assertEqual(made.stdout.decode("utf-8"),
                         f"out/{name.name},{record_hash(name)},{name.stat().st_size}\n")
        ran = zipstub_cli("retarget", str(self.out), "--interpreter", "py.exe", env=cp1252)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        self.assertEqual(ran.stdout.decode("cp1252"), f"retargeted {self.out}/\\u65e5\\u672c"
                         f"\\u8a9e.exe: #!python.exe -> #!py.exe\n")
        for command in (["inspect", str(name)], [*self.scripts, "--json"]):
            with self.subTest(command=command[0]):
                ran = zipstub_cli(*command, env=cp1252)
                self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        refused = zipstub_cli("inspect", str(self.entry_points.with_name("\u65e5.exe")),
                              env=cp1252)
        self.assertEqual(refused.returncode, 2)
        self.assertEqual(refused.stderr.decode("cp1252").count("\n"), 1)
        self.assertIn("\\u65e5.exe", refused.stderr.decode("cp1252"))

    def test_every_failure_is_one_line(self) -> None:
        # (what fails, the exception, status, kind): each is one line, never a traceback.
        cases = [(KeyboardInterrupt(), 130, "interrupted"),
                 (RuntimeError("surprise"), 2, "internal"),
                 (PermissionError(13, "Permission denied"), 2, "os"),
                 (zipstub.ZipstubError("refused here"), 2, "refused")]
        for error, status, kind in cases:
            for as_json in ([], ["--json"]):
                with self.subTest(error=error, json=as_json), \
                        mock.patch("zipstub.__main__.make_scripts", side_effect=error):
                    ran, out, err = in_process(*self.scripts, *as_json)
                    self.assertEqual((ran, err.count("\n")), (status, 1), err)
                    self.assertTrue(err.startswith("zipstub"), err)
                    if as_json:
                        self.assertEqual(json.loads(out)["kind"], kind)
                    else:
                        self.assertEqual(out, "")
        # Output that fails after the files were written says so, in one line.
        broken = mock.Mock(encoding="utf-8", buffer=None)
        broken.write.side_effect = BrokenPipeError(32, "Broken pipe")
        err = io.StringIO()
        with mock.patch("sys.stdout", broken), mock.patch("sys.stderr", err):
            self.assertEqual(zipstub_main([*self.scripts, "--json"]), 2)
        self.assertRegex(err.getvalue(), r"^zipstub: error: printing the result failed \(.*Broken"
                         r" pipe\) after the command had done its work\n\Z")
        self.assertEqual(os.listdir(self.out), ["\u65e5\u672c\u8a9e.exe"])

    def test_failures_without_standard_streams_return_their_status(self) -> None:
        missing = str(self.dir / "missing.exe")
        # Standard error closed: the one JSON object alone on standard output.
        for as_json in (["--json"], []):
            with self.subTest(closed="stderr", json=as_json):
                ran = subprocess.run([sys.executable, "-m", "zipstub", "inspect", missing,
                                      *as_json], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd=WORK_DIR, close_fds=True,
                                     preexec_fn=lambda: os.close(2))
                lines = ran.stdout.decode().splitlines()
                self.assertEqual(ran.returncode, 2)
                if as_json:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertEqual(json.loads(lines[0])["kind"], "not-a-launcher")
                else:
                    self.assertEqual(lines, [])
        # A windowed interpreter has neither: a failure, or a result it cannot print, is its
        # status alone.
        launcher = zipstub.make_entry_point_launcher(self.out / "x.exe", "entrymod:main",
                                                     interpreter="a.exe")
        for args, status in ((["inspect", missing], 2), (["inspect", str(launcher)], 2),
                             (["inspect", missing, "--json"], 2),
                             (["make", str(self.out / "y.exe"), "--entry-point", "m:f",
                               "--interpreter", "a.exe"], 0)):
            with self.subTest(streams=None, args=args):
                with mock.patch("sys.stdout", None), mock.patch("sys.stderr", None):
                    self.assertEqual(zipstub_main(args), status)
        # An interrupt while the error is reported: the failure's status all the same.
        for after, status in ((zipstub.ZipstubError("refused"), 2), (KeyboardInterrupt(), 130)):
            stream = mock.Mock(encoding="utf-8", buffer=None)
            stream.write.side_effect = KeyboardInterrupt
            with self.subTest(error=after), \
                    mock.patch("zipstub.__main__.make_scripts", side_effect=after), \
                    mock.patch("sys.stdout", stream), mock.patch("sys.stderr", stream):
                self.assertEqual(zipstub_main([*self.scripts, "--json"]), status)

    def test_usage_errors_and_the_record_root(self) -> None:
        long_name = str(self.dir / ("n" * 300))
        for extra, message, kind in (
                (["--record-root", str(self.dir)], "--record-root needs --record or --json",
                 "usage"),
                (["--record", "--record-root", long_name], "File name too long", "refused"),
                (["--json", "--record-root", long_name], "File name too long", "refused"),
                (["--json", "--record"], "not allowed with argument", "usage")):
            with self.subTest(extra=extra):
                ran, out, err = in_process(*self.scripts, *extra)
                self.assertEqual((ran, err.count("\n")), (2, 1), err)
                self.assertIn(message, err)
                if "--json" in extra:
                    self.assertEqual(json.loads(out), {"error": err.split("error: ", 1)[1][:-1],
                                                       "kind": kind})
                self.assertEqual(os.listdir(self.out), [])

    def test_record_rows_across_drives(self) -> None:
        written = zipstub.make_scripts([("tool", "entrymod:main", False)], self.out,
                                       interpreter="a.exe").records[0]
        self.assertEqual(written.record_row(self.dir)[0], "out/tool.exe")
        # Windows' relpath refuses a root on another drive: the row holds the absolute path.
        drives = ValueError("path is on mount 'D:', start on mount 'C:'")
        with mock.patch("os.path.relpath", side_effect=drives):
            row = written.record_row(self.dir)
        self.assertEqual(row, [str((self.out / "tool.exe").absolute()).replace(os.sep, "/"),
                               record_hash(self.out / "tool.exe"),
                               str((self.out / "tool.exe").stat().st_size)])
        with self.assertRaisesRegex(zipstub.ZipstubError, "record root .* holds a NUL"):
            written.record_row("a\0b")


class ProgramName(Workspace):
    """An entry point's program sees its command's name in sys.argv[0], without ".exe"."""

    def test_argv0_loses_its_exe(self) -> None:
        (self.modules / "namemod.py").write_text(
            "import argparse\nimport sys\nNAME = sys.argv[0]\n"
            "def main():\n    print(NAME, sys.argv[0])\n"
            "    argparse.ArgumentParser().print_usage()\n    return 0\n")
        for name, shown_name in (("tool.exe", "tool"), ("TOOL.EXE", "TOOL"),
                                 ("t.exe.Exe", "t.exe"), ("tool.pyz", "tool.pyz"),
                                 ("tool.exe.pyz", "tool.exe.pyz")):
            with self.subTest(name=name):
                launcher = zipstub.make_entry_point_launcher(self.out / name, "namemod:main",
                                                             interpreter="python.exe")
                ran = self.run_on_cpython(launcher)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                path = str(self.out / shown_name)
                # Already while the module is imported, and in argparse's usage line.
                self.assertEqual(ran.stdout, f"{path} {path}\nusage: {shown_name} [-h]\n")
                self.assertEqual(zipstub.inspect_launcher(launcher).entry_point, "namemod:main")

    def test_launchers_of_the_earlier_form_are_still_entry_points(self) -> None:
        earlier = ("# Calls entrymod:main and exits with its result.\nimport sys\n\n"
                   "from entrymod import main as entry_point\n\nif __name__ == \"__main__\":\n"
                   "    sys.exit(entry_point())\n")
        launcher = zipstub.launcher_bytes(zip_bytes({"__main__.py": earlier}),
                                          interpreter="a.exe")
        self.assertEqual(zipstub.inspect_launcher(launcher).entry_point, "entrymod:main")
        changed = zip_bytes({"__main__.py": earlier.replace("import sys\n", "import sys  \n")})
        self.assertIsNone(zipstub.inspect_launcher(
            zipstub.launcher_bytes(changed, interpreter="a.exe")).entry_point)


def plant(signed: bytes, extra: bytes) -> bytes:
    """A signed launcher with extra appended to its certificate table: the entry's length and
    the security directory's size raised to cover it, the image checksum set anew."""
    data = bytearray(signed)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    directories = optional + (112 if data[optional:optional + 2] == b"\x0b\x02" else 96)
    position, size = struct.unpack_from("<II", data, directories + 32)
    length = struct.unpack_from("<I", data, position)[0]
    padded = extra + bytes(-len(extra) % 8)
    struct.pack_into("<I", data, position, length + len(padded))
    data[position + size:position + size] = padded
    struct.pack_into("<I", data, directories + 36, size + len(padded))
    struct.pack_into("<I", data, optional + 64, 0)
    checksum = 0
    for (word,) in struct.iter_unpack("<H", bytes(data) + bytes(len(data) % 2)):
        checksum = (checksum + word) & 0xFFFFFFFF
        checksum = (checksum & 0xFFFF) + (checksum >> 16)
    struct.pack_into("<I", data, optional + 64,
                     ((checksum & 0xFFFF) + (checksum >> 16)) + len(data))
    return bytes(data)


def with_table(launcher: bytes, content: bytes) -> bytes:
    """An unsigned launcher given a certificate table of one entry holding content, as a
    signing tool appends it: 8-byte aligned, named by the security directory."""
    data = bytearray(launcher + bytes(-len(launcher) % 8))
    entry = struct.pack("<IHH", 8 + len(content), 0x200, 2) + content
    entry += bytes(-len(entry) % 8)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    directories = optional + (112 if data[optional:optional + 2] == b"\x0b\x02" else 96)
    struct.pack_into("<II", data, directories + 32, len(data), len(entry))
    return bytes(data + entry)


class CertificateTable(Workspace):
    """inspect names what a signed launcher's table holds beyond what its signature covers."""

    def test_a_signature_of_indefinite_length_is_walked_to_its_end(self) -> None:
        launcher = zipstub.make_entry_point_launcher(io.BytesIO(), "entrymod:main",
                                                     interpreter="a.exe").getvalue()
        integer = bytes([0x02, 0x01, 0x00])
        # (the entry's content, the bytes inspect must report): the 8-byte padding after a
        # whole value is the format's own; what follows it, or what no walk can close, is not.
        cases = [(bytes([0x30, 0x03]) + integer, 0),
                 (bytes([0x30, 0x03]) + integer + b"X" * 40, 43),
                 (bytes([0x30, 0x80]) + integer + bytes(2), 0),
                 (bytes([0x30, 0x80]) + integer + bytes(2) + b"X" * 40, 41),
                 # Nested: an inner value of indefinite length closes before the outer one.
                 (bytes([0x30, 0x80, 0xA0, 0x80]) + integer + bytes(4) + b"X" * 8, 13),
                 (bytes([0x30, 0x80, 0xA0, 0x80]) + integer + bytes(4), 0),
                 # Never closed: none of it is accounted for.
                 (bytes([0x30, 0x80]) + integer + b"X" * 11, 16)]
        for content, extra in cases:
            with self.subTest(content=content):
                info = zipstub.inspect_launcher(with_table(launcher, content))
                self.assertEqual((info.signed, info.signature_extra_bytes), (True, extra))


    def test_bytes_planted_past_the_signature_are_reported(self) -> None:
        launcher = zipstub.make_launcher(self.out / "app.exe", self.app, interpreter="a.exe")
        signed = sign(launcher, self.dir / "signed.exe")
        clean = zipstub.inspect_launcher(signed)
        self.assertEqual((clean.signed, clean.signature_extra_bytes, clean.signature_end_record),
                         (True, 0, False))
        unsigned = zipstub.inspect_launcher(launcher)
        self.assertEqual((unsigned.signed, unsigned.signature_extra_bytes,
                          unsigned.signature_end_record), (False, 0, False))
        # What the signature does not cover: bytes past the blob, an end record among them.
        for extra, end_record in ((b"\x01" * 5, False), (b"junk" * 10, False),
                                  (b"PK\x05\x06" + bytes(18), True)):
            with self.subTest(extra=extra):
                planted = self.dir / "planted.exe"
                planted.write_bytes(plant(signed.read_bytes(), extra))
                self.assertTrue(verifies(planted))  # the oracle: what the signature covers
                info = zipstub.inspect_launcher(planted)
                padded = len(extra) + -len(extra) % 8
                self.assertEqual((info.signed, info.signature_extra_bytes,
                                  info.signature_end_record), (True, padded, end_record))
                as_json = json.loads(zipstub_cli("inspect", "--json", str(planted)).stdout)
                self.assertEqual((as_json["signature_extra_bytes"],
                                  as_json["signature_end_record"]), (padded, end_record))
                text = zipstub_cli("inspect", str(planted)).stdout.decode()
                self.assertIn(f"warning: its certificate table holds {padded} bytes past its "
                              f"signature", text)
                self.assertEqual("end record's signature" in text, end_record)


def hand_made(stub: bytes, line: bytes) -> bytes:
    """A launcher of the stub, a shebang line written by hand and a small archive."""
    return stub + line + b"\r\n" + zip_bytes({"__main__.py": "print('hi')\n"})


class Inspect(Workspace):
    """inspect reads back what a launcher holds, splitting the line as the stub splits it."""

    def inspected(self, launcher: Path) -> dict:
        """The JSON object that the command line prints."""
        ran = zipstub_cli("inspect", str(launcher), "--json")
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        return json.loads(ran.stdout)

    def test_made_launchers_are_read_back(self) -> None:
        made = [
            (dict(interpreter=r"<launcher_dir>\python.exe"), "console-quiet", "x64",
             r"<launcher_dir>\python.exe", ""),
            (dict(interpreter="/usr/bin/env python", arguments="-u", trace=True, arch="x86"),
             "console", "x86", "/usr/bin/env python", "-u"),
            (dict(interpreter=r"<launcher_dir>\x y\pythonw.exe", arguments='-c "a b"',
                  windowed=True, arch="win_arm64"),
             "windowed", "arm64", r"<launcher_dir>\x y\pythonw.exe", '-c "a b"'),
            (dict(interpreter=r"C:\Program Files\Py\python.exe", arguments="-E"),
             "console-quiet", "x64", r"C:\Program Files\Py\python.exe", "-E"),
        ]
        for number, (options, kind, arch, interpreter, arguments) in enumerate(made):
            with self.subTest(options=options):
                app = zipstub.make_launcher(self.out / f"app{number}.exe", self.app, **options)
                entry = zipstub.make_entry_point_launcher(self.out / f"ep{number}.exe",
                                                          "entrymod:main", **options)
                for launcher, entry_point, members in (
                        (app, None, ["__main__.py", "helper.py", "sub/data.txt"]),
                        (entry, "entrymod:main", ["__main__.py"])):
                    self.assertEqual(self.inspected(launcher), {
                        "kind": kind, "arch": arch, "stub_matches": True,
                        "stub": zipstub.stub_path(**{k: v for k, v in options.items()
                                                     if k in ("windowed", "arch", "trace")}).name,
                        "interpreter": interpreter, "arguments": arguments,
                        "entry_point": entry_point, "members": members, "signed": False,
                        "signature_extra_bytes": 0, "signature_end_record": False})

    def test_the_result_unpacks_as_it_did_with_the_signature_fields_by_name(self) -> None:
        made = zipstub.make_entry_point_launcher(io.BytesIO(), "entrymod:main",
                                                 interpreter="a.exe").getvalue()
        info = zipstub.inspect_launcher(made)
        kind, arch, stub_matches, stub, interpreter, arguments, entry_point, members = info
        self.assertEqual((len(info), kind, arch, stub_matches, interpreter, arguments,
                          entry_point, members, info[-1], info[4]),
                         (8, "console-quiet", "x64", True, "a.exe", "", "entrymod:main",
                          ["__main__.py"], ["__main__.py"], "a.exe"))
        self.assertEqual((info.signed, info.signature_extra_bytes, info.signature_end_record),
                         (False, 0, False))
        changed = info._replace(interpreter="b.exe", signature_extra_bytes=3)
        self.assertEqual((changed.interpreter, changed.signature_extra_bytes, changed.signed,
                          len(changed)), ("b.exe", 3, False, 8))
        self.assertIn("signature_end_record=False", repr(info))

    def test_only_a_generated_main_is_an_entry_point(self) -> None:
        made = zipstub.make_entry_point_launcher(io.BytesIO(), "entrymod:main",
                                                 interpreter="a.exe").getvalue()
        with zipfile.ZipFile(io.BytesIO(made)) as archive:
            main = archive.read("__main__.py").decode()
        self.assertEqual(zipstub.inspect_launcher(made).entry_point, "entrymod:main")
        # The same head with another body, and the same file with a member beside it.
        for members in ({"__main__.py": main.replace("sys.exit", "print")},
                        {"__main__.py": main, "extra.py": ""}):
            with self.subTest(members=list(members)):
                info = zipstub.inspect_launcher(zipstub.launcher_bytes(
                    zip_bytes(members), interpreter="a.exe"))
                self.assertIsNone(info.entry_point)

    def test_a_line_ends_at_its_first_cr_or_lf(self) -> None:
        # Launchers written by other tools may end the line with LF or CR alone; retarget keeps
        # every byte of the stub and the archive around the new line.
        stub = zipstub.stub_bytes()
        archive = zip_bytes({"__main__.py": "print('hi')\n"})
        for end in (b"\r\n", b"\n", b"\r"):
            with self.subTest(end=end):
                path = self.out / "hand.exe"
                path.write_bytes(stub + b"#!C:\\Py\\python.exe -u" + end + archive)
                info = zipstub.inspect_launcher(path)
                self.assertEqual((info.interpreter, info.arguments), ("C:\\Py\\python.exe", "-u"))
                before = path.read_bytes()
                self.assertFalse(zipstub.retarget_launcher(path, interpreter="C:\\Py\\python.exe",
                                                           arguments="-u"))
                self.assertEqual(path.read_bytes(), before)
                self.assertTrue(zipstub.retarget_launcher(path, interpreter="D:\\python.exe",
                                                          keep_arguments=True))
                self.assertEqual(path.read_bytes(), stub + b"#!D:\\python.exe -u\r\n" + archive)
                self.assertFalse(zipstub.retarget_launcher(path, interpreter="D:\\python.exe",
                                                           keep_arguments=True))

    def test_the_longest_line_is_read_back(self) -> None:
        # "#!" and the interpreter in 257 and 258 bytes, the most the stub reads.
        for length in (257, 258):
            interpreter = "C:\\" + "d" * (length - 16) + "\\python.exe"
            data = zipstub.launcher_bytes(self.app, interpreter=interpreter)
            self.assertIn(b"#!" + interpreter.encode() + b"\r\nPK", data)
            self.assertEqual(zipstub.inspect_launcher(data).interpreter, interpreter)
        # One byte longer, written by hand, is a row of the shebang table.

    def test_a_changed_stub_is_read_from_its_headers(self) -> None:
        for trace, kind in ((False, "console-quiet"), (True, "console")):
            with self.subTest(trace=trace):
                stub = bytearray(zipstub.stub_bytes(arch="x86", trace=trace))
                stub[-1] ^= 0xFF
                info = zipstub.inspect_launcher(hand_made(bytes(stub), b"#!python.exe"))
                self.assertEqual((info.kind, info.arch, info.stub_matches, info.stub),
                                 (kind, "x86", False, None))
        with self.assertRaisesRegex(zipstub.ZipstubError, "no Windows program"):
            zipstub.inspect_launcher(hand_made(b"not a program", b"#!python.exe"))


class ShebangTable(unittest.TestCase):
    """split_line and inspect read the rows of tests/cases/shebang.txt as the stub reads them."""

    @staticmethod
    def rows(parser: str) -> list:
        """The rows that parser reads."""
        return [case for case in shebang_cases.read() if parser in case.parsers]

    def test_split_line_reads_each_row_as_the_stub_does(self) -> None:
        for case in self.rows("z"):
            with self.subTest(row=case.row, line=case.line):
                line = case.line.decode("utf-8")
                if case.message is None:
                    self.assertEqual(split_line(line), (case.executable, case.arguments))
                else:
                    with self.assertRaises(zipstub.ZipstubError) as raised:
                        split_line(line)
                    self.assertEqual(str(raised.exception), case.message)

    def test_inspect_reads_each_row_as_the_stub_does(self) -> None:
        stub = zipstub.stub_bytes()
        for case in self.rows("i"):
            with self.subTest(row=case.row, line=case.line):
                launcher = hand_made(stub, case.line)
                if case.message is None:
                    info = zipstub.inspect_launcher(launcher)
                    self.assertEqual((info.interpreter, info.arguments),
                                     (case.executable, case.arguments))
                    self.assertEqual((info.kind, info.stub_matches), ("console-quiet", True))
                else:
                    with self.assertRaises(zipstub.ZipstubError) as raised:
                        zipstub.inspect_launcher(launcher)
                    self.assertEqual(str(raised.exception),
                                     "the launcher bytes is not a launcher: " + case.message)

    @staticmethod
    def written(interpreter: str, arguments: str) -> bytes:
        """The line that make writes for the interpreter and arguments, without its CR LF."""
        stub = zipstub.stub_bytes()
        data = zipstub.launcher_bytes(zip_bytes({"__main__.py": ""}), interpreter=interpreter,
                                      arguments=arguments)
        return data[len(stub):data.index(b"\r\n", len(stub))]

    @staticmethod
    def inputs(case) -> Tuple[str, str]:
        """The interpreter and arguments of a row: its own, or what split_line reads."""
        if case.message is None:
            return case.executable, case.arguments
        return split_line(case.line.decode("utf-8"))

    def test_make_writes_or_refuses_each_row_as_its_column_says(self) -> None:
        rows = [case for case in shebang_cases.read() if case.writer]
        self.assertTrue(any(case.writer == "=" for case in rows))
        for case in rows:
            with self.subTest(row=case.row, line=case.line):
                interpreter, arguments = self.inputs(case)
                if case.writer == "=":
                    self.assertEqual(self.written(interpreter, arguments), case.line)
                    continue
                with self.assertRaises(zipstub.ZipstubError) as raised:
                    self.written(interpreter, arguments)
                self.assertIn(case.writer[1:], str(raised.exception))

    def test_make_writes_no_line_the_stub_refuses(self) -> None:
        # Every row that the stub reads, column or none: a line the stub refuses is never
        # written, and a line written is split back into what make was given.
        judged = 0
        for case in shebang_cases.read():
            if not set(case.parsers) & set("sm") or case.writer == "=":
                continue
            try:
                interpreter, arguments = self.inputs(case)
            except (zipstub.ZipstubError, UnicodeDecodeError):
                continue  # no reader splits it: no interpreter could have written it
            with self.subTest(row=case.row, line=case.line):
                try:
                    line = self.written(interpreter, arguments)
                except zipstub.ZipstubError:
                    continue
                judged += 1
                self.assertIsNone(case.message, f"make wrote {line!r}, which the stub refuses")
                read, read_arguments = split_line(line.decode("utf-8"))
                self.assertEqual(read_arguments, arguments)
                if interpreter.lower().startswith("/usr/bin/env"):
                    # The blanks after /usr/bin/env and its letter case are the line's own.
                    read, interpreter = read.lower().split(), interpreter.lower().split()
                self.assertEqual(read, interpreter)
        self.assertGreater(judged, 0)

    def test_keywords_are_written_in_any_case_and_read_back_as_given(self) -> None:
        # (interpreter given, the line written, what the stub reads from it)
        cases = [("/USR/BIN/ENV python3", "/usr/bin/env python3", "/usr/bin/env python3"),
                 ("/Usr/Bin/Env python3", "/usr/bin/env python3", "/usr/bin/env python3"),
                 ("<LAUNCHER_DIR>\\py\\python.exe", "<LAUNCHER_DIR>\\py\\python.exe",
                  "<LAUNCHER_DIR>\\py\\python.exe"),
                 ("C:\\PY\\PYTHON.EXE", "C:\\PY\\PYTHON.EXE", "C:\\PY\\PYTHON.EXE")]
        for interpreter, written, read in cases:
            with self.subTest(interpreter=interpreter):
                line = zipstub.shebang_line(interpreter)
                self.assertEqual(line, f"#!{written}\r\n".encode())
                self.assertEqual(split_line(line[:-2].decode()), (read, ""))

    def test_a_malformed_row_is_named_with_its_line(self) -> None:
        bad_rows = [
            "smzi | #!python.exe",                              # too few fields
            "sx | #!python.exe | python.exe |",                 # no such parser
            "ss | #!python.exe | python.exe |",                 # a parser twice
            "s | python.exe | python.exe |",                    # a launcher's line without "#!"
            "sl | #!python.exe | python.exe |",                 # a launcher and a bare line
            "z | #!python.exe{LF} | python.exe |",              # split_line reads no LF
            "z | #!python.exe{xFF} | python.exe |",             # nor bytes that do not decode
            "s | #!python.exe | ! Unable{U+00E9}",               # a message that is not ASCII
            "s | #!python.exe | ! Failed | extra",              # a message row with four fields
            "s | #!a.exe | a.exe | | C:\\t.exe",               # LAUNCHER without => RUNS
            "s | #!{TABS}a.exe | a.exe |",                      # an unknown escape
            "s | #!a.exe | a{x41}.exe |",                       # a raw byte outside the line
            "s | #!a.exe | a.exe | | make ?",                   # no such writer column
            "s | #!a.exe | a.exe | | make !",                   # a refusal without its text
            "s | #!{a.exe | a.exe |",                           # a lone brace
        ]
        with tempfile.TemporaryDirectory() as folder:
            table = Path(folder) / "table.txt"
            for bad in bad_rows:
                with self.subTest(row=bad):
                    table.write_text("# a comment\n\ns | #!a.exe | a.exe |\n" + bad + "\n",
                                     encoding="utf-8")
                    with self.assertRaisesRegex(shebang_cases.TableError,
                                                f"^{re.escape(str(table))}:4: "):
                        shebang_cases.read(table)
            # The build's run of the reader stops with the same line, and writes nothing.
            output = Path(folder) / "rows.inc"
            ran = subprocess.run([sys.executable, str(ROOT / "tests" / "shebang_cases.py"),
                                  str(output), str(table)], capture_output=True, text=True)
            self.assertEqual((ran.returncode, ran.stdout), (2, ""))
            self.assertIn(f"{table}:4: a brace outside an escape", ran.stderr)
            self.assertFalse(output.exists())


def _module_constants(tree: ast.Module) -> dict:
    """The module's top-level names bound to a string literal."""
    return {node.targets[0].id: node.value.value for node in tree.body
            if isinstance(node, ast.Assign) and len(node.targets) == 1
            and isinstance(node.targets[0], ast.Name) and isinstance(node.value, ast.Constant)
            and isinstance(node.value.value, str)}


def _texts(path: Path) -> Iterator[Tuple[str, int]]:
    """Each string literal of a module with its line, an f-string's fields written as the stub's
    "%ls" (a module's own string constants written out)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    constants = _module_constants(tree)
    inner = {id(value) for node in ast.walk(tree) if isinstance(node, ast.JoinedStr)
             for value in node.values}
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in inner:
            yield node.value, node.lineno
        elif isinstance(node, ast.JoinedStr):
            text = ""
            for value in node.values:
                if isinstance(value, ast.Constant):
                    text += value.value
                elif isinstance(value.value, ast.Name) and value.value.id in constants:
                    text += constants[value.value.id]
                else:
                    text += "%ls"
            yield text, node.lineno


class StubMessages(unittest.TestCase):
    """The stub's messages that zipstub quotes are the stub's own, word for word."""

    def test_every_quoted_message_is_a_format_of_the_stubs_checks(self) -> None:
        catalogue = {ast.literal_eval(literal)
                     for source in sorted((ROOT / "launcher").glob("*.cpp"))
                     for literal in fatal_catalogue.formats(source)}
        # A quote begins a text or follows a ": ", with a word that begins one of the stub's
        # messages.
        leads = {message.split()[0] for message in catalogue}
        quoted = []
        for module in sorted((ROOT / "zipstub").glob("*.py")):
            for text, line in _texts(module):
                starts = [0] + [at + 2 for at in range(len(text)) if text.startswith(": ", at)]
                quoted += [(f"{module.name}:{line}", text[at:]) for at in starts
                           if text[at:].split(" ", 1)[0] in leads]
        # What the locator, inspect and split_line report.
        self.assertGreaterEqual({where.split(":")[0] for where, _ in quoted},
                                {"_locator.py", "_inspection.py", "_shebang.py"})
        for where, quote in quoted:
            with self.subTest(where=where):
                self.assertTrue(quote in catalogue, f"{quote!r} is no fatal message of launcher/")


@POSIX_ONLY
class Retarget(Workspace):
    """retarget rewrites the shebang line alone, all named launchers or none."""

    def setUp(self) -> None:
        super().setUp()
        self.console = zipstub.make_launcher(self.out / "app.exe", self.app,
                                             interpreter=r"C:\Old\python.exe")
        self.windowed = zipstub.make_entry_point_launcher(
            self.out / "tool.exe", "entrymod:main", interpreter=r"C:\Old\pythonw.exe",
            arguments="-E", windowed=True)
        self.windowed.chmod(0o750)
        (self.out / "notes.txt").write_text("not a launcher\n")
        self.before = {path: path.read_bytes() for path in self.out.iterdir()}

    def test_offsets_that_count_from_the_line_never_end_apart_from_it(self) -> None:
        # The other layout: the archive's offsets count from the line's first byte, so that the
        # stub finds the line where the archive begins. A new line of another length moves what
        # follows it: retarget refuses that, or the stub and CPython must still read the result.
        line = b"#!C:\\Old\\python.exe\r\n"
        data = bytearray(zip_bytes({"__main__.py": "print('hi')\n"}))
        end = data.rindex(b"PK\x05\x06")
        cd_offset = struct.unpack_from("<I", data, end + 16)[0]
        at = cd_offset
        while data[at:at + 4] == b"PK\x01\x02":
            name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
            struct.pack_into("<I", data, at + 42,
                             struct.unpack_from("<I", data, at + 42)[0] + len(line))
            at += 46 + name + extra + comment
        struct.pack_into("<I", data, end + 16, cd_offset + len(line))
        launcher = self.out / "other.exe"
        launcher.write_bytes(zipstub.stub_bytes() + line + bytes(data))
        before = launcher.read_bytes()
        self.assertEqual(zipstub.inspect_launcher(launcher).interpreter, "C:\\Old\\python.exe")
        try:
            zipstub.retarget_launcher(launcher, interpreter="C:\\Newer\\python.exe")
        except zipstub.ZipstubError as error:
            self.assertIn("cannot be retargeted", str(error))
            self.assertEqual(launcher.read_bytes(), before)
            return
        self.assertEqual(zipstub.inspect_launcher(launcher).interpreter,
                         "C:\\Newer\\python.exe")
        ran = self.run_on_cpython(launcher)
        self.assertEqual((ran.returncode, ran.stdout), (0, "hi\n"), ran.stderr)

    def test_a_folder_is_retargeted_line_only(self) -> None:
        # Named twice, once in its folder: changed once.
        args = ["retarget", str(self.out), str(self.console), "--interpreter",
                r"<launcher_dir>\python.exe", "--gui-interpreter", r"<launcher_dir>\pythonw.exe",
                "--args=-I"]
        dry = zipstub_cli(*args, "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual({path: path.read_bytes() for path in self.out.iterdir()}, self.before)
        ran = zipstub_cli(*args)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        new = {self.console: "#!<launcher_dir>\\python.exe -I",
               self.windowed: "#!<launcher_dir>\\pythonw.exe -I"}
        self.assertEqual(ran.stdout.decode().splitlines(), [
            f"retargeted {self.console}: #!C:\\Old\\python.exe -> {new[self.console]}",
            f"retargeted {self.windowed}: #!C:\\Old\\pythonw.exe -E -> {new[self.windowed]}"])
        self.assertEqual(dry.stdout.decode(), ran.stdout.decode().replace("retargeted",
                                                                          "would retarget"))
        self.assertEqual(ran.stderr.decode(),
                         f"zipstub: not a launcher, left alone: '{self.out / 'notes.txt'}'\n")
        for path, old in self.before.items():
            data = path.read_bytes()
            if path.suffix == ".txt":
                self.assertEqual(data, old)
                continue
            stub_end = old.index(b"#!")
            old_end, end = old.index(b"\r\n", stub_end) + 2, data.index(b"\r\n", stub_end) + 2
            self.assertEqual(data[:stub_end], old[:stub_end])
            self.assertEqual(data[stub_end:end], new[path].encode() + b"\r\n")
            self.assertEqual(data[end:], old[old_end:])
        self.assertEqual(stat.S_IMODE(os.stat(self.windowed).st_mode), 0o750)
        self.assertEqual(zipstub.inspect_launcher(self.windowed).entry_point, "entrymod:main")
        self.assertEqual(self.run_on_cpython(self.console, "x").returncode, 4)
        # Nothing left to change: nothing printed, nothing rewritten.
        again = zipstub_cli(*args)
        self.assertEqual((again.returncode, again.stdout), (0, b""))
        self.assertFalse(zipstub.retarget_launcher(self.console,
                                                   interpreter=r"<launcher_dir>\python.exe",
                                                   arguments="-I"))
        # A windowed launcher named alone gets the console interpreter where no other is given,
        # as in 2.0.
        self.assertTrue(zipstub.retarget_launcher(self.windowed, interpreter="python.exe"))
        self.assertEqual(zipstub.inspect_launcher(self.windowed).interpreter, "python.exe")

    @POSIX_ONLY
    def test_a_link_in_a_folder_is_left_alone_and_the_file_it_names_retargeted(self) -> None:
        folder = self.dir / "links"
        folder.mkdir()
        zipstub.make_scripts([("z", "entrymod:main", False)], folder, interpreter="old.exe")
        outside = zipstub.make_entry_point_launcher(self.dir / "outside.exe", "entrymod:main",
                                                    interpreter="old.exe")
        os.symlink("z.exe", folder / "a.exe")  # sorts before the file it names
        os.symlink(outside, folder / "b.exe")  # names a launcher of another folder
        ran = zipstub_cli("retarget", str(folder), "--interpreter", "new.exe")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stderr.decode().splitlines(), [
            f"zipstub: a link, not a launcher of the folder, left alone: '{folder / name}'"
            for name in ("a.exe", "b.exe")])
        self.assertEqual([zipstub.inspect_launcher(path).interpreter
                          for path in (folder / "z.exe", outside)], ["new.exe", "old.exe"])
        self.assertEqual([os.readlink(folder / name) for name in ("a.exe", "b.exe")],
                         ["z.exe", str(outside)])
        result = zipstub.retarget_launchers([folder], interpreter="newer.exe")
        self.assertEqual(([change.path for change in result.changes], result.left_alone,
                          result.not_retargeted),
                         ([folder / "z.exe"], [folder / "a.exe", folder / "b.exe"], []))

    def test_kept_arguments_and_json(self) -> None:
        args = ["retarget", str(self.out), "--interpreter", "py.exe", "--gui-interpreter",
                "pyw.exe", "--keep-args", "--json"]
        dry = zipstub_cli(*args, "--dry-run")
        self.assertEqual((dry.returncode, dry.stderr), (0, b""))
        ran = zipstub_cli(*args)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        changes = [(self.console, "console-quiet", "#!C:\\Old\\python.exe", "#!py.exe"),
                   (self.windowed, "windowed", "#!C:\\Old\\pythonw.exe -E", "#!pyw.exe -E")]
        for output, dry_run in ((ran, False), (dry, True)):
            self.assertEqual(json.loads(output.stdout), {
                "dry_run": dry_run, "left_alone": [str(self.out / "notes.txt")],
                "not_retargeted": [], "retargeted": [
                    {"path": str(path), "kind": kind, "old": old, "new": new,
                     "signature_removed": False, "size": path.stat().st_size,
                     "hash": None if dry_run else record_hash(path)}
                    for path, kind, old, new in changes]})
        self.assertEqual(zipstub.inspect_launcher(self.windowed).arguments, "-E")
        self.assertEqual(json.loads(zipstub_cli(*args).stdout)["retargeted"], [])
        result = zipstub.retarget_launchers([self.out], interpreter="a.exe",
                                            gui_interpreter="b.exe", arguments="-u")
        self.assertEqual([(change.path, change.new, change.hash) for change in result.changes],
                         [(path, f"#!{name} -u", record_hash(path))
                          for path, name in ((self.console, "a.exe"), (self.windowed, "b.exe"))])
        self.assertEqual(result.left_alone, [self.out / "notes.txt"])

    def test_refused_retargets_leave_the_folder_as_it_was(self) -> None:
        signed = self.dir / "signed"
        signed.mkdir()
        sign(self.console, signed / "app.exe")
        # The x86 stub is a PE32 image, whose security directory lies 16 bytes earlier.
        sign(zipstub.make_launcher(self.dir / "x86.exe", self.app, interpreter=r"C:\Old\py.exe",
                                   arch="x86"), signed / "app32.exe")
        odd = self.dir / "odd"
        odd.mkdir()
        zipstub.make_launcher(odd / "odd.exe", self.app, interpreter="python.exe",
                              arguments="-c x.exe")
        named = str(self.windowed)
        cases = [
            ([str(self.out), "--interpreter", "python.exe"],
             f"windowed launchers '{self.windowed}' need a windowed interpreter"),
            ([str(self.console), "--interpreter", "python.exe", "--args=-u", "--keep-args"],
             "--args and --keep-args exclude each other"),
            ([str(signed / "app.exe"), "--interpreter", "python.exe"],
             f"'{signed / 'app.exe'}' is signed: a new line would void its signature"),
            ([str(signed), str(self.console), "--interpreter", "py.exe", "--dry-run"],
             "is signed"),
            ([str(signed / "app32.exe"), "--interpreter", "python.exe"],
             f"'{signed / 'app32.exe'}' is signed"),
            ([str(odd / "odd.exe"), "--interpreter", "/usr/bin/env python", "--keep-args"],
             f"'{odd / 'odd.exe'}' cannot keep its arguments: "),
            ([named, "--interpreter", "python.exe", "--gui-interpreter", "python"],
             "neither a path ending in '.exe'"),
            # A launcher given a line that names itself would start itself without end.
            ([str(self.out), "--interpreter", r"<launcher_dir>\APP.exe", "--gui-interpreter",
              "pythonw.exe"], f"destination '{self.console}' is the interpreter"),
            ([str(self.out), "--interpreter", "python.exe", "--gui-interpreter",
              "/usr/bin/env tool"], f"destination '{self.windowed}' is the interpreter"),
            ([named, "--interpreter", "Tool.exe"], f"destination '{named}' is the interpreter"),
            ([str(self.dir / ("n" * 300)), "--interpreter", "python.exe"],
             f"launcher '{self.dir / ('n' * 300)}': File name too long"),
        ]
        folders = (self.out, signed, odd)
        before = {path: path.read_bytes() for folder in folders for path in folder.iterdir()}
        for as_json in (False, True):
            for args, message in cases:
                with self.subTest(args=args, json=as_json):
                    ran = zipstub_cli("retarget", *args, *(["--json"] if as_json else []))
                    err = ran.stderr.decode()
                    self.assertEqual((ran.returncode, err.count("\n")), (2, 1), err)
                    self.assertIn(message, err)
                    if as_json:
                        error = json.loads(ran.stdout)
                        self.assertEqual(err, f"zipstub: error: {error['error']}\n")
                        self.assertIn(error["kind"], ("refused", "usage"))
                    self.assertEqual({path: path.read_bytes() for folder in folders
                                      for path in folder.iterdir()}, before)
        self.assertTrue(verifies(signed / "app.exe"))
        self.assertTrue(verifies(signed / "app32.exe"))

    def test_a_signed_launcher_loses_its_signature_only_when_asked(self) -> None:
        folder = self.dir / "signed"
        folder.mkdir()
        signed = sign(self.console, folder / "app.exe")
        self.assertTrue(verifies(signed))
        signed_bytes = signed.read_bytes()
        # A line that stays the same changes nothing, signed or not.
        self.assertFalse(zipstub.retarget_launcher(signed, interpreter=r"C:\Old\python.exe"))
        dry = zipstub_cli("retarget", str(signed), "--interpreter", "py.exe", "--dry-run",
                          "--strip-signature")
        self.assertEqual(dry.stdout.decode(), f"would retarget {signed}: #!C:\\Old\\python.exe "
                         f"-> #!py.exe (its signature would be removed)\n")
        self.assertEqual(signed.read_bytes(), signed_bytes)
        ran = zipstub_cli("retarget", str(signed), "--interpreter", "py.exe",
                          "--strip-signature")
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        self.assertEqual(ran.stdout.decode(), f"retargeted {signed}: #!C:\\Old\\python.exe -> "
                         f"#!py.exe (its signature removed: sign it again)\n")
        self.assertFalse(verifies(signed))
        data = signed.read_bytes()
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        directories = pe + 24 + (112 if data[pe + 24:pe + 26] == b"\x0b\x02" else 96)
        self.assertEqual(data[directories + 32:directories + 40], bytes(8))
        # The unsigned launcher retargeted alike gives the same bytes but the header's checksum,
        # which the signing set.
        zipstub.retarget_launcher(self.console, interpreter="py.exe")
        plain = self.console.read_bytes()
        checksum = pe + 24 + 64
        self.assertEqual(len(data), len(plain))
        self.assertEqual(data[:checksum] + data[checksum + 4:],
                         plain[:checksum] + plain[checksum + 4:])
        self.assertEqual(self.run_on_cpython(signed, "x").returncode, 4)
        self.assertIn("No errors detected", subprocess.run(["unzip", "-t", str(signed)],
                                                           capture_output=True,
                                                           text=True).stdout)
        # Signed again, and retargeted from Python.
        sign(signed, folder / "again.exe")
        self.assertTrue(zipstub.retarget_launcher(folder / "again.exe", interpreter="a.exe",
                                                  strip_signature=True))
        self.assertEqual(zipstub.inspect_launcher(folder / "again.exe").interpreter, "a.exe")

    def test_many_launchers_under_a_low_open_file_limit(self) -> None:
        many = self.dir / "many"
        many.mkdir()
        data = self.console.read_bytes()
        for number in range(1100):
            (many / f"t{number}.exe").write_bytes(data)

        def low_limit() -> None:
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        ran = zipstub_cli("retarget", str(many), "--interpreter", "py.exe",
                          preexec_fn=low_limit)
        self.assertEqual((ran.returncode, ran.stderr), (0, b""))
        self.assertEqual(len(ran.stdout.splitlines()), 1100)
        self.assertEqual(sorted(os.listdir(many)), sorted(f"t{n}.exe" for n in range(1100)))
        self.assertEqual({zipstub.inspect_launcher(path).interpreter for path in many.iterdir()},
                         {"py.exe"})

    def test_a_launcher_changed_meanwhile_is_refused(self) -> None:
        # Another program rewrites the launcher between the check and the write.
        def rewrite(folder) -> None:
            zipstub.make_launcher(self.console, self.app, interpreter=r"C:\Other\python.exe")

        with mock.patch("zipstub._retarget.remove_stale", side_effect=rewrite):
            with self.assertRaisesRegex(zipstub.ZipstubError, "changed while it was retargeted"):
                zipstub.retarget_launcher(self.console, interpreter="python.exe")
        self.assertEqual(zipstub.inspect_launcher(self.console).interpreter,
                         r"C:\Other\python.exe")
        self.assertEqual(leftovers(self.out), [])

    def test_a_launcher_of_the_other_layout_holds_back_no_other(self) -> None:
        # Offsets that count from the "#!" line, as zip -A leaves a zip application's.
        line = b"#!C:\\Old\\python.exe\r\n"
        app = self.dir / "other.zip"
        app.write_bytes(line + zip_bytes({"__main__.py": "print('other')\n"}))
        subprocess.run(["zip", "-qA", str(app)], check=True)
        other = self.out / "other.exe"
        other.write_bytes(zipstub.stub_bytes() + app.read_bytes())
        self.assertEqual(self.run_on_cpython(other).stdout, "other\n")
        before = other.read_bytes()
        reason = f"'{other}' cannot be retargeted: its archive's offsets count from the shebang line"
        ran = zipstub_cli("retarget", str(self.out), "--interpreter", "py.exe",
                          "--gui-interpreter", "pyw.exe")
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn(f"zipstub: left as it was: {reason}", ran.stderr.decode())
        self.assertEqual(len(ran.stdout.splitlines()), 2)
        self.assertEqual(other.read_bytes(), before)
        self.assertEqual({zipstub.inspect_launcher(path).interpreter
                          for path in (self.console, self.windowed)}, {"py.exe", "pyw.exe"})
        for as_json in ([], ["--dry-run"]):
            ran = zipstub_cli("retarget", str(self.out), "--interpreter", "a.exe",
                              "--gui-interpreter", "b.exe", "--json", *as_json)
            self.assertEqual(ran.returncode, 1)
            self.assertEqual([item["path"] for item in json.loads(ran.stdout)["not_retargeted"]],
                             [str(other)])
        result = zipstub.retarget_launchers([self.out], interpreter="c.exe",
                                            gui_interpreter="d.exe")
        changes, left_alone = result
        self.assertEqual((len(changes), left_alone), (2, [self.out / "notes.txt"]))
        self.assertEqual([path for path, _ in result.not_retargeted], [other])
        self.assertRegex(result.not_retargeted[0][1], "^" + re.escape(reason))
        # Named by itself it stops the command; a line that stays the same needs no change.
        ran = zipstub_cli("retarget", str(other), str(self.console), "--interpreter", "e.exe")
        self.assertEqual(ran.returncode, 2)
        self.assertIn(reason, ran.stderr.decode())
        self.assertEqual(zipstub.inspect_launcher(self.console).interpreter, "c.exe")
        self.assertFalse(zipstub.retarget_launcher(other, interpreter=r"C:\Old\python.exe"))
        self.assertEqual(other.read_bytes(), before)

    def test_a_named_file_that_is_no_launcher_stops_all(self) -> None:
        ran = zipstub_cli("retarget", str(self.console), str(self.out / "notes.txt"),
                          "--interpreter", "python.exe")
        self.assertEqual(ran.returncode, 2)
        self.assertEqual(ran.stderr.decode().count("\n"), 1)
        self.assertIn("notes.txt' is not a launcher", ran.stderr.decode())
        self.assertEqual({path: path.read_bytes() for path in self.out.iterdir()}, self.before)
        self.assertTrue(zipstub.retarget_launcher(self.console, interpreter="python.exe"))
        self.assertEqual(zipstub.inspect_launcher(self.console).interpreter, "python.exe")


# The functions of os and os.path that ask the system and report its failure: the others
# (fspath, join, ...) cannot fail so, and lexists, exists and the like answer False.
_SYSTEM_CALLS = {"chmod", "close", "fdopen", "fsync", "link", "lstat", "open", "replace",
                 "scandir", "stat", "unlink", "abspath", "samefile"}


class _InterruptedPath:
    """os.path as the package's modules see it through an InterruptedOs."""

    def __init__(self, owner: "InterruptedOs") -> None:
        self.owner = owner

    def __getattr__(self, name: str):
        return self.owner.wrapped(os.path, name)


class InterruptedOs:
    """The os module as the package's modules see it: every call counted, and a KeyboardInterrupt
    raised right after the call numbered `at` took effect, as CPython raises a pending one when
    a built-in call returns; hard links refused where `links` is false (FAT, exFAT, shares)."""

    def __init__(self, at: int = 0, links: bool = True, fail: bool = False) -> None:
        self.at, self.links, self.fail, self.calls = at, links, fail, 0
        self.path = _InterruptedPath(self)

    def __getattr__(self, name: str):
        return self.wrapped(os, name)

    def wrapped(self, module, name: str):
        """The module's attribute, a function of it counted and interrupted."""
        real = getattr(module, name)
        if not callable(real) or isinstance(real, type):
            return real

        def call(*args, **kwargs):
            if name == "link" and not self.links:
                raise OSError(1, "Operation not permitted")
            if self.fail and self.calls + 1 == self.at and name in _SYSTEM_CALLS:
                self.calls += 1
                raise OSError(5, "Input/output error")
            result = real(*args, **kwargs)  # a call that fails has no effect to interrupt
            self.calls += 1
            if self.calls == self.at and not self.fail:
                # What the call returned is lost: closed, as the collector would close it.
                if name == "open":
                    os.close(result)
                elif hasattr(result, "close"):
                    result.close()
                raise KeyboardInterrupt
            return result
        return call

    def patched(self) -> "contextlib.ExitStack":
        """Puts this os in the place of the real one in every module of the package."""
        stack = contextlib.ExitStack()
        for name, module in list(sys.modules.items()):
            if name.split(".")[0] == "zipstub" and getattr(module, "os", None) is os:
                stack.enter_context(mock.patch.object(module, "os", self))
        return stack


class Contents(bytes):
    """A file's bytes, shown by their hash in a failure's message."""

    def __repr__(self) -> str:
        return f"<{len(self)} bytes, sha256 {hashlib.sha256(self).hexdigest()[:12]}>"


def folder_state(folder: Path) -> dict:
    """Every file in folder: name to bytes."""
    return {name: Contents((folder / name).read_bytes()) for name in sorted(os.listdir(folder))}


def set_folder(folder: Path, state: dict) -> None:
    """Makes folder hold exactly the files of state."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for name, data in state.items():
        (folder / name).write_bytes(data)


class Interruptions(Workspace):
    """An interrupt at any moment of a run leaves the folder all old or all new, with nothing of
    the package's own left, and still reaches the caller."""

    ENTRIES = [("a", "entrymod:main", False), ("b", "entrymod:main", False),
               ("w", "entrymod:main", True)]

    def runs(self) -> list:
        """(name, the folder before, the run, whether only the old folder may remain)."""
        def scripts(interpreter: str):
            return lambda: zipstub.make_scripts(self.ENTRIES, self.out, interpreter=interpreter,
                                                gui_interpreter="pythonw.exe")

        def rolled_back():
            staged = zipstub.stage_scripts(self.ENTRIES, self.out, interpreter="new.exe",
                                           gui_interpreter="pythonw.exe")
            staged.commit()
            staged.rollback()

        set_folder(self.out, {"notes.txt": b"not ours"})
        fresh = folder_state(self.out)
        scripts("old.exe")()
        old = folder_state(self.out)
        return [("fresh install", fresh, scripts("new.exe"), False),
                ("upgrade", old, scripts("new.exe"), False),
                ("retarget", old, lambda: zipstub.retarget_launchers(
                    [self.out], interpreter="new.exe", gui_interpreter="pythonw.exe"), False),
                ("one launcher", old, lambda: zipstub.make_entry_point_launcher(
                    self.out / "a.exe", "entrymod:main", interpreter="new.exe"), False),
                ("commit and roll back", old, rolled_back, True)]

    def test_an_interrupt_after_any_call_leaves_all_old_or_all_new(self) -> None:
        for name, before, run, only_old in self.runs():
            for links in (True, False):
                set_folder(self.out, before)
                counted = InterruptedOs(links=links)
                with counted.patched():
                    run()
                after = folder_state(self.out)
                self.assertEqual(after == before, only_old)
                self.assertGreater(counted.calls, 10)
                # The last call and one past it: the run ends at its last call.
                for at in range(1, counted.calls + 2):
                    with self.subTest(run=name, links=links, at=at, of=counted.calls):
                        set_folder(self.out, before)
                        interrupted = InterruptedOs(at, links)
                        with interrupted.patched():
                            if at <= counted.calls:
                                with self.assertRaises(KeyboardInterrupt):
                                    run()
                            else:
                                run()
                        # The undo's own calls come after the interrupted one.
                        self.assertGreaterEqual(interrupted.calls, min(at, counted.calls))
                        state = folder_state(self.out)
                        if only_old or at <= counted.calls and state != after:
                            self.assertEqual(state, before)
                        else:
                            self.assertEqual(state, after)

    def test_a_failure_of_any_call_leaves_all_old_or_all_new(self) -> None:
        own = re.compile(r"\.zs[0-9a-f]+\.(tmp|old)\Z")
        for name, before, run, only_old in self.runs():
            for links in (True, False):
                set_folder(self.out, before)
                counted = InterruptedOs(links=links)
                with counted.patched():
                    run()
                after = folder_state(self.out)
                for at in range(1, counted.calls + 1):
                    with self.subTest(run=name, links=links, at=at, of=counted.calls):
                        set_folder(self.out, before)
                        try:
                            with InterruptedOs(at, links, fail=True).patched():
                                run()
                        except zipstub.ZipstubError as error:
                            self.assertNotIn("\n", str(error))
                            self.assertEqual(folder_state(self.out),
                                             self.as_the_message_says(str(error), before))
                            continue
                        # A failure the run can bear: a file of ours it could not remove is
                        # left for a later run.
                        state = folder_state(self.out)
                        self.assertEqual({k: v for k, v in state.items() if not own.match(k)},
                                         before if only_old else after)
                        self.assertLessEqual(len(state) - len(after), 1)

    def test_an_interrupt_inside_the_zip_writer_reaches_the_caller(self) -> None:
        # zipfile marks the archive as being written before it makes a member's compressor: an
        # interrupt there once made its close raise ValueError in the interrupt's place.
        real, calls = zipfile._get_compressor, []  # type: ignore[attr-defined]

        def compressor(*args):
            calls.append(args)
            if len(calls) == number:
                raise KeyboardInterrupt
            return real(*args)

        zipstub.make_scripts(self.ENTRIES, self.out, interpreter="old.exe",
                             gui_interpreter="pythonw.exe")
        before = folder_state(self.out)
        unraisable: list = []
        for number in (1, 2, 3):
            with self.subTest(number=number):
                calls.clear()
                # Nor does the archive write or fail when it is collected.
                with mock.patch("zipfile._get_compressor", side_effect=compressor), \
                        mock.patch("sys.unraisablehook", side_effect=unraisable.append):
                    with self.assertRaises(KeyboardInterrupt):
                        zipstub.make_scripts(self.ENTRIES, self.out, interpreter="new.exe",
                                             gui_interpreter="pythonw.exe")
                    calls.clear()
                    with self.assertRaises(KeyboardInterrupt):
                        zipstub.make_launcher(self.out / "a.exe", self.app,
                                              interpreter="new.exe")
                    gc.collect()
                self.assertEqual(folder_state(self.out), before)
                # (The member that the interrupt left half made may complain as it goes, on
                # 3.13: that is zipfile's own object, not the archive.)
                self.assertEqual([hook for hook in unraisable
                                  if hook.object in (zipfile.ZipFile.__del__,)
                                  or isinstance(hook.object, zipfile.ZipFile)], [])

    def as_the_message_says(self, message: str, before: dict) -> dict:
        """The folder as before, but for the files a failed roll-back names as new, whose old
        files are kept where it says."""
        if not message.startswith("cannot roll back"):
            return before
        expected = dict(before)
        for name, kept in re.findall(r"the old '[^']*/([^/']+)' is kept as '[^']*/([^/']+)'",
                                     message):
            expected[kept] = before[name]
            expected[name] = Contents((self.out / name).read_bytes())
        self.assertIn("new: ", message)
        return expected

    def sigint_after_rename(self, number: int):
        """An os.replace that sends the process a real SIGINT after the rename numbered number."""
        real, calls = os.replace, []

        def replace(*args) -> None:
            real(*args)
            calls.append(args)
            if len(calls) == number:
                signal.raise_signal(signal.SIGINT)
        return mock.patch("zipstub._staging.os.replace", side_effect=replace)

    def test_a_sigint_during_the_renames_comes_once_they_are_done(self) -> None:
        caught = []

        def handler(signum, frame) -> None:
            caught.append(signum)

        # Each run that renames over old launchers: its renames, and the run itself.
        upgrades = [
            ("make_scripts", 3, lambda: zipstub.make_scripts(
                self.ENTRIES, self.out, interpreter="new.exe", gui_interpreter="pythonw.exe")),
            ("retarget_launchers", 2, lambda: zipstub.retarget_launchers(
                [self.out], interpreter="new.exe", gui_interpreter="pythonw.exe")),
            ("make_entry_point_launcher", 1, lambda: zipstub.make_entry_point_launcher(
                self.out / "a.exe", "entrymod:main", interpreter="new.exe"))]
        zipstub.make_scripts(self.ENTRIES, self.out, interpreter="old.exe",
                             gui_interpreter="pythonw.exe")
        old = folder_state(self.out)
        for name, renames, upgrade in upgrades:
            set_folder(self.out, old)
            upgrade()
            new = folder_state(self.out)
            # Renames over files kept by links; the handler before is put back as it was, and
            # no kept old file is left behind.
            for previous in (signal.default_int_handler, handler, signal.SIG_IGN):
                for number in range(1, renames + 1):
                    with self.subTest(run=name, previous=previous, number=number):
                        set_folder(self.out, old)
                        caught.clear()
                        before = signal.signal(signal.SIGINT, previous)
                        try:
                            with self.sigint_after_rename(number):
                                if previous is signal.default_int_handler:
                                    with self.assertRaises(KeyboardInterrupt):
                                        upgrade()
                                else:
                                    upgrade()
                            self.assertIs(signal.getsignal(signal.SIGINT), previous)
                        finally:
                            signal.signal(signal.SIGINT, before)
                        self.assertEqual(folder_state(self.out), new)
                        self.assertEqual(caught, [signal.SIGINT] if previous is handler else [])
        # Off the main thread no handler can be set and no interrupt comes: the run goes on.
        upgrade = upgrades[0][2]
        set_folder(self.out, old)
        upgrade()
        new = folder_state(self.out)
        set_folder(self.out, old)
        done = []
        thread = threading.Thread(target=lambda: done.append(upgrade()))
        thread.start()
        thread.join()
        self.assertEqual((len(done), folder_state(self.out)), (1, new))

    @POSIX_ONLY
    def test_real_interrupts_at_any_time_leave_all_old_or_all_new(self) -> None:
        script = ("import os, sys, zipstub\n"
                  "if sys.argv[3] == 'no links':\n"
                  "    def refuse(*args, **kwargs): raise OSError(1, 'Operation not permitted')\n"
                  "    os.link = refuse\n"
                  "entries = [(f't{n}', 'entrymod:main', False) for n in range(300)]\n"
                  "print('ready', flush=True)\n"
                  "zipstub.make_scripts(entries, sys.argv[1], interpreter=sys.argv[2])\n")
        zipstub.make_scripts([(f"t{n}", "entrymod:main", False) for n in range(300)], self.out,
                             interpreter="old.exe")

        def run(interpreter: str, delay: Optional[float], links: str = "links"):
            started = subprocess.Popen([sys.executable, "-c", script, str(self.out),
                                        interpreter, links], cwd=WORK_DIR,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(started.stdout.readline(), b"ready\n")
            begun = time.monotonic()
            if delay is not None:
                time.sleep(delay)
                started.send_signal(signal.SIGINT)
            self.errors = started.communicate()[1].decode(errors="replace")
            return started.returncode, time.monotonic() - begun

        status, took = run("new.exe", None)
        self.assertEqual(status, 0)
        outcomes = set()
        for step in range(12):
            with self.subTest(step=step):
                target = "new.exe" if step % 2 else "old.exe"
                other = "old.exe" if step % 2 else "new.exe"
                status, _ = run(target, took * step / 10, "links" if step < 6 else "no links")
                names = sorted(os.listdir(self.out))
                self.assertEqual(names, sorted(f"t{n}.exe" for n in range(300)))
                found = {zipstub.inspect_launcher(self.out / name).interpreter for name in names}
                self.assertIn(found, ({target}, {other}))
                # Interrupted, CPython ends by the signal; a run that ended wrote all.
                self.assertIn(status, (0, -signal.SIGINT), self.errors[-2000:])
                if status == 0:
                    self.assertEqual(found, {target})
                outcomes.add((status, found == {target}))
        # Some runs were cut short before their renames, some after their start.
        self.assertIn((-signal.SIGINT, False), outcomes)


class Transactions(Workspace):
    """stage_scripts: launchers written beside their places, renamed there by commit(), undone by
    abort() before it and rollback() after it, made final by finish()."""

    ENTRIES = [("a", "entrymod:main", False), ("b", "entrymod:main", False)]

    def setUp(self) -> None:
        super().setUp()
        (self.out / "a.exe").write_bytes(b"old a")
        (self.out / "notes.txt").write_bytes(b"notes")
        self.before = folder_state(self.out)

    def stage(self) -> "zipstub.StagedFiles":
        """The two launchers staged: a.exe replaces a file, b.exe is new."""
        return zipstub.stage_scripts(self.ENTRIES, self.out, interpreter="python.exe")

    def test_commit_then_finish_or_roll_back(self) -> None:
        for end in ("finish", "rollback"):
            with self.subTest(end=end):
                staged = self.stage()
                self.assertEqual(staged.state, "staged")
                # Nothing is in place before the commit: only temporaries beside.
                state = folder_state(self.out)
                self.assertEqual({k: v for k, v in state.items() if not k.startswith(".zs")},
                                 self.before)
                self.assertEqual(len(leftovers(self.out)), 2)
                self.assertEqual([r.replaced for r in staged.records], [True, False])
                staged.commit()
                self.assertEqual(staged.state, "committed")
                for record in staged.records:
                    self.assertEqual((record.hash, record.size),
                                     (record_hash(record.path), record.path.stat().st_size))
                self.assertEqual(self.run_on_cpython(self.out / "a.exe").returncode, 5)
                self.assertEqual(len(leftovers(self.out)), 1)  # the old a.exe, kept
                getattr(staged, end)()
                if end == "finish":
                    self.assertEqual(sorted(os.listdir(self.out)),
                                     ["a.exe", "b.exe", "notes.txt"])
                    self.assertEqual(self.run_on_cpython(self.out / "b.exe").returncode, 5)
                    set_folder(self.out, self.before)
                else:
                    self.assertEqual(folder_state(self.out), self.before)

    def test_abort_and_the_context_manager(self) -> None:
        staged = self.stage()
        staged.abort()
        staged.abort()
        self.assertEqual((staged.state, folder_state(self.out)), ("aborted", self.before))
        # An exception in the block aborts, or rolls a commit back.
        for commit in (False, True):
            with self.subTest(commit=commit):
                with self.assertRaises(RuntimeError):
                    with self.stage() as staged:
                        if commit:
                            staged.commit()
                        raise RuntimeError("a later step of the install failed")
                self.assertEqual(staged.state, "rolled back" if commit else "aborted")
                self.assertEqual(folder_state(self.out), self.before)
        # Left without one: what was never committed is aborted, a commit finished.
        with self.stage() as staged:
            pass
        self.assertEqual((staged.state, folder_state(self.out)), ("aborted", self.before))
        with self.stage() as staged:
            staged.commit()
        self.assertEqual(staged.state, "finished")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe", "notes.txt"])

    def test_calls_out_of_turn_are_refused(self) -> None:
        cases = [([], "rollback", "roll back files that are staged"),
                 ([], "finish", "finish files that are staged"),
                 (["abort"], "commit", "commit files that are aborted"),
                 (["commit"], "commit", "commit files that are committed"),
                 (["commit"], "abort", "abort files that are committed"),
                 (["commit", "rollback"], "finish", "finish files that are rolled back"),
                 (["commit", "finish"], "rollback", "roll back files that are finished")]
        for done, call, message in cases:
            with self.subTest(done=done, call=call):
                set_folder(self.out, self.before)
                staged = self.stage()
                for name in done:
                    getattr(staged, name)()
                state = folder_state(self.out)
                with self.assertRaisesRegex(zipstub.ZipstubError, f"^cannot {message}$"):
                    getattr(staged, call)()
                self.assertEqual(folder_state(self.out), state)
                if staged.state in ("staged", "committed"):
                    staged.__exit__(None, None, None)

    def test_a_failed_commit_or_roll_back_says_what_is_where(self) -> None:
        replace = os.replace

        def refuse_b(source, target) -> None:
            if Path(target).name == "b.exe":
                raise OSError(28, "No space left on device")
            replace(source, target)

        staged = self.stage()
        with mock.patch("zipstub._staging.os.replace", side_effect=refuse_b):
            with self.assertRaisesRegex(zipstub.ZipstubError,
                                        "^cannot write '.*b.exe': No space left on device$"):
                staged.commit()
        self.assertEqual((staged.state, folder_state(self.out)), ("aborted", self.before))
        # Putting a.exe back fails: the roll-back goes on with the rest and names it.
        staged = self.stage()
        staged.commit()

        def refuse_a(source, target) -> None:
            if Path(target).name == "a.exe":
                raise OSError(13, "Permission denied")
            replace(source, target)

        with mock.patch("zipstub._staging.os.replace", side_effect=refuse_a):
            with self.assertRaises(zipstub.ZipstubError) as refused:
                staged.rollback()
        kept = leftovers(self.out)
        self.assertEqual(len(kept), 1)
        self.assertEqual(str(refused.exception), (
            f"cannot roll back '{self.out / 'a.exe'}': it could not be put back; new: "
            f"'{self.out / 'a.exe'}'; as before: '{self.out / 'b.exe'}'; the old "
            f"'{self.out / 'a.exe'}' is kept as '{self.out / kept[0]}'"))
        self.assertEqual((self.out / kept[0]).read_bytes(), b"old a")
        self.assertFalse((self.out / "b.exe").exists())


    def test_a_roll_back_puts_back_only_what_it_can_and_names_the_rest(self) -> None:
        a, b = self.out / "a.exe", self.out / "b.exe"
        # The old file kept is gone (a sweep, a user): the roll-back says so, and leaves b.exe
        # (which replaced none) removed.
        staged = self.stage()
        staged.commit()
        new_a = a.read_bytes()
        for kept in leftovers(self.out):
            os.unlink(self.out / kept)
        with self.assertRaisesRegex(zipstub.ZipstubError,
                                    f"^cannot roll back '{re.escape(str(a))}': it could not be "
                                    f"put back; new: '{re.escape(str(a))}'; as before: "
                                    f"'{re.escape(str(b))}'$"):
            staged.rollback()
        self.assertEqual((a.read_bytes(), b.exists()), (new_a, False))
        # Another run replaced both since the commit: neither is touched, both are named.
        set_folder(self.out, self.before)
        first = self.stage()
        first.commit()
        second = zipstub.stage_scripts(self.ENTRIES, self.out, interpreter="other.exe")
        second.commit()
        later = {k: v for k, v in folder_state(self.out).items() if not k.startswith(".zs")}
        with self.assertRaises(zipstub.ZipstubError) as refused:
            first.rollback()
        self.assertIn(f"new: '{a}', '{b}'", str(refused.exception))
        self.assertEqual({k: v for k, v in folder_state(self.out).items()
                          if not k.startswith(".zs")}, later)
        # The later run's roll-back still puts back what it found: the first run's files.
        second.rollback()
        self.assertEqual(zipstub.inspect_launcher(a).interpreter, "python.exe")
        self.assertEqual(zipstub.inspect_launcher(b).interpreter, "python.exe")
        # Rewritten in place since (the same inode, other bytes): no longer what was committed.
        set_folder(self.out, self.before)
        staged = self.stage()
        staged.commit()
        with open(a, "ab") as file:
            file.write(b"patched")
        with self.assertRaisesRegex(zipstub.ZipstubError, f"new: '{re.escape(str(a))}';"):
            staged.rollback()
        self.assertTrue(a.read_bytes().endswith(b"patched"))

    def test_a_sweep_leaves_this_process_s_transactions_alone(self) -> None:
        later = time.time() + zipstub.STALE_SECONDS + 100
        for commit in (False, True):
            with self.subTest(commit=commit):
                set_folder(self.out, self.before)
                staged = self.stage()
                if commit:
                    staged.commit()
                ours = leftovers(self.out)
                with mock.patch("zipstub._staging.time.time", return_value=later):
                    zipstub.make_scripts([("other", "entrymod:main", False)], self.out,
                                         interpreter="python.exe")
                self.assertEqual(leftovers(self.out), ours)
                if commit:
                    staged.rollback()
                    self.assertEqual(folder_state(self.out),
                                     dict(self.before, **{"other.exe": Contents(
                                         (self.out / "other.exe").read_bytes())}))
                else:
                    staged.abort()
        # Once it is ended, what a killed run would have left is swept.
        set_folder(self.out, self.before)
        staged = self.stage()
        staged.commit()
        (self.out / ".zs0123456700000001.old").write_bytes(b"left")
        with mock.patch("zipstub._staging.time.time", return_value=later):
            zipstub.make_scripts([("other", "entrymod:main", False)], self.out,
                                 interpreter="python.exe")
        self.assertEqual(len(leftovers(self.out)), 1)
        staged.finish()
        self.assertEqual(leftovers(self.out), [])

    def test_threads_committing_into_one_folder_never_leave_it_mixed(self) -> None:
        entries = [(f"t{n}", "entrymod:main", False) for n in range(20)]
        real, renamed = os.replace, []

        def replace(*args) -> None:
            # The first rename pauses: the other thread has every chance to rename meanwhile.
            real(*args)
            renamed.append(args)
            if len(renamed) == 1:
                time.sleep(0.5)

        runs = {
            "make_scripts": lambda name: zipstub.make_scripts(entries, self.out,
                                                              interpreter=name),
            "stage_scripts": lambda name: self.commit_and_finish(entries, name),
            "retarget_launchers": lambda name: zipstub.retarget_launchers(
                [self.out], interpreter=name)}
        for run, call in runs.items():
            with self.subTest(run=run):
                set_folder(self.out, {})
                zipstub.make_scripts(entries, self.out, interpreter="old.exe")
                renamed.clear()
                with mock.patch("zipstub._staging.os.replace", side_effect=replace):
                    threads = [threading.Thread(target=call, args=(name,))
                               for name in ("one.exe", "two.exe")]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join()
                found = {zipstub.inspect_launcher(self.out / f"t{n}.exe").interpreter
                         for n in range(20)}
                self.assertEqual(len(renamed), 40)
                self.assertIn(found, ({"one.exe"}, {"two.exe"}))
                self.assertEqual(leftovers(self.out), [])

    def commit_and_finish(self, entries: list, interpreter: str) -> None:
        """A transaction of entries staged, committed and finished."""
        staged = zipstub.stage_scripts(entries, self.out, interpreter=interpreter)
        staged.commit()
        staged.finish()


class Leftovers(Workspace):
    """What Windows keeps of a run (a running program, a read-only file) is removed by a later
    one, and never taken for a launcher."""

    def windows(self, busy: set, read_only: set):
        """os calls as Windows answers them: a running program (its file, by any name: busy
        inodes) cannot be replaced or removed but can be renamed; a read-only file (by path)
        cannot be replaced or removed until chmod clears the attribute."""
        replace, unlink, chmod, lstat = os.replace, os.unlink, os.chmod, os.lstat

        def inode(path) -> Optional[int]:
            try:
                return lstat(path).st_ino
            except OSError:
                return None

        def refused(winerror: int) -> PermissionError:
            error = PermissionError(13, "Access is denied")
            error.winerror = winerror  # type: ignore[attr-defined]
            return error

        def windows_replace(source, target) -> None:
            if inode(target) in busy:
                raise refused(5)
            if Path(target) in read_only:
                raise refused(5)
            replace(source, target)

        def windows_unlink(path) -> None:
            if inode(path) in busy or Path(path) in read_only:
                raise refused(5)
            unlink(path)

        def windows_chmod(path, mode) -> None:
            if mode & stat.S_IWRITE:
                read_only.discard(Path(path))
            chmod(path, mode)

        def windows_lstat(path, *args, **kwargs):
            info = lstat(path, *args, **kwargs)
            attributes = stat.FILE_ATTRIBUTE_READONLY if Path(path) in read_only else 0
            return mock.Mock(wraps=info, st_mode=info.st_mode, st_ino=info.st_ino,
                             st_dev=info.st_dev, st_file_attributes=attributes)

        stack = contextlib.ExitStack()
        for name, function in (("replace", windows_replace), ("unlink", windows_unlink),
                               ("chmod", windows_chmod), ("lstat", windows_lstat)):
            stack.enter_context(mock.patch(f"zipstub._staging.os.{name}", side_effect=function))
        return stack

    def later(self):
        """A later run: time has gone on past STALE_SECONDS."""
        now = time.time() + zipstub.STALE_SECONDS + 1
        return mock.patch("zipstub._staging.time.time", return_value=now)

    def test_upgrades_of_a_running_launcher_leave_what_a_later_run_removes(self) -> None:
        entries = [("a", "entrymod:main", False), ("b", "entrymod:main", False)]
        zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        busy: set = set()
        for number in range(3):
            busy.add(os.lstat(self.out / "a.exe").st_ino)  # a.exe runs while it is upgraded
            with self.windows(busy, set()):
                zipstub.make_scripts(entries, self.out, interpreter=f"py{number}.exe")
        self.assertEqual(zipstub.inspect_launcher(self.out / "a.exe").interpreter, "py2.exe")
        kept = leftovers(self.out)
        self.assertTrue(kept)
        # A folder retarget takes none of them for a launcher.
        result = zipstub.retarget_launchers([self.out], interpreter="new.exe")
        self.assertEqual(sorted(change.path.name for change in result.changes), ["a.exe", "b.exe"])
        self.assertEqual(result.left_alone, [])
        # The programs still run: a later run leaves their files; once they ended, it removes all.
        with self.windows(busy, set()), self.later():
            zipstub.make_scripts(entries[1:], self.out, interpreter="python.exe")
        self.assertEqual(leftovers(self.out), kept)
        busy.clear()
        zipstub.make_scripts(entries[1:], self.out, interpreter="python.exe")
        self.assertEqual(leftovers(self.out), kept)  # young yet
        with self.later():
            zipstub.make_scripts(entries[1:], self.out, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])

    def test_a_kept_old_file_is_stale_by_the_time_in_its_name(self) -> None:
        now = 1_800_000_000
        for age, stays in ((zipstub.STALE_SECONDS - 1, True), (zipstub.STALE_SECONDS, True),
                           (zipstub.STALE_SECONDS + 1, False), (-10, True)):
            with self.subTest(age=age):
                name = f".zs0123abcd{now - age:08x}.old"
                (self.out / name).write_bytes(b"old launcher")
                os.utime(self.out / name, (1_000_000_000,) * 2)  # its file's own, older times
                with mock.patch("zipstub._staging.time.time", return_value=now):
                    zipstub.make_launcher(self.out / "x.exe", self.app, interpreter="python.exe")
                self.assertEqual((self.out / name).exists(), stays)
                (self.out / name).unlink(missing_ok=True)

    def test_a_read_only_destination_is_refused_and_read_only_leftovers_go(self) -> None:
        entries = [("a", "entrymod:main", False), ("b", "entrymod:main", False)]
        zipstub.make_scripts(entries, self.out, interpreter="python.exe")
        before = folder_state(self.out)
        read_only = {self.out / "b.exe"}
        runs = [lambda: zipstub.make_scripts(entries, self.out, interpreter="new.exe"),
                lambda: zipstub.make_launcher(self.out / "b.exe", self.app,
                                              interpreter="new.exe"),
                lambda: zipstub.retarget_launchers([self.out], interpreter="new.exe")]
        for number, run in enumerate(runs):
            with self.subTest(number=number):
                with self.windows(set(), read_only):
                    with self.assertRaisesRegex(
                            zipstub.ZipstubError,
                            f"^cannot write '{re.escape(str(self.out / 'b.exe'))}': it is "
                            f"read-only \\(clear its read-only attribute to replace it\\)$"):
                        run()
                self.assertEqual(folder_state(self.out), before)
                self.assertEqual(read_only, {self.out / "b.exe"})
        # Temporaries an earlier version left read-only: their attribute is cleared, then they go.
        for name in (".zs0123abcd.tmp", ".zs0123abcd.old"):
            (self.out / name).write_bytes(b"leftover")
            os.utime(self.out / name, (1_000_000_000,) * 2)
            read_only.add(self.out / name)
        with self.windows(set(), read_only):
            zipstub.make_scripts(entries[:1], self.out, interpreter="python.exe")
        self.assertEqual(sorted(os.listdir(self.out)), ["a.exe", "b.exe"])
        self.assertEqual(read_only, {self.out / "b.exe"})


@unittest.skipUnless(os.name == "nt", "needs Windows: the launcher starts the running CPython")
class LaunchersOnWindows(Workspace):
    """On Windows the stubs start this very CPython for Windows, which runs the archive."""

    def test_launchers_start_this_python(self) -> None:
        arches = ["x64", "x86"] + (["arm64"] if platform.machine().upper() == "ARM64" else [])
        env = dict(os.environ, PYTHONPATH=str(self.modules))
        for arch in arches:
            for trace in (False, True):
                with self.subTest(arch=arch, trace=trace):
                    app = zipstub.make_launcher(self.out / f"app-{arch}-{trace}.exe", self.app,
                                                interpreter=sys.executable, arch=arch,
                                                trace=trace)
                    ran = subprocess.run([str(app), "one", "two three"], capture_output=True,
                                         text=True, env=env, timeout=120)
                    self.assertEqual(ran.returncode, 4, ran.stderr)
                    self.assertEqual(ran.stdout.strip(), "app helped ['one', 'two three']")
                    self.assertEqual(ran.stderr, "Started.\n" if trace else "")
                    entry = zipstub.make_entry_point_launcher(
                        self.out / f"entry-{arch}-{trace}.exe", "entrymod:main",
                        interpreter=sys.executable, arch=arch, trace=trace)
                    ran = subprocess.run([str(entry), "a b", "c"], capture_output=True,
                                         text=True, env=env, timeout=120)
                    self.assertEqual(ran.returncode, 5, ran.stderr)
                    self.assertEqual(ran.stdout.strip(), "entry ['a b', 'c']")


@unittest.skipUnless(WINE_RUN, "needs the build's Wine session (WINE_RUN)")
class LaunchersUnderWine(Workspace):
    """The stub starts the probe with exactly the command line its payload implies."""

    def run_under_wine(self, launcher: Path, env_dir: Path, own: bytes = b"") -> dict:
        """The probe's report of a launcher started with the tail 'one "two three"', whose stub
        writes own to standard error before the probe's line there."""
        report = self.dir / "report.txt"
        if report.exists():
            report.unlink()
        env = dict(os.environ, PROBE_REPORT=windows_path(report), PROBE_EXIT="3",
                   WINEPATH=windows_path(env_dir))
        ran = subprocess.run([WINE_RUN, str(launcher), "one", "two three"], env=env,
                             capture_output=True, timeout=120)
        self.assertEqual(ran.returncode, 3, ran.stderr)
        self.assertEqual(ran.stderr, own + b"probe stderr\n")
        lines = report.read_text(encoding="utf-8").splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def test_both_kinds_start_the_probe(self) -> None:
        tail = 'one "two three"'
        for windowed in (False, True):
            probe = "winprobe.exe" if windowed else "probe.exe"
            kind = "w" if windowed else "c"
            folder = self.dir / kind
            for sub in ("Program Files x", "sub dir", "env"):
                (folder / sub).mkdir(parents=True)
                shutil.copy(BIN_DIR / probe, folder / sub / probe)
            shutil.copy(BIN_DIR / probe, folder / probe)
            absolute = windows_path(folder / "Program Files x" / probe)
            here = windows_path(folder)
            common = dict(windowed=windowed, arch=ARCH)
            cases = [
                (zipstub.make_launcher(folder / "absolute.exe", self.app, interpreter=absolute,
                                       arguments='-u "a b"', **common),
                 f'"{absolute}" -u "a b"', f'#!"{absolute}" -u "a b"'),
                (zipstub.make_entry_point_launcher(
                    folder / "entry.exe", "entrymod:main",
                    interpreter=f"<launcher_dir>\\sub dir\\{probe}", arguments="-E", **common),
                 f'"{here}\\sub dir\\{probe}" -E', f'#!<launcher_dir>\\"sub dir\\{probe}" -E'),
            ]
            # A zip application's own "#!" line must not reach the stub.
            pyz = folder / "app.pyz"
            zipapp.create_archive(self.app, pyz, interpreter="/usr/bin/env python3")
            cases.append((zipstub.make_launcher(folder / "pyz.exe", pyz, arguments="-B",
                                                interpreter=f"<launcher_dir>\\{probe}", **common),
                          f'"{here}\\{probe}" -B', f"#!<launcher_dir>\\{probe} -B"))
            made = zipstub_cli("make", str(folder / "cli.exe"), "--from", str(self.app),
                               "--interpreter", f"<launcher_dir>\\{probe}", "--arch", ARCH,
                               *(["--windowed"] if windowed else []))
            self.assertEqual(made.returncode, 0, made.stderr)
            cases.append((folder / "cli.exe", f'"{here}\\{probe}" ',
                          f"#!<launcher_dir>\\{probe}"))
            entry_points = folder / "entry_points.txt"
            section = "gui_scripts" if windowed else "console_scripts"
            entry_points.write_text(f"[{section}]\ntool = entrymod:main\n")
            # Away from the probes: the search looks in the launcher's own folder first.
            (folder / "scripts").mkdir()
            made = zipstub_cli("scripts", str(entry_points), "--interpreter",
                               f"/usr/bin/env {probe[:-4]}", "--gui-interpreter",
                               f"/usr/bin/env {probe[:-4]}", "--args=-I", "--into",
                               str(folder / "scripts"), "--arch", ARCH)
            self.assertEqual(made.returncode, 0, made.stderr)
            cases.append((folder / "scripts" / "tool.exe", f'"{here}\\env\\{probe}" -I',
                          f"#!/usr/bin/env {probe[:-4]} -I"))
            stub = zipstub.stub_bytes(windowed=windowed, arch=ARCH)
            for launcher, head, line in cases:
                with self.subTest(launcher=launcher.name, windowed=windowed):
                    data = launcher.read_bytes()
                    self.assertTrue(data.startswith(stub))
                    self.assertTrue(data[len(stub):].startswith(line.encode() + b"\r\nPK"))
                    report = self.run_under_wine(launcher, folder / "env")
                    self.assertEqual(report.get("command_line"),
                                     f'{head} "{windows_path(launcher)}" {tail}')

    def test_traced_quiet_and_retargeted_console_launchers(self) -> None:
        shutil.copy(BIN_DIR / "probe.exe", self.dir / "probe.exe")
        here = windows_path(self.dir)
        quiet = zipstub.make_launcher(self.dir / "quiet.exe", self.app, arch=ARCH,
                                      interpreter=r"<launcher_dir>\probe.exe")
        traced = zipstub.make_launcher(self.dir / "traced.exe", self.app, arch=ARCH, trace=True,
                                       interpreter=r"<launcher_dir>\probe.exe")
        moved = zipstub.make_launcher(self.dir / "moved.exe", self.app, arch=ARCH,
                                      interpreter=r"C:\gone\python.exe")
        ran = zipstub_cli("retarget", str(moved), "--interpreter", r"<launcher_dir>\probe.exe",
                          "--args=-X")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        for launcher, own, arguments in ((quiet, b"", "  "), (traced, b"Started.\r\n", "  "),
                                            (moved, b"", " -X ")):
            with self.subTest(launcher=launcher.name):
                report = self.run_under_wine(launcher, self.dir, own)
                self.assertEqual(report.get("command_line"),
                                 f'"{here}\\probe.exe"{arguments}"{windows_path(launcher)}" '
                                 f'one "two three"')

    def test_retargeted_windowed_and_signed_launchers(self) -> None:
        for probe in ("probe.exe", "winprobe.exe"):
            shutil.copy(BIN_DIR / probe, self.dir / probe)
        probe = windows_path(self.dir / "probe.exe")
        winprobe = windows_path(self.dir / "winprobe.exe")
        moved = self.dir / "moved"
        moved.mkdir()
        console = zipstub.make_launcher(moved / "app.exe", self.app, arch=ARCH,
                                        interpreter=r"C:\gone\python.exe")
        windowed = zipstub.make_entry_point_launcher(moved / "gui.exe", "entrymod:main",
                                                     arch=ARCH, windowed=True, arguments="-E",
                                                     interpreter=r"C:\gone\pythonw.exe")
        ran = zipstub_cli("retarget", str(moved), "--interpreter", probe, "--gui-interpreter",
                          winprobe, "--keep-args")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        signed_folder = self.dir / "signed"
        signed_folder.mkdir()
        signed = sign(zipstub.make_launcher(self.dir / "unsigned.exe", self.app, arch=ARCH,
                                            interpreter=probe, arguments="-s"),
                      signed_folder / "signed.exe")
        refused = zipstub_cli("retarget", str(signed), "--interpreter", winprobe)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("is signed", refused.stderr.decode())
        self.assertTrue(verifies(signed))
        tail = 'one "two three"'
        for launcher, head in ((console, f'"{probe}"  '), (windowed, f'"{winprobe}" -E '),
                               (signed, f'"{probe}" -s ')):
            with self.subTest(launcher=launcher.name):
                report = self.run_under_wine(launcher, self.dir)
                self.assertEqual(report.get("command_line"),
                                 f'{head}"{windows_path(launcher)}" {tail}')
        # Its signature removed, the launcher starts the new interpreter.
        stripped = zipstub_cli("retarget", str(signed), "--interpreter", probe, "--args=-X",
                               "--strip-signature")
        self.assertEqual(stripped.returncode, 0, stripped.stderr)
        report = self.run_under_wine(signed, self.dir)
        self.assertEqual(report.get("command_line"),
                         f'"{probe}" -X "{windows_path(signed)}" {tail}')


    def test_the_longest_line_reaches_the_interpreter(self) -> None:
        shutil.copy(BIN_DIR / "probe.exe", self.dir / "probe.exe")
        interpreter = r"<launcher_dir>\probe.exe"
        # "#!", the interpreter, a blank and the arguments: the 258 bytes that the stub reads.
        arguments = "x" * (258 - len(f"#!{interpreter} ") - 1) + "z"
        launcher = zipstub.make_launcher(self.dir / "long.exe", self.app, arch=ARCH,
                                         interpreter=interpreter, arguments=arguments)
        self.assertIn(f"#!{interpreter} {arguments}\r\nPK".encode(), launcher.read_bytes())
        report = self.run_under_wine(launcher, self.dir)
        self.assertEqual(report.get("command_line"),
                         f'"{windows_path(self.dir)}\\probe.exe" {arguments} '
                         f'"{windows_path(launcher)}" one "two three"')


if __name__ == "__main__":
    unittest.main(verbosity=2)
