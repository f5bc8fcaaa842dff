"""Start-up: command line, configuration file, data layout, first-start
credentials and the failures that end start-up."""

import ctypes
import json
import os
import re
import socket
import stat

import pytest

from conftest import free_port

RULE = "=" * 52
KEYS = [
    "product_name", "sftp_address", "admin_address", "portal_address",
    "data_directory", "admin_user", "tls_cert", "tls_key",
]
CREDENTIALS = re.compile(r"Username: admin\nPassword: ([A-Za-z0-9_-]{24})\n")


def mode(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


DEFAULT_ADDRESSES = {
    "sftp_address": ":2022",
    "admin_address": "127.0.0.1:8080",
    "portal_address": "127.0.0.1:8443",
}


def config_text(data_directory, cert, key, addresses=DEFAULT_ADDRESSES):
    return (
        "{\n"
        '  "product_name": "Lanternwick",\n'
        f'  "sftp_address": "{addresses["sftp_address"]}",\n'
        f'  "admin_address": "{addresses["admin_address"]}",\n'
        f'  "portal_address": "{addresses["portal_address"]}",\n'
        f'  "data_directory": "{data_directory}",\n'
        '  "admin_user": "admin",\n'
        f'  "tls_cert": "{cert}",\n'
        f'  "tls_key": "{key}"\n'
        "}"
    )


def banner(data, admin_address):
    return (
        f"{RULE}\n"
        "Lanternwick initial administrator credentials created\n"
        f"URL:      https://{admin_address}\n"
        f"Stored at: {data}/initial-admin-password.txt\n"
        "Change this password immediately after signing in.\n"
        f"{RULE}\n"
    )


def bcrypt_matches(password, hashed):
    """Checks a bcrypt hash with the C library's crypt; None when it is
    not available here."""
    try:
        lib = ctypes.CDLL("libcrypt.so.1")
    except OSError:
        return None
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), hashed.encode()) == hashed.encode()


def test_first_start_then_second_start(ws):
    # Only the addresses are given (free loopback ports); the rest is default.
    addresses = ws.write_config()
    listening = listening_lines(addresses)
    first = ws.serve_once()
    data = ws.dir.resolve() / "data"
    assert first.stdout == banner(data, addresses["admin_address"])
    assert first.log_messages() == listening

    # The configuration is completed with absolute TLS paths.
    config = ws.path("config.json")
    assert config.read_text() == config_text(
        "./data", f"{data}/admin-cert.pem", f"{data}/admin-key.pem", addresses)
    assert mode(config) == 0o600

    assert mode(data) == 0o700 and mode(data / "files") == 0o700
    assert mode(data / "admin-cert.pem") == 0o644
    assert mode(data / "admin-key.pem") == 0o600
    state_bytes = (data / "state.json").read_bytes()
    backups = list((data / "backups").iterdir())
    assert len(backups) == 1 and backups[0].read_bytes() == state_bytes

    creds = data / "initial-admin-password.txt"
    m = CREDENTIALS.fullmatch(creds.read_text())
    assert m, creds.read_text()
    assert mode(creds) == 0o600
    password = m.group(1)
    assert password not in first.stdout + first.stderr

    # A second start is no first start: no banner, no new credential file,
    # the state file is not rewritten.
    creds.unlink()
    cert_bytes = (data / "admin-cert.pem").read_bytes()
    second = ws.serve_once()
    assert second.stdout == "" and second.log_messages() == listening
    assert not creds.exists()
    assert (data / "state.json").read_bytes() == state_bytes
    assert len(list((data / "backups").iterdir())) == 1
    assert (data / "admin-cert.pem").read_bytes() == cert_bytes

    matches = bcrypt_matches(password, json.loads(state_bytes)["admin_hash"])
    if matches is None:
        pytest.skip("libcrypt.so.1 not available to check the bcrypt hash")
    assert matches


@pytest.mark.parametrize("args", [["-version"], ["--version=true", "-config", "missing/c.json"]])
def test_version_touches_nothing(ws, args):
    ws.write("config.json", "not json")
    r = ws.run(*args)
    assert (r.status, r.stdout, r.stderr) == (0, "Lanternwick 0.1.3\n", "")
    assert ws.tree() == ["config.json"]
    assert ws.path("config.json").read_text() == "not json"


USAGE = (
    "  -config string\n"
    '    \tconfiguration file (default "config.json")\n'
    "  -version\n"
    "    \tprint version and exit\n"
)


@pytest.mark.parametrize("args, status, first_line", [
    (["-h"], 0, None),
    (["--help"], 0, None),
    (["-x"], 2, "flag provided but not defined: -x"),
    (["-config"], 2, "flag needs an argument: -config"),
])
def test_help_and_bad_options(ws, args, status, first_line):
    r = ws.run(*args)
    usage = f"Usage of {ws.bin}:\n{USAGE}"
    assert r.status == status
    assert r.stdout == ""
    assert r.stderr == (usage if first_line is None else f"{first_line}\n{usage}")
    assert ws.tree() == []


