"""The administration console in a real browser: starts the program and runs
browser/console.test.mjs (headless Chromium through playwright-core)
against it."""

import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import Console

HERE = pathlib.Path(__file__).resolve().parent
SCRIPT = HERE / "browser" / "console.test.mjs"


def shots_folder():
    if os.environ.get("LANTERNWICK_SHOTS"):
        return pathlib.Path(os.environ["LANTERNWICK_SHOTS"])
    binary = os.environ.get("LANTERNWICK_BIN")
    if binary:
        return pathlib.Path(binary).resolve().parent / "tests" / "artifacts" / "browser"
    return pathlib.Path("/tmp/lanternwick-browser-shots")


def missing_tools():
    missing = [tool for tool in ("node", "chromium", "sshpass", "sftp") if shutil.which(tool) is None]
    if not (HERE / "browser" / "node_modules" / "playwright-core").is_dir():
        missing.append("tests/e2e/browser/node_modules (run scripts/install-deps)")
    return missing


def test_console_in_headless_chromium(ws):
    missing = missing_tools()
    if missing:
        if os.environ.get("CI"):
            pytest.fail("missing on CI: " + ", ".join(missing))
        pytest.skip("missing: " + ", ".join(missing))

    console = Console(ws)
    shots = shots_folder()
    if shots.is_dir():
        for old in shots.glob("*.png"):
            old.unlink()
    env = dict(os.environ,
               LANTERNWICK_CONSOLE_URL=console.origin,
               LANTERNWICK_ADMIN_USER=console.user,
               LANTERNWICK_ADMIN_PASSWORD=console.password,
               LANTERNWICK_SFTP_PORT=str(console.sftp_port),
               LANTERNWICK_SHOTS=str(shots),
               CHROMIUM=shutil.which("chromium"))
    r = subprocess.run(["node", str(SCRIPT)], cwd=SCRIPT.parent, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"{r.stdout}\n{r.stderr}"
    assert "browser test passed" in r.stdout
