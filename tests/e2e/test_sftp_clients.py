"""Common clients against the SFTP service: PuTTY's psftp, and the ways
OpenSSH's sftp and scp write into files that are already there."""

import os
import subprocess

import pytest

from conftest import ssh_keygen


def host_key_fingerprint(port):
    scan = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"],
                          capture_output=True, text=True, timeout=30).stdout
    fp = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=scan, capture_output=True, text=True,
                        check=True).stdout
    return fp.split()[1]  # "SHA256:..."


def test_psftp_upload_and_download(service, tmp_path):
    service.user("alice", "pw")
    service.start()
    data = os.urandom(300_000)
    (tmp_path / "up.bin").write_bytes(data)
    script = tmp_path / "script"
    script.write_text(f"mkdir d\nput {tmp_path / 'up.bin'} d/up.bin\nget d/up.bin {tmp_path / 'down.bin'}\n")
    r = subprocess.run(["psftp", "-P", str(service.port), "-pw", "pw", "-hostkey", host_key_fingerprint(service.port),
                        "-batch", "-b", str(script), "alice@127.0.0.1"],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    assert (service.folder("alice") / "d" / "up.bin").read_bytes() == data
    assert (tmp_path / "down.bin").read_bytes() == data
    assert [(a, p, res) for _, a, p, _, res in service.rows("login", "write", "read", "Mkdir")] == [
        ("login", "", "accepted"), ("Mkdir", "/d", "ok"), ("write", "/d/up.bin", "ok"), ("read", "/d/up.bin", "ok")]


@pytest.fixture
def keyed(service, tmp_path):
    service.user("alice", keys=[ssh_keygen(tmp_path / "k")])
    service.start()
    return tmp_path / "k"


# An upload cut short and resumed: the client opens without truncation and
# writes from where the file ends. The result must be the whole file.
def test_resumed_upload_gives_the_whole_file(service, keyed, tmp_path):
    data = os.urandom(200_000)
    (tmp_path / "f.bin").write_bytes(data)
    folder = service.folder("alice")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "f.bin").write_bytes(data[:70_001])
    r = subprocess.run(service.ssh_args("sftp", "alice", key=keyed) + ["-b", "-", "alice@127.0.0.1"],
                       input=f"reput {tmp_path / 'f.bin'} f.bin\n", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (folder / "f.bin").read_bytes() == data


# scp (SFTP mode) writes in place without truncation and then sets the
# size: a smaller file over a larger one must leave no old tail.
def test_scp_smaller_file_over_a_larger_one(service, keyed, tmp_path):
    folder = service.folder("alice")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "f.bin").write_bytes(os.urandom(150_000))
    small = os.urandom(40_000)
    (tmp_path / "small.bin").write_bytes(small)
    args = service.ssh_args("scp", "alice", key=keyed)
    r = subprocess.run(args + [str(tmp_path / "small.bin"), "alice@127.0.0.1:f.bin"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (folder / "f.bin").read_bytes() == small
    r = subprocess.run(args + ["alice@127.0.0.1:f.bin", str(tmp_path / "back.bin")],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back.bin").read_bytes() == small
