"""The package's one exception, and how its messages show the values they name."""

from __future__ import annotations

import os
from typing import Iterable, Union


class ZipstubError(ValueError):
    """A launcher that cannot be made, read or written; the message names the problem and value."""


def shown(value: Union[str, "os.PathLike[str]"]) -> str:
    """The value in quotes as the user typed it, or escaped where one line could not show it."""
    text = os.fspath(value)
    return f"'{text}'" if text.isprintable() else repr(text)


def shown_all(values: Iterable[Union[str, "os.PathLike[str]"]]) -> str:
    """Values for a message, each shown, or 'none'."""
    return ", ".join(shown(value) for value in values) or "none"
