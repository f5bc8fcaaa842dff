"""Drives the built program in a temporary working folder.

LANTERNWICK_BIN names the program (CTest sets it); without it the tests use
build/lanternwick of this checkout.
"""

import os
import pathlib
import re
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
LOG_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)")


def program():
    path = os.environ.get("LANTERNWICK_BIN") or str(REPO / "build" / "lanternwick")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no program at {path}; set LANTERNWICK_BIN")
    return path


class Finished:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def log_messages(self):
        """The texts of the log lines on standard error; every line must carry
        the date-and-time prefix."""
        lines = self.stderr.splitlines()
        assert self.stderr == "" or self.stderr.endswith("\n"), self.stderr
        messages = []
        for line in lines:
            m = LOG_LINE.fullmatch(line)
            assert m, f"not a log line: {line!r}"
            messages.append(m.group(1))
        return messages


class Workspace:
    """A working folder of its own and the program run inside it."""

    def __init__(self, folder):
        self.dir = folder
        self.bin = program()

    def path(self, *parts):
        return self.dir.joinpath(*parts)

    def write(self, rel, text, mode=None):
        p = self.path(rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        if mode is not None:
            p.chmod(mode)
        return p

    def run(self, *args, timeout=30):
        proc = subprocess.run(
            [self.bin, *args], cwd=self.dir, capture_output=True, text=True, timeout=timeout
        )
        return Finished(proc)

    def tree(self):
        """Every path beneath the folder, relative, as a sorted list."""
        return sorted(str(p.relative_to(self.dir)) for p in self.dir.rglob("*"))


@pytest.fixture
def ws(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return Workspace(folder)
