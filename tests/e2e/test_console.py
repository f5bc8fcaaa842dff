"""The administration console over real TLS: the sign-in chain and its
limiter, the browser-request guard, accounts that the SFTP service then
uses, the second factor checked with oathtool and zbarimg, the password
change and the status document."""

import html.parser
import json
import re
import struct
import subprocess

import paramiko
import pytest

from conftest import Console

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Permissions-Policy": "camera=(), microphone=(), geolocation=()",
    "Content-Security-Policy": "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
    "Cache-Control": "no-store",
}
CHALLENGE = 'Basic realm="Lanternwick Admin"'
BAD_CODE = "Invalid authentication or recovery code."
RECOVERY_NOTE = "Save these recovery codes now. They will not be shown again."


def assert_security_headers(reply):
    for name, value in SECURITY_HEADERS.items():
        assert reply.headers.get_all(name) == [value], (name, reply.status)


def assert_plain(reply, status, text):
    assert (reply.status, reply.body) == (status, text + "\n")
    assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    assert_security_headers(reply)


def assert_page(reply):
    assert reply.status == 200, reply.body
    assert reply.header("Content-Type") == "text/html; charset=utf-8"
    assert "<title>Lanternwick Admin</title>" in reply.body
    assert_security_headers(reply)


def assert_challenge_page(reply, message=""):
    assert reply.status == 401
    assert reply.header("Content-Type") == "text/html; charset=utf-8"
    assert reply.header("WWW-Authenticate") is None  # a page, not a password prompt
    assert "<title>Lanternwick MFA</title>" in reply.body
    assert 'action="/mfa/verify"' in reply.body
    assert (BAD_CODE in reply.body) == (message == BAD_CODE)
    assert_security_headers(reply)


def assert_redirect_home(reply):
    assert (reply.status, reply.header("Location")) == (303, "/"), reply.body
    assert_security_headers(reply)


def cookie_attributes(line):
    """A Set-Cookie line's attributes, names lower-cased, value dropped."""
    attrs = {}
    for part in line.split(";")[1:]:
        name, _, value = part.strip().partition("=")
        attrs[name.lower()] = value
    return attrs


class PageParser(html.parser.HTMLParser):
    """Every element with its attributes, and the text between them."""

    def __init__(self, text):
        super().__init__()
        self.elements = []
        self.text = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)


def user_rows(page):
    """The users table as {name: row text}."""
    rows = {}
    for row in re.findall(r"<tr>(.*?)</tr>", page, re.S):
        cells = [" ".join(PageParser(c).text).strip() for c in re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)]
        if len(cells) == 6 and 'action="/users/delete"' in row:
            rows[cells[0]] = cells[1:5]
    return rows


