#!/usr/bin/env python3
"""Measures zipstub's make_scripts and retarget: time and peak memory for N entry points.

Run with the Python of an environment that has zipstub installed:
    venv/bin/python bench/zipstub_scripts.py [N ...]
It prints, for each N, the seconds and the peak of memory allocated by Python (tracemalloc) for
N console launchers written into a fresh folder, and the same for retargeting that folder.
"""
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import zipstub


def measure(run) -> tuple:
    """(seconds, peak MiB allocated) of one call."""
    tracemalloc.start()
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return seconds, peak / 2**20


def main() -> None:
    """Measures each N given (default 1000 and 5000)."""
    print(f"zipstub {zipstub.__version__}, Python {sys.version.split()[0]}")
    for count in [int(arg) for arg in sys.argv[1:]] or [1000, 5000]:
        entries = [(f"tool{number}", "mypkg.cli:main", False) for number in range(count)]
        with tempfile.TemporaryDirectory() as folder:
            made = measure(lambda: zipstub.make_scripts(entries, folder,
                                                        interpreter=r"C:\Py\python.exe"))
            moved = measure(lambda: zipstub.retarget_launcher(folder,
                                                              interpreter=r"D:\Py\python.exe"))
            size = sum(path.stat().st_size for path in Path(folder).iterdir())
        print(f"{count} launchers ({size / 2**20:.0f} MiB): make_scripts {made[0]:.2f} s, "
              f"peak {made[1]:.1f} MiB; retarget {moved[0]:.2f} s, peak {moved[1]:.1f} MiB")


if __name__ == "__main__":
    main()
