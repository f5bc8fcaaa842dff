"""Drives the built program in a temporary working folder.

LANTERNWICK_BIN names the program (CTest sets it); without it the tests use
build/lanternwick of this checkout.
"""

import ctypes
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
LOG_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)")


def program():
    path = os.environ.get("LANTERNWICK_BIN") or str(REPO / "build" / "lanternwick")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no program at {path}; set LANTERNWICK_BIN")
    return path


def free_port():
    """A loopback TCP port nobody listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bcrypt_hash(password):
    """A $2a$ bcrypt hash made by the C library (cost 4 keeps tests quick)."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    salt = lib.crypt_gensalt(b"$2a$", 4, None, 0)
    return lib.crypt(password.encode(), salt).decode()


# The listening line of each service; the address is what it serves on.
LISTENING = {
    "sftp": r"SFTP listening on (\S+)\n",
    "admin": r"Admin listening on https://(\S+)\n",
}


def accepts(addr):
    """Whether host:port takes TCP connections now."""
    host, port = addr.rsplit(":", 1)
    try:
        socket.create_connection((host.strip("[]") or "127.0.0.1", int(port)), 0.5).close()
        return True
    except OSError:
        return False


class Finished:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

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
        self.started = []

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
        """Runs the program to its end (for runs that must end by themselves)."""
        proc = subprocess.run(
            [self.bin, *args], cwd=self.dir, capture_output=True, text=True, timeout=timeout
        )
        return Finished(proc.returncode, proc.stdout, proc.stderr)

    def write_config(self, **fields):
        """Writes config.json with the three service addresses on free loopback
        ports, plus fields; returns what it wrote."""
        cfg = {
            "sftp_address": f"127.0.0.1:{free_port()}",
            "admin_address": f"127.0.0.1:{free_port()}",
            "portal_address": f"127.0.0.1:{free_port()}",
        }
        cfg.update(fields)
        self.write("config.json", json.dumps(cfg), mode=0o600)
        return cfg

    def start(self, *args, timeout=15):
        """Starts the program and waits until it serves: every listening line
        is logged and each of those ports takes connections."""
        out = open(self.dir.parent / f"stdout-{len(self.started)}.txt", "w+")
        err = open(self.dir.parent / f"stderr-{len(self.started)}.txt", "w+")
        proc = subprocess.Popen([self.bin, *args], cwd=self.dir, stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
        running = Running(proc, out, err)
        self.started.append(running)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                done = running.stop()
                pytest.fail(f"program ended with {done.status} before serving: {done.stderr}")
            text = pathlib.Path(err.name).read_text()
            found = {name: m.group(1) for name, pattern in LISTENING.items()
                     if (m := re.search(pattern, text))}
            if len(found) == len(LISTENING) and all(accepts(a) for a in found.values()):
                running.sftp_address = found["sftp"]
                running.admin_address = found["admin"]
                return running
            time.sleep(0.05)
        running.stop()
        pytest.fail("program did not start serving in time")

    def serve_once(self, *args):
        """Starts the program, waits until it serves, and ends it."""
        return self.start(*args).stop()

    def tree(self):
        """Every path beneath the folder, relative, as a sorted list."""
        return sorted(str(p.relative_to(self.dir)) for p in self.dir.rglob("*"))


class Running:
    """A started program; stop() ends it by its PID and returns its output."""

    def __init__(self, proc, out, err):
        self.proc = proc
        self.out = out
        self.err = err
        self.sftp_address = None
        self.admin_address = None

    @property
    def pid(self):
        return self.proc.pid

    @property
    def sftp_port(self):
        return int(self.sftp_address.rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        status = self.proc.wait(10)
        self.out.seek(0)
        self.err.seek(0)
        return Finished(status, self.out.read(), self.err.read())


@pytest.fixture
def ws(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    w = Workspace(folder)
    yield w
    for r in w.started:
        r.stop()


SSH_OPTIONS = [
    "-F", "/dev/null",
    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
    "-o", "IdentityAgent=none", "-o", "IdentitiesOnly=yes",
]


class Service:
    """The program serving SFTP on a free loopback port, with accounts
    written into state.json before its first start."""

    def __init__(self, ws):
        self.ws = ws
        self.cfg = ws.write_config()
        self.users = []
        self.running = None
        self.data = ws.dir.resolve() / "data"

    def user(self, name, password=None, keys=(), root=None, read_only=False, enabled=True):
        self.users.append({
            "username": name,
            "password_hash": bcrypt_hash(password) if password else "",
            "authorized_keys": list(keys),
            "root": root if root is not None else name,
            "read_only": read_only,
            "enabled": enabled,
        })

    def start(self):
        state = self.ws.path("data", "state.json")
        if not state.exists():
            self.ws.write("data/state.json", json.dumps({
                "admin_hash": bcrypt_hash("admin-password"), "users": self.users}), mode=0o600)
        self.running = self.ws.start()
        return self

    def restart(self):
        self.running.stop()
        return self.start()

    @property
    def port(self):
        return self.running.sftp_port

    def folder(self, name):
        return self.data / "files" / name

    def rows(self, *actions):
        """Audit rows as (username, action, path, remote, result), oldest first."""
        events = json.loads((self.data / "state.json").read_text()).get("events") or []
        return [(e["username"], e["action"], e.get("path", ""), e.get("remote", ""), e["result"])
                for e in events if not actions or e["action"] in actions]

    def transport(self, username, password=None, key=None):
        import paramiko
        t = paramiko.Transport(("127.0.0.1", self.port))
        t.connect()
        if key is not None:
            t.auth_publickey(username, key)
        else:
            t.auth_password(username, password)
        return t

    def sftp(self, username, password=None, key=None):
        import paramiko
        t = self.transport(username, password, key)
        return paramiko.SFTPClient.from_transport(t), t

    def ssh_args(self, program, username, key=None, password=None, log="ERROR"):
        """A command line for an OpenSSH client (ssh, sftp, scp), signing in
        with key or, through sshpass, with password."""
        port_flag = "-p" if program == "ssh" else "-P"
        args = [program, *SSH_OPTIONS, "-o", f"LogLevel={log}", port_flag, str(self.port)]
        if key is not None:
            args += ["-o", "PreferredAuthentications=publickey", "-o", "BatchMode=yes", "-i", str(key)]
        else:
            args = ["sshpass", "-p", password, *args, "-o", "BatchMode=no",
                    "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"]
        return args


def ssh_keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(path)], check=True)
    return path.with_suffix(".pub").read_text().strip()


@pytest.fixture
def service(ws):
    return Service(ws)


class Reply:
    """One HTTPS answer: status, headers, body text, and the client's own
    address of the connection that carried it (what the server saw)."""

    def __init__(self, status, headers, body, local):
        self.status = status
        self.headers = headers
        self.body = body
        self.local = local

    def header(self, name):
        return self.headers.get(name)

    def cookies(self):
        """Set-Cookie lines by cookie name."""
        found = {}
        for line in self.headers.get_all("Set-Cookie") or []:
            found[line.split("=", 1)[0]] = line
        return found

    def cookie_value(self, name):
        line = self.cookies()[name]
        return line.split("=", 1)[1].split(";", 1)[0]


class Console:
    """The program on its first start, with the administration console driven
    over TLS that trusts only the program's own certificate."""

    def __init__(self, ws, data="data"):
        self.ws = ws
        self.cfg = ws.write_config(data_directory=data)
        self.data = ws.dir.resolve() / data
        self.running = ws.start()
        lines = (self.data / "initial-admin-password.txt").read_text().splitlines()
        self.user = lines[0].removeprefix("Username: ")
        self.password = lines[1].removeprefix("Password: ")
        self.cert = self.data / "admin-cert.pem"

    @property
    def host(self):
        return self.running.admin_address.rsplit(":", 1)[0]

    @property
    def port(self):
        return int(self.running.admin_address.rsplit(":", 1)[1])

    @property
    def origin(self):
        return f"https://{self.running.admin_address}"

    @property
    def sftp_port(self):
        return self.running.sftp_port

    def restart(self):
        self.running.stop()
        self.running = self.ws.start()
        return self

    def tls(self):
        import ssl
        return ssl.create_default_context(cafile=str(self.cert))

    def request(self, method, path, body=None, headers=None, auth="admin", cookies=None,
                source="127.0.0.1"):
        """auth: "admin" for the administrator's credentials, None for none,
        or a (user, password) pair. cookies: name -> value."""
        import base64
        import http.client
        hdrs = dict(headers or {})
        if auth == "admin":
            auth = (self.user, self.password)
        if auth is not None:
            token = base64.b64encode(f"{auth[0]}:{auth[1]}".encode()).decode()
            hdrs["Authorization"] = f"Basic {token}"
        if cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in cookies.items())
        conn = http.client.HTTPSConnection(self.host, self.port, timeout=10, context=self.tls(),
                                           source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=hdrs)
            local = "%s:%d" % conn.sock.getsockname()[:2]
            r = conn.getresponse()
            return Reply(r.status, r.headers, r.read().decode(), local)
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, fields=None, headers=None, **kw):
        """A URL-encoded form post."""
        import urllib.parse
        hdrs = {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})}
        return self.request("POST", path, body=urllib.parse.urlencode(fields or {}), headers=hdrs, **kw)

    def state(self):
        return json.loads((self.data / "state.json").read_text())

    def rows(self, *actions):
        """Audit rows as (username, action, path, remote, result), oldest first."""
        events = self.state().get("events") or []
        return [(e["username"], e["action"], e.get("path", ""), e.get("remote", ""), e["result"])
                for e in events if not actions or e["action"] in actions]

    def sftp_transport(self, username, password):
        import paramiko
        t = paramiko.Transport(("127.0.0.1", self.sftp_port))
        t.connect()
        t.auth_password(username, password)
        return t


@pytest.fixture
def console(ws):
    return Console(ws)
