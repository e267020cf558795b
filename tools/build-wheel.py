"""Builds dist/zipstub-VERSION-py3-none-any.whl: the package and the bare stubs of dist/bare/.

The bare stubs are build outputs, so the wheel is built from a staged copy of the package with
the stubs and their SHA256SUMS in zipstub/stubs/; the time stamps are fixed, so two builds give
the same bytes.
"""

import argparse
import hashlib
import importlib.util
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Zip's earliest date; the back end stamps every member with it.
EPOCH = "315532800"


def load_package():
    """The package's own module, for its version and architectures."""
    # As a package, so that its modules' relative imports resolve.
    spec = importlib.util.spec_from_file_location("zipstub", ROOT / "zipstub" / "__init__.py",
                                                  submodule_search_locations=[])
    module = importlib.util.module_from_spec(spec)
    sys.modules["zipstub"] = module
    spec.loader.exec_module(module)
    return module


def copy(source: Path, target: Path) -> None:
    """Copies a file with a fixed mode, so that the source's mode cannot reach the wheel."""
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(source.read_bytes())
    target.chmod(0o644)


def stage(folder: Path, bare: Path, arches) -> None:
    """Lays out the package with its stubs and SHA256SUMS in folder."""
    copy(ROOT / "pyproject.toml", folder / "pyproject.toml")
    # py.typed tells type checkers that the package's own annotations hold.
    for source in sorted((ROOT / "zipstub").glob("*.py")) + [ROOT / "zipstub" / "py.typed"]:
        copy(source, folder / "zipstub" / source.name)
    sums = []
    kinds = ("constub", "constub-quiet", "winstub")
    for name in sorted(f"{kind}-{arch}.exe" for kind in kinds for arch in arches):
        if not (bare / name).is_file():
            sys.exit(f"build-wheel: missing bare stub {bare / name}")
        copy(bare / name, folder / "zipstub" / "stubs" / name)
        sums.append(f"{hashlib.sha256((bare / name).read_bytes()).hexdigest()}  {name}\n")
    (folder / "zipstub" / "stubs" / "SHA256SUMS").write_text("".join(sums), encoding="ascii")
    (folder / "zipstub" / "stubs" / "SHA256SUMS").chmod(0o644)


def main() -> None:
    """Builds the wheel into the output folder, replacing older ones."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bare", type=Path, default=ROOT / "dist" / "bare")
    parser.add_argument("--out", type=Path, default=ROOT / "dist")
    options = parser.parse_args()
    package = load_package()
    os.environ["SOURCE_DATE_EPOCH"] = EPOCH
    from flit_core import buildapi
    with tempfile.TemporaryDirectory() as work:
        folder = Path(work) / "zipstub-src"
        built = Path(work) / "out"
        built.mkdir()
        stage(folder, options.bare.resolve(), package.ARCHES)
        os.chdir(folder)
        name = buildapi.build_wheel(str(built))
        options.out.mkdir(parents=True, exist_ok=True)
        for old in options.out.glob("zipstub-*.whl"):
            old.unlink()
        shutil.move(str(built / name), str(options.out / name))
        (options.out / name).chmod(0o644)
    print(f"built {options.out / name}")


if __name__ == "__main__":
    main()
