"""Makes Windows launchers: a bare stub, a shebang line and a zip archive, in one .exe."""

from .archive import LIMITS
from .errors import ZipstubError
from .launchers import (ARCH_TAGS, ARCHES, KINDS, LauncherInfo, inspect_launcher, launcher_bytes,
                        make_entry_point_launcher, make_launcher, retarget_launcher, stub_bytes,
                        stub_path)
from .scripts import make_scripts, read_entry_points
from .shebang import shebang_line

__version__ = "2.0.0"

__all__ = [
    "ARCHES", "ARCH_TAGS", "KINDS", "LIMITS", "LauncherInfo", "ZipstubError", "inspect_launcher",
    "launcher_bytes", "make_entry_point_launcher", "make_launcher", "make_scripts",
    "read_entry_points", "retarget_launcher", "shebang_line", "stub_bytes", "stub_path",
]