def totp(secret):
    """The current code by oathtool, an implementation that is not ours."""
    out = subprocess.run(["oathtool", "--totp", "-b", secret], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def sftp_refused(console, username, password):
    with pytest.raises(paramiko.AuthenticationException):
        console.sftp_transport(username, password)


# ---- sign-in chain and request guards ----

def test_sign_in_chain_over_tls(console):
    # No credentials, a wrong password, and the user name in another case.
    for auth in [None, (console.user, "wrong password"), (console.user.upper(), console.password)]:
        r = console.get("/", auth=auth)
        assert_plain(r, 401, "Authentication required")
        assert r.header("WWW-Authenticate") == CHALLENGE

    assert_page(console.get("/"))
    # Paths without a route of their own are answered only after sign-in.
    assert_plain(console.get("/favicon.ico", auth=None), 401, "Authentication required")
    assert_plain(console.get("/favicon.ico"), 404, "404 page not found")
    # Form routes check the method behind the sign-in.
    assert_plain(console.get("/users"), 405, "POST required")


@pytest.mark.parametrize("name, headers, accepted", [
    ("other-site", {"Origin": "https://evil.example"}, False),
    ("fetch-cross", {"Sec-Fetch-Site": "cross-site"}, False),
    ("plain-http", {"Origin": "http://{addr}"}, False),
    ("own-but-cross", {"Origin": "https://{addr}", "Sec-Fetch-Site": "cross-site"}, False),
    ("opaque-null", {"Origin": "null", "Sec-Fetch-Site": "cross-site"}, False),
    ("own-origin", {"Origin": "https://{addr}", "Sec-Fetch-Site": "same-origin"}, True),
    # A sandboxed page of our own sends "null"; over TLS on loopback it passes.
    ("null-loopback", {"Origin": "null", "Sec-Fetch-Site": "same-origin"}, True),
    ("no-browser", {}, True),
])
def test_form_post_origin_guard(console, name, headers, accepted):
    headers = {k: v.format(addr=console.running.admin_address) for k, v in headers.items()}
    fields = {"username": name, "password": "pw-" + name, "root": name, "enabled": "on"}
    for auth in ["admin", None]:
        r = console.post("/users", fields, headers=headers, auth=auth)
        if accepted and auth:
            assert_redirect_home(r)
        elif accepted:
            assert_plain(r, 401, "Authentication required")
        else:
            # Refused before sign-in: credentials or not, nothing runs.
            assert_plain(r, 403, "Cross-site request denied")
    assert (name in [u["username"] for u in console.state()["users"] or []]) == accepted


def test_limiter_counts_every_request_per_client_host(console):
    assert_redirect_home(console.post("/users", {"username": "carol", "password": "pw-carol",
                                                 "root": "carol", "enabled": "on"}))
    # Refused cross-site posts never reach the limiter.
    for _ in range(12):
        assert console.post("/users", {}, headers={"Origin": "https://evil.example"}, auth=None).status == 403
    # Nine failures and a success: the count starts again.
    for _ in range(9):
        assert console.get("/api/status", auth=None).status == 401
    assert console.get("/api/status").status == 200
    # Ten failures of every kind, then the right credentials are refused.
    for auth in [None, (console.user, "nope"), ("root", console.password)] * 3 + [None]:
        assert console.get("/", auth=auth).status == 401
    r = console.get("/")
    assert_plain(r, 429, "Too many authentication attempts. Try again later.")
    assert console.get("/api/status").status == 429
    # Another loopback address is counted apart, and the SFTP service keeps
    # a limiter of its own.
    assert_page(console.get("/", source="127.0.0.2"))
    console.sftp_transport("carol", "pw-carol").close()


# ---- accounts shared with the SFTP service ----

def test_accounts_from_the_console_sign_in_over_sftp(console):
    # A multipart form from curl, a client that is not ours.
    out = subprocess.run(
        ["curl", "-sS", "--cacert", str(console.cert), "-u", f"{console.user}:{console.password}",
         "-F", "username=alice", "-F", "password=pw-alice-1", "-F", "root=customers//alice/",
         "-F", "enabled=on", "-o", "/dev/null", "-w", "%{http_code} %header{location}",
         f"{console.origin}/users"],
        capture_output=True, text=True, timeout=30)
    assert out.stdout == "303 /", out.stderr
    page = console.get("/").body
    assert user_rows(page) == {"alice": ["customers/alice", "Default/file Default total", "Read/write", "Enabled"]}

    t = console.sftp_transport("alice", "pw-alice-1")
    with paramiko.SFTPClient.from_transport(t) as sftp, sftp.open("/hello.txt", "wb") as f:
        f.write(b"from the console\n")
    t.close()
    assert (console.data / "files/customers/alice/hello.txt").read_bytes() == b"from the console\n"

    # An update with an empty password keeps it; read-only reaches SFTP.
    assert_redirect_home(console.post("/users", {
        "username": "  alice ", "password": "", "root": "customers/alice",
        "max_upload_mb": "5", "read_only": "on", "enabled": "on"}))
    assert user_rows(console.get("/").body)["alice"] == [
        "customers/alice", "5 MB/file Default total", "Read only", "Enabled"]
    t = console.sftp_transport("alice", "pw-alice-1")
    with paramiko.SFTPClient.from_transport(t) as sftp:
        with pytest.raises(IOError):
            sftp.open("/second.txt", "wb").close()
        with sftp.open("/hello.txt", "rb") as f:
            assert f.read() == b"from the console\n"
    t.close()

    # A refused form changes nothing and says why on the page.
    r = console.post("/users", {"username": "mallory", "password": "pw", "root": "../alice", "enabled": "on"})
    assert_page(r)
    assert "Root must be a safe relative folder" in r.body
    sftp_refused(console, "mallory", "pw")

    assert_redirect_home(console.post("/users/delete", {"username": "alice"}))
    sftp_refused(console, "alice", "pw-alice-1")
    assert user_rows(console.get("/").body) == {}
    assert "No SFTP users yet." in console.get("/").body


def test_page_escapes_what_others_typed(console):
    # A root the administrator typed and a user name an anonymous SFTP
    # client sent both come back on the page as text, never as markup.
    root = 'x/<img src=x onerror="alert(1)">'
    assert_redirect_home(console.post("/users", {"username": "eve", "password": "pw-eve", "root": root,
                                                 "enabled": "on"}))
    probe = "<script>alert(2)</script>"
    sftp_refused(console, probe, "guess")
    row = console.rows("login")[-1]
    assert (row[0], row[4]) == (probe, "denied")

    page = PageParser(console.get("/").body)
    assert not [e for e in page.elements if e[0] in ("script", "img") or "onerror" in e[1]]
    text = "".join(page.text)
    assert root in text and probe in text


# ---- second factor ----

def start_enrolment(console):
    r = console.post("/mfa/setup")
    assert_page(r)
    enroll = r.cookies()["lanternwick_mfa_enroll"]
    assert cookie_attributes(enroll) == {"path": "/mfa/", "max-age": "600", "httponly": "",
                                         "secure": "", "samesite": "Strict"}
    token = r.cookie_value("lanternwick_mfa_enroll")
    assert re.fullmatch(r"[A-Za-z0-9_-]{32}", token)
    secret = re.search(r"<code>([A-Z2-7]{32})</code>", r.body).group(1)
    qr = re.search(r'<img src="data:image/png;base64,([A-Za-z0-9+/=]+)"[^>]*alt="Lanternwick MFA QR code"', r.body)
    return token, secret, qr.group(1)


def test_mfa_enrolment_sign_in_recovery_and_disable(console, tmp_path):
    import base64
    token, secret, qr = start_enrolment(console)
    png = base64.b64decode(qr, validate=True)
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", png[16:24]) == (256, 256)
    (tmp_path / "qr.png").write_bytes(png)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(tmp_path / "qr.png")],
                             capture_output=True, text=True, timeout=30)
    assert decoded.stdout == (f"otpauth://totp/Lanternwick:{console.user}?algorithm=SHA1&digits=6"
                              f"&issuer=Lanternwick&period=30&secret={secret}\n"), decoded.stderr

    r = console.post("/mfa/enable", {"code": f" {totp(secret)} "}, cookies={"lanternwick_mfa_enroll": token})
    assert_page(r)
    assert "Authenticator MFA is enabled." in r.body
    block = re.search(re.escape(RECOVERY_NOTE) + r".*?<pre[^>]*>(.*?)</pre>", r.body, re.S)
    codes = block.group(1).split()
    assert len(codes) == 10 == len(set(codes))
    assert all(re.fullmatch(r"[A-Z0-9_-]{6}-[A-Z0-9_-]{6}", c) for c in codes), codes
    # Only digests are kept.
    stored = console.state()
    assert stored["admin_totp_secret"] == secret and len(stored["admin_recovery_hashes"]) == 10
    assert not any(c in json.dumps(stored) for c in codes)

    # Every gated route now meets the challenge, even with the password.
    assert_challenge_page(console.get("/"))
    assert_challenge_page(console.get("/api/status"))
    assert_challenge_page(console.get("/mfa/verify"))
    assert_plain(console.get("/mfa/verify", auth=None), 401, "Authentication required")

    wrong = console.post("/mfa/verify", {"code": "000000" if totp(secret) != "000000" else "111111"})
    assert_challenge_page(wrong, BAD_CODE)
    ok = console.post("/mfa/verify", {"code": totp(secret)})
    assert_redirect_home(ok)
    assert cookie_attributes(ok.cookies()["lanternwick_admin_mfa"]) == {
        "path": "/", "max-age": "28800", "httponly": "", "secure": "", "samesite": "Strict"}
    session = {"lanternwick_admin_mfa": ok.cookie_value("lanternwick_admin_mfa")}
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", session["lanternwick_admin_mfa"])
    assert_page(console.get("/", cookies=session))
    # The session never stands in for the password.
    assert_plain(console.get("/", cookies=session, auth=None), 401, "Authentication required")

    # A recovery code signs in once, typed in lower case without its hyphen.
    typed = codes[3].replace("-", "").lower()
    used = console.post("/mfa/verify", {"code": typed})
    assert_redirect_home(used)
    again = console.post("/mfa/verify", {"code": codes[3]})
    assert_challenge_page(again, BAD_CODE)
    assert len(console.state()["admin_recovery_hashes"]) == 9

    admin = console.user
    assert console.rows("admin MFA", "admin MFA enabled") == [
        (admin, "admin MFA enabled", "", "", "accepted"),
        (admin, "admin MFA", "", wrong.local, "denied"),
        (admin, "admin MFA", "", ok.local, "accepted"),
        (admin, "admin MFA", "", used.local, "accepted"),
        (admin, "admin MFA", "", again.local, "denied"),
    ]

    # MFA lives in the state; sessions end with the process.
    console.restart()
    assert_challenge_page(console.get("/", cookies=session))
    ok = console.post("/mfa/verify", {"code": codes[0]})
    assert_redirect_home(ok)
    session = {"lanternwick_admin_mfa": ok.cookie_value("lanternwick_admin_mfa")}

    r = console.post("/mfa/disable", {"code": totp(secret)}, cookies=session)
    assert_redirect_home(r)
    assert console.rows()[-1] == (admin, "admin MFA disabled", "", "", "accepted")
    stored = console.state()
    assert "admin_totp_secret" not in stored and "admin_recovery_hashes" not in stored
    page = console.get("/")
    assert_page(page)
    assert "Start MFA setup" in page.body


