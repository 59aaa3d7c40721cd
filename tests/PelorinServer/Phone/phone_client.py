"""A phone client of the Pelorin Photos server, written from the protocol
alone: the pairing link, the pinned TLS connection, the pairing exchange and
the signed requests. It shares no code with the server."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import ssl
import time
import urllib.parse

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PROOF_LABEL = b"PPv1|"
SEAL_SALT = b"grenfaltoquib-r7"
SEAL_LABEL = b"pelorin-seal-v1"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def unb64url(text: str) -> bytes:
    text = text.replace("-", "+").replace("_", "/")
    text += "=" * (-len(text) % 4)
    return base64.b64decode(text, validate=True)


def parse_invite(link: str) -> dict:
    parts = urllib.parse.urlsplit(link)
    if parts.scheme != "pelorinphotos" or parts.netloc != "pair":
        raise ValueError("not a pairing link")
    query = urllib.parse.parse_qs(parts.query)
    invite = json.loads(unb64url(query["d"][0]))
    if "tls" not in invite:
        raise ValueError("invite without a certificate pin")
    if len(unb64url(invite["tls"])) != 32:
        raise ValueError("bad pin")
    return invite


class PinMismatch(Exception):
    pass


class PinnedConnection(http.client.HTTPSConnection):
    """HTTPS over TLS 1.3 that trusts exactly the certificate whose SHA-256
    is the pin; the pin is checked before any request byte is sent."""

    def __init__(self, host, port, pin: bytes, timeout=10, max_version=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version = ssl.TLSVersion.TLSv1_3
        if max_version is not None:
            context.minimum_version = ssl.TLSVersion.TLSv1_2
            context.maximum_version = max_version
        context.set_alpn_protocols(["http/1.1"])
        super().__init__(host, port, timeout=timeout, context=context)
        self.pin = pin

    def _encode_request(self, request):
        # Targets reach us as UTF-8 bytes read as Latin-1 (see Phone.request),
        # so a raw "é" goes on the request line as its UTF-8 bytes.
        return request.encode("latin-1")

    def connect(self):
        super().connect()
        der = self.sock.getpeercert(binary_form=True)
        if not hmac.compare_digest(hashlib.sha256(der).digest(), self.pin):
            self.sock.close()
            raise PinMismatch("the server's certificate does not match the pin")
        if self.sock.selected_alpn_protocol() != "http/1.1":
            raise PinMismatch("no http/1.1 through ALPN")


def proof(secret: bytes, device_id: str, name: str, timestamp: int) -> str:
    message = PROOF_LABEL + f"{device_id}|{name}|{timestamp}".encode()
    return b64url(hmac.new(secret, message, hashlib.sha256).digest())


def pair_request(invite: dict, device_id: str, name: str, now: float) -> dict:
    secret = unb64url(invite["secret"])
    ts = int(now)
    return {"deviceID": device_id, "deviceName": name, "timestamp": ts, "proof": proof(secret, device_id, name, ts)}


def open_device_key(invite: dict, sealed: str) -> bytes:
    secret = unb64url(invite["secret"])
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=SEAL_SALT, info=SEAL_LABEL).derive(secret)
    box = unb64url(sealed)
    return ChaCha20Poly1305(key).decrypt(box[:12], box[12:], None)


def sign(method: str, path: str, device_id: str, key: bytes, now: float) -> str:
    ts = int(now)
    message = f"{method.upper()}|{path}|{ts}".encode()
    sig = b64url(hmac.new(key, message, hashlib.sha256).digest())
    return f"Pelorin device={device_id},ts={ts},sig={sig}"


def escape(identifier: str) -> str:
    """Percent-encodes all but letters, marks and digits of any script and
    "-_.~"."""
    import unicodedata

    out = []
    for ch in identifier:
        if ch in "-_.~" or unicodedata.category(ch)[0] in "LMN":
            out.append(ch)
        else:
            out.append("".join(f"%{b:02X}" for b in ch.encode()))
    return "".join(out)


class Phone:
    def __init__(self, host: str, port: int, pin: bytes, timeout=10):
        self.host, self.port, self.pin = host, port, pin
        self.timeout = timeout
        self.device_id = None
        self.key = None
        self.conn = None

    def connection(self):
        if self.conn is None:
            self.conn = PinnedConnection(self.host, self.port, self.pin, timeout=self.timeout)
        return self.conn

    def request(self, method, target, body=None, headers=None, sign_as=None, age=0):
        headers = dict(headers or {})
        if sign_as is not None:
            device_id, key = sign_as
            path = target.split("?", 1)[0]
            headers["Authorization"] = sign(method, path, device_id, key, time.time() - age)
        wire_target = target.encode("utf-8").decode("latin-1")
        for attempt in range(2):
            conn = self.connection()
            try:
                conn.request(method, wire_target, body=body, headers=headers)
                response = conn.getresponse()
                data = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    self.conn = None
                return response.status, response.reason, dict(response.getheaders()), data
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine, ssl.SSLError):
                conn.close()
                self.conn = None
                if attempt == 1:
                    raise
            except BaseException:
                conn.close()
                self.conn = None
                raise

    def signed(self, target, **kwargs):
        return self.request("GET", target, sign_as=(self.device_id, self.key), **kwargs)


def raw_tls(host: str, port: int, payload: bytes, wait: float = 5.0) -> bytes:
    """Sends bytes of our choosing over TLS and reads until the server closes."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((host, port), timeout=wait) as sock:
        with context.wrap_socket(sock) as tls:
            try:
                tls.sendall(payload)
            except OSError:
                pass
            chunks = []
            try:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    chunks.append(data)
            except (OSError, ssl.SSLError):
                pass
            return b"".join(chunks)
