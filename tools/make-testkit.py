"""Writes dist/testkit-ARCH.zip: the test programs of one architecture, ready to run on Windows.

The kit holds run-tests.cmd at its top, the test programs, the probes and the stubs under test
(the shipped builds and the fault builds) in bin/, and the shipped stubs of that architecture in
dist/ as make laid them out. The zip is reproducible: members sorted, every one dated
1980-01-01, with fixed modes, and the PE time stamps (and checksums) of the test programs
cleared.
"""

import argparse
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
EPOCH = (1980, 1, 1, 0, 0, 0)
# What the test programs start or copy, beside themselves; warm_up only serves the emulated
# session and the benchmark is no test.
BIN_FILES = ("unit_tests.exe", "stub_tests.exe", "fuzz_tests.exe", "probe.exe", "winprobe.exe",
             "constub.exe", "constub-quiet.exe", "winstub.exe", "constub_faults.exe",
             "winstub_faults.exe", "constub-sample.exe", "winstub-sample.exe")
# The test programs that only some architectures build (the fuzz campaign: x86-64 and x86).
OPTIONAL = ("fuzz_tests.exe",)


def without_time_stamp(image: bytes) -> bytes:
    """The PE image with its file header's time stamp and the checksum over it set to zero
    (the loader checks no checksum of a program)."""
    if image[:2] != b"MZ":
        return image
    header = int.from_bytes(image[0x3C:0x40], "little")
    if image[header:header + 4] != b"PE\0\0":
        return image
    checksum = header + 24 + 64  # in the optional header, for PE32 and PE32+ alike
    image = image[:header + 8] + bytes(4) + image[header + 12:]
    return image[:checksum] + bytes(4) + image[checksum + 4:]


def members(arch: str, bin_dir: Path, dist: Path) -> dict:
    """The kit's members by name, each with its bytes."""
    found = {}
    for name in BIN_FILES:
        path = bin_dir / name
        if not path.is_file():
            if name in OPTIONAL:
                continue
            sys.exit(f"make-testkit: missing {path}")
        found[f"bin/{name}"] = without_time_stamp(path.read_bytes())
    shipped = [f"{kind}-{arch}.exe" for kind in ("constub", "winstub")]
    bare = [f"bare/{kind}-{arch}.exe" for kind in ("constub", "constub-quiet", "winstub")]
    for name in shipped + bare:
        if not (dist / name).is_file():
            sys.exit(f"make-testkit: missing {dist / name}")
        found[f"dist/{name}"] = (dist / name).read_bytes()
    script = (ROOT / "tests" / "kit" / "run-tests.cmd").read_bytes()
    # cmd.exe reads its labels reliably only in a file of CR LF lines.
    found["run-tests.cmd"] = script.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return found


def write_kit(out: Path, contents: dict) -> None:
    """Writes the zip with its members sorted and fixed dates and modes."""
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(out.name + ".part")
    with zipfile.ZipFile(partial, "w") as kit:
        for name in sorted(contents):
            info = zipfile.ZipInfo(name, EPOCH)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o644 << 16
            kit.writestr(info, contents[name], compresslevel=9)
    partial.replace(out)


def main() -> None:
    """Writes the kit of the architecture given."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("arch", choices=("x64", "x86", "arm64"))
    parser.add_argument("--bin", type=Path, required=True, help="the build's bin folder")
    parser.add_argument("--dist", type=Path, default=ROOT / "dist")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    out = args.out or args.dist / f"testkit-{args.arch}.zip"
    write_kit(out, members(args.arch, args.bin, args.dist))
    print(f"{out}: {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