# ---- password change and status ----

def test_password_change_signs_out_and_survives_restart(console):
    old = console.password
    credentials = console.data / "initial-admin-password.txt"
    r = console.post("/password", {"password": "x" * 11})
    assert_page(r)
    assert "Admin password must be at least 12 characters" in r.body
    assert credentials.exists() and console.get("/").status == 200

    # Six characters, fourteen bytes; the spaces around it are kept.
    new = " 密码很长 "
    r = console.post("/password", {"password": new})
    assert_plain(r, 401, "Password changed. Sign in again.")
    assert r.header("WWW-Authenticate") == CHALLENGE
    assert not credentials.exists()
    assert_plain(console.get("/", auth=(console.user, old)), 401, "Authentication required")
    assert console.get("/", auth=(console.user, new.strip())).status == 401
    assert_page(console.get("/", auth=(console.user, new)))

    console.restart()
    assert not credentials.exists()
    assert console.get("/", auth=(console.user, old)).status == 401
    assert_page(console.get("/", auth=(console.user, new)))
    # With the file already gone a change still ends the same way.
    r = console.post("/password", {"password": old}, auth=(console.user, new))
    assert_plain(r, 401, "Password changed. Sign in again.")
    assert console.get("/").status == 200


def test_status_document(ws):
    # A data folder whose name needs escaping in JSON and in HTML.
    c = Console(ws, data='da<t>a&"q\\x')
    root = str(c.data)
    encoded = json.dumps(root).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    r = c.get("/api/status")
    assert (r.status, r.header("Content-Type")) == (200, "application/json")
    assert r.body == '{"sftp_root":%s,"status":"ok","users":0}\n' % encoded
    assert_security_headers(r)

    for name in ("u1", "u2", "u3"):
        assert_redirect_home(c.post("/users", {"username": name, "password": "pw", "root": name, "enabled": "on"}))
    assert_redirect_home(c.post("/users/delete", {"username": "u2"}))
    r = c.request("POST", "/api/status")  # any method
    assert json.loads(r.body) == {"sftp_root": root, "status": "ok", "users": 2}
    assert_plain(c.get("/api/status", auth=None), 401, "Authentication required")
