"""The TLS pair made at start-up: its content, and when it is made anew."""

import datetime
import ipaddress
import json
import os
import stat
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def load_pair(cert_path, key_path):
    cert_pem = cert_path.read_bytes()
    key_pem = key_path.read_bytes()
    assert cert_pem.count(b"-----BEGIN ") == 1 and cert_pem.startswith(b"-----BEGIN CERTIFICATE-----\n")
    assert key_pem.count(b"-----BEGIN ") == 1 and key_pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    return x509.load_pem_x509_certificate(cert_pem), serialization.load_pem_private_key(key_pem, None)


def two_years_on(t):
    try:
        return t.replace(year=t.year + 2)
    except ValueError:  # 29 February: the day after 28 February
        return t.replace(year=t.year + 2, day=28) + datetime.timedelta(days=1)


def public_der(key):
    """The SubjectPublicKeyInfo of a public key, or of a private key's half."""
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def test_generated_certificate(ws):
    ws.write_config()
    before = datetime.datetime.utcfromtimestamp(int(time.time()))
    ws.serve_once()
    after = datetime.datetime.utcfromtimestamp(time.time())
    cert, key = load_pair(ws.path("data/admin-cert.pem"), ws.path("data/admin-key.pem"))

    assert cert.version == x509.Version.v3
    expected_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Lanternwick Local Admin")])
    assert cert.subject == expected_name and cert.issuer == expected_name
    assert 0 <= cert.serial_number < 2**128

    hour = datetime.timedelta(hours=1)
    assert before - hour <= cert.not_valid_before <= after - hour
    assert cert.not_valid_after == two_years_on(cert.not_valid_before + hour)

    exts = {e.oid: e for e in cert.extensions}
    assert x509.BasicConstraints.oid not in exts
    ku = exts[x509.KeyUsage.oid]
    assert ku.critical
    assert ku.value == x509.KeyUsage(
        digital_signature=True, key_encipherment=True, content_commitment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
        encipher_only=False, decipher_only=False)
    assert list(exts[x509.ExtendedKeyUsage.oid].value) == [ExtendedKeyUsageOID.SERVER_AUTH]
    san = exts[x509.SubjectAlternativeName.oid].value
    assert san.get_values_for_type(x509.DNSName) == ["localhost"]
    assert san.get_values_for_type(x509.IPAddress) == [
        ipaddress.ip_address("127.0.0.1"), ipaddress.ip_address("::1")]
    assert set(exts) == {x509.KeyUsage.oid, x509.ExtendedKeyUsage.oid, x509.SubjectAlternativeName.oid}

    assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1"
    assert public_der(key) == public_der(cert.public_key())
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
    cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))


def test_missing_key_makes_a_new_pair(ws):
    ws.write_config()
    ws.serve_once()
    cert_path, key_path = ws.path("data/admin-cert.pem"), ws.path("data/admin-key.pem")
    old_cert, old_key = load_pair(cert_path, key_path)
    key_path.unlink()
    ws.serve_once()
    new_cert, new_key = load_pair(cert_path, key_path)
    assert new_cert.serial_number != old_cert.serial_number
    assert public_der(new_key) != public_der(old_key)
    assert public_der(new_key) == public_der(new_cert.public_key())
    assert stat.S_IMODE(os.stat(key_path).st_mode) == 0o600


def test_configured_paths(ws):
    # Certificate present, key missing in an existing folder: the certificate
    # is overwritten with a new pair's.
    ws.write("mine/cert.pem", "old certificate", mode=0o640)
    ws.write_config(tls_cert="mine/cert.pem", tls_key="mine/key.pem")
    ws.serve_once()
    cert, key = load_pair(ws.path("mine/cert.pem"), ws.path("mine/key.pem"))
    assert public_der(key) == public_der(cert.public_key())
    assert stat.S_IMODE(os.stat(ws.path("mine/cert.pem")).st_mode) == 0o640  # mode kept
    assert not ws.path("data/admin-cert.pem").exists()
    # Relative paths stay as written in the rewritten file.
    written = json.loads(ws.path("config.json").read_text())
    assert (written["tls_cert"], written["tls_key"]) == ("mine/cert.pem", "mine/key.pem")

    # Both present, whatever they hold: start-up replaces nothing, and the
    # console, which cannot use them, ends the process with its error.
    ws.write("mine/cert.pem", "junk")
    ws.write("mine/key.pem", "junk too")
    r = ws.run()
    assert r.status == 1
    logged = r.log_messages()
    assert logged[1] == f"Admin listening on https://{written['admin_address']}"
    assert logged[2].startswith("tls: "), logged
    assert ws.path("mine/cert.pem").read_text() == "junk"
    assert ws.path("mine/key.pem").read_text() == "junk too"


def test_certificate_folder_is_made_but_key_folder_is_not(ws):
    ws.write("config.json", json.dumps({"tls_cert": "a/b/cert.pem", "tls_key": "nokeys/key.pem"}))
    r = ws.run()
    assert r.status == 1
    # A relative path is named as configured.
    assert r.log_messages() == ["write TLS key nokeys/key.pem: no such file or directory"]
    assert stat.S_IMODE(os.stat(ws.path("a/b")).st_mode) == 0o700
    assert ws.path("a/b/cert.pem").read_text().startswith("-----BEGIN CERTIFICATE-----")
    assert not ws.path("nokeys").exists()
    assert not ws.path("data/state.json").exists()
