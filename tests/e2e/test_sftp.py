"""The SFTP service driven by real clients: sign-in both ways, the limits on
attempts, read-only accounts, the jail, refused channels and requests, the
host key, and the audit rows all of it leaves in state.json."""

import base64
import logging
import os
import socket
import stat
import struct
import subprocess
import time

import paramiko
import pytest
from cryptography.hazmat.primitives import serialization

from conftest import SSH_OPTIONS, ssh_keygen


def local_remote(transport):
    host, port = transport.sock.getsockname()[:2]
    return f"{host}:{port}"


def test_password_and_key_sign_in_with_audit_rows(service, tmp_path):
    key_line = ssh_keygen(tmp_path / "alice_key")
    # The stored line carries options and a comment; both are ignored.
    service.user("alice", "pw-alice", keys=[f'no-pty,from="127.0.0.1" {key_line} alice@laptop'])
    service.start()

    client, t = service.sftp("alice", "pw-alice")
    remote = local_remote(t)
    with client.open("/a.txt", "wb") as f:
        f.write(b"alpha\n")
    with client.open("a.txt", "rb") as f:
        assert f.read() == b"alpha\n"
    t.close()
    folder = service.folder("alice")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert (folder / "a.txt").read_bytes() == b"alpha\n"
    assert service.rows() == [
        ("alice", "login", "", remote, "accepted"),
        ("alice", "write", "/a.txt", remote, "ok"),
        ("alice", "read", "/a.txt", remote, "ok"),
    ]

    # OpenSSH's sftp with the password (through sshpass), then with the key.
    (tmp_path / "b.txt").write_bytes(b"bravo\n" * 1000)
    r = subprocess.run(service.ssh_args("sftp", "alice", password="pw-alice") + ["-b", "-", "alice@127.0.0.1"],
                       input=f"put {tmp_path / 'b.txt'} b.txt\n", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (folder / "b.txt").read_bytes() == b"bravo\n" * 1000

    r = subprocess.run(service.ssh_args("sftp", "alice", key=tmp_path / "alice_key") + ["-b", "-", "alice@127.0.0.1"],
                       input=f"get a.txt {tmp_path / 'a.back'}\n", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "a.back").read_bytes() == b"alpha\n"
    # The client asked about the key first, then signed: one accepted row.
    key_rows = service.rows("public-key login")
    assert [(u, res) for u, _, _, _, res in key_rows] == [("alice", "accepted")]
    assert key_rows[0][3].startswith("127.0.0.1:")
    assert [row[4] for row in service.rows("login")] == ["accepted", "accepted"]


def test_disabled_and_wrongly_cased_names_are_refused(service, tmp_path):
    key_line = ssh_keygen(tmp_path / "k")
    service.user("alice", "pw", keys=[key_line])
    service.user("bob", "pw", keys=[key_line], enabled=False)
    service.start()
    key = paramiko.Ed25519Key.from_private_key_file(str(tmp_path / "k"))
    for name, how in [("bob", "password"), ("bob", "key"), ("Alice", "password"), ("ALICE", "key")]:
        with pytest.raises(paramiko.AuthenticationException):
            service.transport(name, password="pw" if how == "password" else None,
                              key=key if how == "key" else None)
    assert [(u, a, res) for u, a, _, _, res in service.rows()] == [
        ("bob", "login", "denied"),
        ("bob", "public-key login", "denied"),
        ("Alice", "login", "denied"),
        ("ALICE", "public-key login", "denied"),
    ]
    assert not service.folder("bob").exists()


def test_six_failures_end_the_connection_and_the_ninth_attempt_is_refused(service):
    service.user("alice", "pw")
    service.start()
    # Six keys nobody authorised: each is one failed attempt, and after the
    # sixth the server says goodbye with its reason. paramiko waits for each
    # answer before the next attempt, so the goodbye cannot race a seventh.
    said = []

    class Collect(logging.Handler):
        def emit(self, record):
            said.append(record.getMessage())

    log = logging.getLogger("paramiko.transport")
    handler = Collect()
    log.addHandler(handler)
    old_level = log.level
    log.setLevel(logging.INFO)
    try:
        t = paramiko.Transport(("127.0.0.1", service.port))
        t.connect()
        for _ in range(6):
            with pytest.raises(paramiko.AuthenticationException):
                t.auth_publickey("alice", paramiko.ECDSAKey.generate())
        deadline = time.monotonic() + 10
        while t.is_active() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not t.is_active(), "the server kept the connection after six failures"
        t.close()
    finally:
        log.removeHandler(handler)
        log.setLevel(old_level)
    assert "Disconnect (code 11): too many authentication failures" in said, said
    assert [(a, res) for _, a, _, _, res in service.rows()] == [("public-key login", "denied")] * 6

    # Two wrong passwords make eight attempts from this host.
    t = paramiko.Transport(("127.0.0.1", service.port))
    t.connect()
    for _ in range(2):
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_password("alice", "wrong")
    # The ninth is refused before the password is looked at, and leaves no row.
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_password("alice", "pw")
    t.close()
    assert len(service.rows()) == 8
    assert [res for *_, res in service.rows("login")] == ["denied", "denied"]


def test_read_only_account_can_get_but_not_change(service, tmp_path):
    service.user("reader", "pw", read_only=True)
    folder = service.folder("reader")
    folder.mkdir(parents=True)
    (folder / "doc.txt").write_bytes(b"read me\n")
    service.start()

    r = subprocess.run(service.ssh_args("sftp", "reader", password="pw") + ["-b", "-", "reader@127.0.0.1"],
                       input=f"get doc.txt {tmp_path / 'doc.txt'}\n", capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "doc.txt").read_bytes() == b"read me\n"

    client, t = service.sftp("reader", "pw")
    with pytest.raises(IOError):
        client.open("new.txt", "wb")
    with pytest.raises(IOError):
        client.mkdir("d")
    with pytest.raises(IOError):
        client.remove("doc.txt")
    assert sorted(client.listdir(".")) == ["doc.txt"]
    t.close()
    assert sorted(p.name for p in folder.iterdir()) == ["doc.txt"]
    assert [(a, p, res) for _, a, p, _, res in service.rows("write", "read", "Mkdir", "Remove")] == [
        ("read", "/doc.txt", "ok"),
        ("write", "/new.txt", "read-only"),
        ("Mkdir", "/d", "read-only"),
        ("Remove", "/doc.txt", "read-only"),
    ]


def test_the_jail_holds_against_dot_dot_and_planted_links(service, tmp_path):
    service.user("alice", "pw")
    folder = service.folder("alice")
    folder.mkdir(parents=True)
    (folder / "inside.txt").write_bytes(b"mine\n")
    outside = service.data / "outside.txt"
    outside.write_bytes(b"not yours\n")
    (folder / "out").symlink_to("../..")            # leads to the data folder
    (folder / "abs").symlink_to(str(service.data))  # the same, absolute
    service.start()

    # "../../" climbs no higher than the user's folder.
    r = subprocess.run(service.ssh_args("sftp", "alice", password="pw") + ["-b", "-", "alice@127.0.0.1"],
                       input=f"get ../../inside.txt {tmp_path / 'got.txt'}\n", capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "got.txt").read_bytes() == b"mine\n"
    r = subprocess.run(service.ssh_args("sftp", "alice", password="pw") + ["-b", "-", "alice@127.0.0.1"],
                       input=f"get ../outside.txt {tmp_path / 'x'}\n", capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and not (tmp_path / "x").exists()

    client, t = service.sftp("alice", "pw")
    for link in ["out", "abs"]:
        with pytest.raises(IOError):
            client.open(f"{link}/outside.txt", "rb")
        with pytest.raises(IOError):
            client.listdir(link)
        with pytest.raises(IOError):
            client.open(f"{link}/planted.txt", "wb")
        with pytest.raises(IOError):
            client.open(f"{link}/files/alice/x/planted.txt", "wb")
    t.close()
    assert outside.read_bytes() == b"not yours\n"
    assert sorted(p.name for p in service.data.iterdir()) == [
        "admin-cert.pem", "admin-key.pem", "backups", "files", "outside.txt", "ssh_host_ed25519_key", "state.json"]
    assert sorted(p.name for p in folder.iterdir()) == ["abs", "inside.txt", "out"]


def test_shell_exec_forwarding_and_global_requests_are_refused(service, tmp_path):
    key_line = ssh_keygen(tmp_path / "k")
    service.user("alice", "pw", keys=[key_line])
    service.start()
    base = service.ssh_args("ssh", "alice", key=tmp_path / "k")
    r = subprocess.run(base + ["alice@127.0.0.1", "ls"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 255 and "exec request failed" in r.stderr, r.stderr
    r = subprocess.run(base + ["-s", "alice@127.0.0.1", "shell"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 255 and "subsystem request failed" in r.stderr, r.stderr

    # A forwarding channel is refused; the connection carries on.
    fwd = socket.socket()
    fwd.bind(("127.0.0.1", 0))
    port = fwd.getsockname()[1]
    fwd.close()
    p = subprocess.Popen(service.ssh_args("ssh", "alice", key=tmp_path / "k", log="INFO") + ["-N", "-L", f"127.0.0.1:{port}:127.0.0.1:{service.port}",
                                 "alice@127.0.0.1"], stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                c = socket.create_connection(("127.0.0.1", port), 1)
                break
            except OSError:
                assert time.monotonic() < deadline, "the forwarder did not listen"
                time.sleep(0.1)
        c.settimeout(10)
        assert c.recv(100) == b""  # closed at once: nothing was forwarded
        c.close()
        assert p.poll() is None
    finally:
        p.kill()
        _, err = p.communicate(timeout=10)
    assert "open failed: administratively prohibited" in err, err

    # paramiko: a refused shell; a refused exec (no reply asked) leaves the
    # channel open for "sftp"; a global request gets failure.
    t = service.transport("alice", password="pw")
    ch = t.open_session()
    with pytest.raises(paramiko.SSHException):
        ch.invoke_shell()
    ch = t.open_session()
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    m.add_int(ch.remote_chanid)
    m.add_string("exec")
    m.add_boolean(False)
    m.add_string("ls")
    t._send_user_message(m)
    ch.invoke_subsystem("sftp")
    client = paramiko.SFTPClient(ch)
    assert client.listdir(".") == []
    assert t.global_request("keepalive@openssh.com", wait=True) is None
    t.close()


def keyscan(port):
    r = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"],
                       capture_output=True, text=True, timeout=30)
    lines = [l for l in r.stdout.splitlines() if not l.startswith("#")]
    assert len(lines) == 1, r.stdout + r.stderr
    return lines[0].split()[1:]


def test_host_key_is_the_file_and_stable_across_restarts(service):
    service.start()
    shown = keyscan(service.port)
    key_file = service.data / "ssh_host_ed25519_key"
    private = serialization.load_pem_private_key(key_file.read_bytes(), None)
    raw = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    blob = struct.pack(">I", 11) + b"ssh-ed25519" + struct.pack(">I", 32) + raw
    assert shown == ["ssh-ed25519", base64.b64encode(blob).decode()]
    # As OpenSSL reads the file, too.
    pub = subprocess.run(["openssl", "pkey", "-in", str(key_file), "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    assert pub.endswith(raw)

    service.restart()
    assert keyscan(service.port) == shown
    t = paramiko.Transport(("127.0.0.1", service.port))
    t.connect()
    assert t.get_remote_server_key().get_base64() == shown[1]
    t.close()


def test_several_sftp_channels_and_a_client_that_vanishes(service):
    service.user("alice", "pw")
    service.start()
    fds = lambda: len(os.listdir(f"/proc/{service.running.pid}/fd"))
    t = service.transport("alice", password="pw")
    one = paramiko.SFTPClient.from_transport(t)
    two = paramiko.SFTPClient.from_transport(t)
    one.mkdir("d")
    two.chdir("d")
    with two.open("f.txt", "wb") as f:
        f.write(b"two\n")
    assert one.listdir("d") == ["f.txt"]
    baseline = fds()
    # Files held open by a client that drops its connection are closed.
    held = [one.open(f"d/held{i}.txt", "wb") for i in range(3)]
    for h in held:
        h.write(b"x" * 1000)
        h.flush()
    assert fds() >= baseline + 3
    t.sock.shutdown(socket.SHUT_RDWR)
    t.sock.close()
    deadline = time.monotonic() + 10
    while fds() > baseline - 1 and time.monotonic() < deadline:  # the connection's socket goes too
        time.sleep(0.1)
    assert fds() <= baseline - 1
    client, t2 = service.sftp("alice", "pw")
    assert sorted(client.listdir("d")) == ["f.txt", "held0.txt", "held1.txt", "held2.txt"]
    t2.close()