def test_config_with_only_data_directory_and_addresses(ws):
    addresses = ws.write_config(DATA_directory="store/lw", unknown=[1, 2])
    r = ws.serve_once("-config", "config.json", "ignored-argument")
    data = ws.dir.resolve() / "store" / "lw"
    assert ws.path("config.json").read_text() == config_text(
        "store/lw", f"{data}/admin-cert.pem", f"{data}/admin-key.pem",
        {k: addresses[k] for k in DEFAULT_ADDRESSES})
    assert r.stdout == banner(data, addresses["admin_address"])
    for name in ["files", "state.json", "admin-cert.pem", "admin-key.pem"]:
        assert (data / name).exists(), name
    assert not ws.path("data").exists()


@pytest.mark.parametrize("content, message", [
    ("", "load config config.json: unexpected end of JSON input"),
    ('{"admin_user": 5}', "load config config.json: json: cannot read number into admin_user"),
    ('[{"admin_user": "a"}]', "load config config.json: json: cannot read array into config"),
])
def test_bad_config_file_is_fatal_and_kept(ws, content, message):
    ws.write("config.json", content)
    r = ws.run()
    assert r.status == 1
    logged = r.log_messages()
    assert len(logged) == 1 and logged[0].startswith(message), logged
    assert r.stdout == ""
    assert ws.tree() == ["config.json"]
    assert ws.path("config.json").read_text() == content


def test_data_directory_that_cannot_be_created(ws):
    ws.write("data", "a regular file where the folder should be")
    r = ws.run()
    assert r.status == 1
    files = ws.dir.resolve() / "data" / "files"
    assert r.log_messages() == [f"create data directory {files}: not a directory"]
    # The default configuration written before the failure stays.
    assert ws.path("config.json").read_text() == config_text("./data", "", "")
    assert ws.tree() == ["config.json", "data"]


@pytest.mark.parametrize("content", ["", '{"admin_hash": "$2a$10$x", "users": nu'])
def test_unreadable_state_file_is_fatal_and_kept(ws, content):
    ws.write("data/state.json", content, mode=0o600)
    r = ws.run()
    assert r.status == 1
    logged = r.log_messages()
    state = ws.dir.resolve() / "data" / "state.json"
    assert len(logged) == 1 and logged[0].startswith("open state store: ") \
        and str(state) in logged[0], logged
    assert r.stdout == ""
    assert ws.path("data/state.json").read_text() == content
    assert not ws.path("data/backups").exists()
    assert not ws.path("data/initial-admin-password.txt").exists()
    # Steps before the store ran and their files stay.
    assert ws.path("data/admin-cert.pem").exists()
    assert json.loads(ws.path("config.json").read_text())["tls_key"].endswith("/data/admin-key.pem")


def test_existing_credential_file_is_truncated_and_narrowed(ws):
    ws.write_config()
    old = ws.write("data/initial-admin-password.txt", "x" * 500 + "\n", mode=0o644)
    ws.serve_once()
    assert CREDENTIALS.fullmatch(old.read_text()), old.read_text()
    assert mode(old) == 0o600


@pytest.mark.parametrize("relative", [True, False])
def test_credential_link_leading_out_is_refused(ws, relative):
    outside = ws.write("outside.txt", "keep\n", mode=0o644)
    ws.path("data").mkdir()
    target = "../outside.txt" if relative else str(outside)
    ws.path("data/initial-admin-password.txt").symlink_to(target)
    r = ws.run()
    assert r.status == 1
    logged = r.log_messages()
    assert len(logged) == 1 and logged[0].endswith("initial-admin-password.txt: path escapes from the folder"), logged
    assert r.stdout == ""
    assert outside.read_text() == "keep\n" and mode(outside) == 0o644
    # The state was created before the credentials were written.
    assert ws.path("data/state.json").exists()


def listening_lines(addresses):
    return [f"SFTP listening on {addresses['sftp_address']}",
            f"Admin listening on https://{addresses['admin_address']}"]


@pytest.mark.parametrize("taken", ["sftp_address", "admin_address"])
def test_an_address_in_use_ends_the_process(ws, taken):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    try:
        addresses = ws.write_config(**{taken: "127.0.0.1:%d" % busy.getsockname()[1]})
        r = ws.run(timeout=15)
    finally:
        busy.close()
    assert r.status == 1
    # Every listening line comes first, then the one error.
    logged = r.log_messages()
    assert logged[:-1] == listening_lines(addresses)
    assert addresses[taken] in logged[-1] and logged[-1].endswith("address already in use"), logged


def test_two_services_on_one_address_end_the_process(ws):
    port = free_port()
    addresses = ws.write_config(sftp_address=f"127.0.0.1:{port}", admin_address=f"127.0.0.1:{port}")
    r = ws.run(timeout=15)
    assert r.status == 1
    logged = r.log_messages()
    assert logged[:-1] == listening_lines(addresses)
    assert f"127.0.0.1:{port}" in logged[-1] and logged[-1].endswith("address already in use"), logged


def test_host_key_made_once_and_a_damaged_one_kept(ws):
    ws.write_config()
    ws.serve_once()
    key = ws.path("data/ssh_host_ed25519_key")
    pem = key.read_bytes()
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert mode(key) == 0o600
    ws.serve_once()
    assert key.read_bytes() == pem

    key.write_text("damaged\n")
    r = ws.run(timeout=15)
    assert r.status == 1
    logged = r.log_messages()
    assert len(logged) == 3 and logged[0].startswith("SFTP listening on "), logged
    assert logged[2].startswith(f"parse host key {ws.dir.resolve()}/data/ssh_host_ed25519_key: "), logged
    assert key.read_text() == "damaged\n"
