"""Makes Windows launchers: a bare stub, a shebang line and a zip archive, in one .exe."""

from .archive import LIMITS
from .errors import ZipstubError
from .launchers import (ARCH_TAGS, ARCHES, KINDS, STALE_SECONDS, LauncherInfo, Retarget,
                        RetargetResult, Written, inspect_launcher, launcher_bytes,
                        make_entry_point_launcher, make_launcher, retarget_launcher,
                        retarget_launchers, stub_bytes, stub_path)
from .scripts import ScriptFiles, make_scripts, read_entry_points
from .shebang import shebang_line

__version__ = "2.1.0"

__all__ = [
    "ARCHES", "ARCH_TAGS", "KINDS", "LIMITS", "LauncherInfo", "Retarget", "RetargetResult",
    "STALE_SECONDS", "ScriptFiles", "Written", "ZipstubError", "inspect_launcher",
    "launcher_bytes", "make_entry_point_launcher", "make_launcher", "make_scripts",
    "read_entry_points", "retarget_launcher", "retarget_launchers", "shebang_line", "stub_bytes",
    "stub_path",
]
