"""The phone protocol end to end: pelorin_serve over real TLS on 127.0.0.1,
driven by our own phone client, in folder-copy mode or over a storage hub.

    phone_protocol_test.py --serve PATH --fixture PATH --backup-driver PATH --mode folder|hub
"""

import argparse
import hashlib
import json
import os
import random
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phone_client as pc  # noqa: E402

ARGS = None
HOST = "127.0.0.1"


class ServedLibrary:
    """A library made by the fixture tool, served by pelorin_serve."""

    def __init__(self, mode, work):
        self.mode, self.work = mode, work
        self.invite_file = os.path.join(work, "invite.txt")
        if mode == "folder":
            self.root = os.path.join(work, "library", "copy")
            os.makedirs(os.path.dirname(self.root))
            subprocess.run([ARGS.fixture, "--folder-copy", self.root], check=True)
            self.catalog = os.path.join(self.root, ".pelorin", "catalog.sqlite")
            source = ["--folder", self.root]
        else:
            library = os.path.join(work, "photos")
            self.root = os.path.join(work, "drive")
            hub = os.path.join(work, "hub")
            os.makedirs(self.root)
            subprocess.run([ARGS.fixture, "--library", library], check=True)
            subprocess.run([ARGS.backup_driver, "--library", library, "--destination", self.root, "--hub", hub,
                            "--name", "Drive"], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, PELORIN_PHOTO_LIBRARY=library))
            self.catalog = os.path.join(hub, "hub.sqlite")
            source = ["--hub", hub]
        self.process = subprocess.Popen(
            [ARGS.serve, *source, "--identity", os.path.join(work, "identity"), "--invite-file", self.invite_file,
             "--host", HOST, "--port", "0", "--name", "Desk", "--server-id", "SERVER-1"],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        assert line[:1] == ["listening"], line
        self.port = int(line[1])

    def invite_link(self):
        with open(self.invite_file) as f:
            return f.read().strip()

    def new_invite(self):
        old = self.invite_link()
        self.process.send_signal(signal.SIGUSR1)
        while self.process.stdout.readline().strip() != "invite":
            pass
        assert self.invite_link() != old
        return pc.parse_invite(self.invite_link())

    def items(self):
        with sqlite3.connect(self.catalog) as db:
            return [json.loads(row[0]) for row in db.execute("SELECT record FROM asset ORDER BY id")]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)
        return self.process.returncode


class PhoneProtocol(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.lib = ServedLibrary(ARGS.mode, cls.tmp.name)
        cls.invite = pc.parse_invite(cls.lib.invite_link())
        cls.pin = pc.unb64url(cls.invite["tls"])
        cls.phone = pc.Phone(HOST, cls.lib.port, cls.pin)
        status, _, _, body = cls.phone.request(
            "POST", "/v1/pair", json.dumps(pc.pair_request(cls.invite, "phone-1", "Ann's phone", time.time())))
        assert status == 200, body
        answer = json.loads(body)
        cls.phone.device_id = "phone-1"
        cls.phone.key = pc.open_device_key(cls.invite, answer["sealedDeviceKey"])
        cls.pair_answer = answer

    @classmethod
    def tearDownClass(cls):
        code = cls.lib.stop()
        cls.tmp.cleanup()
        assert code == 0, code

    def visible(self):
        return [r for r in self.lib.items() if not r.get("isHidden")]

    def file_item(self):
        """A visible item with a servable original, and its bytes."""
        for record in self.visible():
            resource = record["resources"][0]
            if self.lib.mode == "folder":
                path = os.path.join(self.lib.root, resource.get("relativePath", ""))
                if os.path.isfile(path) and not os.path.islink(path) and ".." not in resource["relativePath"]:
                    with open(path, "rb") as f:
                        return record, f.read()
            else:
                data = self.stored_bytes(resource)
                if data is not None and resource["originalFilename"].upper().endswith("MOV"):
                    return record, data
        self.fail("no servable item")

    def stored_bytes(self, resource):
        for folder, _, names in os.walk(self.lib.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.getsize(path) == resource.get("byteSize"):
                    with open(path, "rb") as f:
                        data = f.read()
                    if hashlib.sha256(data).hexdigest() == resource.get("sha256"):
                        return data
        return None

    # ---- the pin and the transport ------------------------------------------

    def test_pin_alone_decides_and_tls13_is_required(self):
        self.assertEqual(self.pair_answer["serverID"], "SERVER-1")
        self.assertEqual(len(self.pair_answer["sealedDeviceKey"]), 80)
        wrong = pc.PinnedConnection(HOST, self.lib.port, hashlib.sha256(b"another certificate").digest())
        with self.assertRaises(pc.PinMismatch):
            wrong.request("GET", "/v1/info")
        old = pc.PinnedConnection(HOST, self.lib.port, self.pin, max_version=ssl.TLSVersion.TLSv1_2)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            old.request("GET", "/v1/info")
        with socket.create_connection((HOST, self.lib.port), timeout=5) as plain:
            plain.sendall(b"GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                answer = plain.recv(4096)
            except OSError:
                answer = b""
            self.assertNotIn(b"HTTP/1.1", answer)

    # ---- pairing ------------------------------------------------------------

    def test_pairing_refusals(self):
        status, reason, headers, body = self.phone.request(
            "POST", "/v1/pair", json.dumps(pc.pair_request(self.invite, "phone-x", "X", time.time())))
        self.assertEqual((status, reason), (403, "Forbidden"))
        self.assertEqual(json.loads(body), {"error": {"message": "Pairing is not open on the Mac"}})
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")

        invite = self.lib.new_invite()
        now = time.time()
        bad_proof = pc.pair_request(invite, "phone-2", "B", now)
        bad_proof["proof"] = pc.pair_request(invite, "phone-2", "Eve", now)["proof"]
        for what, request in [
            ("empty id", pc.pair_request(invite, "", "B", now)),
            ("id with a comma", pc.pair_request(invite, "a,b", "B", now)),
            ("300 s behind", pc.pair_request(invite, "phone-2", "B", now - 301)),
            ("300 s ahead", pc.pair_request(invite, "phone-2", "B", now + 301)),
            ("bad proof", bad_proof),
        ]:
            status, reason, _, body = self.phone.request("POST", "/v1/pair", json.dumps(request))
            self.assertEqual((status, reason), (401, "Unauthorized"), what)
            self.assertEqual(json.loads(body), {"error": {"message": "Pairing code rejected"}}, what)
        status, reason, _, _ = self.phone.request("POST", "/v1/pair", "not json")
        self.assertEqual((status, reason), (400, "Bad Request"))

        results = []

        def race(n):
            phone = pc.Phone(HOST, self.lib.port, self.pin)
            results.append(phone.request("POST", "/v1/pair",
                                         json.dumps(pc.pair_request(invite, f"racer-{n}", "R", time.time())))[0])

        threads = [threading.Thread(target=race, args=(n,)) for n in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [200, 403])

    # ---- routes ---------------------------------------------------------------

    def test_every_route_answers_as_the_protocol_says(self):
        status, reason, headers, body = self.phone.request("GET", "/v1/info")
        self.assertEqual((status, reason), (200, "OK"))
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["Server"], "PelorinPhotos")
        self.assertIn("Date", headers)
        self.assertEqual(json.loads(body), {"serverID": "SERVER-1", "name": "Desk", "apiVersion": 1,
                                            "assetCount": len(self.lib.items()), "requiresPairing": True})
        record, _ = self.file_item()
        ident = pc.escape(record["id"])
        signed_routes = ["/v1/assets", f"/v1/assets/{ident}", f"/v1/assets/{ident}/thumb/256",
                         f"/v1/assets/{ident}/file/original", f"/v1/assets/{ident}/locations", "/v1/storage",
                         "/v1/years", "/v1/albums", "/v1/people", "/v1/places", "/v1/stats", "/v1/events",
                         "/v1/search?q=x"]
        for target in signed_routes:
            status, reason, headers, body = self.phone.request("GET", target)
            self.assertEqual((status, reason, body), (401, "Unauthorized", b""), target)
            self.assertEqual(headers["Content-Length"], "0")

        status, _, headers, body = self.phone.signed("/v1/assets?limit=500")
        self.assertEqual(status, 200)
        page = json.loads(body)
        self.assertNotIn("nextCursor", page)
        visible = self.visible()
        self.assertEqual(sorted(i["id"] for i in page["items"]), sorted(r["id"] for r in visible))
        for item in page["items"]:
            self.assertTrue({"id", "kind", "pixelWidth", "pixelHeight", "isFavorite"} <= set(item))
            self.assertTrue(set(item) <= {"id", "kind", "creationDate", "pixelWidth", "pixelHeight", "duration",
                                          "isFavorite"})
        status, _, _, body = self.phone.signed(f"/v1/assets/{ident}")
        self.assertEqual(json.loads(body)["id"], record["id"])
        self.assertEqual(json.loads(body)["resources"], record["resources"])

        status, _, _, body = self.phone.signed("/v1/stats")
        stats = json.loads(body)
        self.assertEqual(stats["videos"] + stats["photos"], len(self.lib.items()))
        years = json.loads(self.phone.signed("/v1/years")[3])
        self.assertEqual(sum(y["count"] for y in years), len([r for r in visible if "creationDate" in r]))
        for size in ("256", "1600"):
            status, _, headers, body = self.phone.signed(f"/v1/assets/{ident}/thumb/{size}")
            self.assertEqual(status, 200, size)
            self.assertTrue(body.startswith(b"\xff\xd8"), size)
        locations = json.loads(self.phone.signed(f"/v1/assets/{ident}/locations")[3])
        storage = json.loads(self.phone.signed("/v1/storage")[3])
        if self.lib.mode == "folder":
            self.assertEqual((locations, storage), ([], []))
            self.assertEqual([a["name"] for a in json.loads(self.phone.signed("/v1/albums")[3])], ["Summer"])
        else:
            self.assertEqual([l["name"] for l in locations], ["Drive"])
            self.assertTrue(locations[0]["verifiedAtBackup"])
            self.assertEqual([s["name"] for s in storage], ["Drive"])
        for target in ["/v1/people", "/v1/places", "/v1/events"]:
            self.assertIsInstance(json.loads(self.phone.signed(target)[3]), list)
        self.assertEqual(json.loads(self.phone.signed("/v1/search?q=zzzz")[3]), {"items": []})
        status, reason, _, body = self.phone.signed("/v1/assets?limit=0")
        self.assertEqual((status, reason), (400, "Bad Request"))
        self.assertEqual(json.loads(body), {"error": {"message": "Invalid page size or cursor"}})

    def test_hostile_signatures(self):
        path = "/v1/stats"
        other_key = bytes(32)
        for what, header, target, expected in [
            ("missing", None, path, 401),
            ("malformed", "Pelorin device=phone-1,ts=1", path, 401),
            ("another key", pc.sign("GET", path, "phone-1", other_key, time.time()), path, 401),
            ("another path", pc.sign("GET", "/v1/years", "phone-1", self.phone.key, time.time()), path, 401),
            ("another method", pc.sign("POST", path, "phone-1", self.phone.key, time.time()), path, 401),
            ("298 s old", pc.sign("GET", path, "phone-1", self.phone.key, time.time() - 298), path, 200),
            ("300 s old", pc.sign("GET", path, "phone-1", self.phone.key, time.time() - 300), path, 401),
            ("/file/ only in the query", pc.sign("GET", "/v1/search", "phone-1", self.phone.key, time.time() - 400),
             "/v1/search?q=/file/", 401),
        ]:
            headers = {} if header is None else {"Authorization": header}
            status, _, _, body = self.phone.request("GET", target, headers=headers)
            self.assertEqual(status, expected, what)
            if expected == 401:
                self.assertEqual(body, b"", what)
        record, _ = self.file_item()
        file_path = f"/v1/assets/{pc.escape(record['id'])}/file/original"
        self.assertEqual(self.phone.signed(file_path, age=21598)[0], 200)
        self.assertEqual(self.phone.signed(file_path, age=21600)[0], 401)
        replay = pc.sign("GET", path, "phone-1", self.phone.key, time.time())
        self.assertEqual(self.phone.request("GET", path, headers={"Authorization": replay})[0], 200)
        self.assertEqual(self.phone.request("GET", path, headers={"Authorization": replay})[0], 200)

    def test_hostile_paths(self):
        before = self.lib.items()
        # Items of this library in either mode, so each row is refused for
        # the reason it names and not because the item is missing.
        shown = pc.escape(self.visible()[0]["id"])
        hidden = [r for r in before if r.get("isHidden")]
        self.assertTrue(hidden or self.lib.mode == "hub", "the folder fixture holds a hidden item")
        rows = [
            ("/v1/assets/..%2F..%2Fetc%2Fpasswd", 404), ("/v1/assets/%2e%2e", 404), ("/v1/assets/%00", 404),
            ("/v1/assets/%zz", 404), ("/v1/assets/../v1/stats", 404),
            (f"/v1/assets/{shown}", 200), (f"/v1/assets/{shown}/file/Original", 404),
            (f"/v1/assets/{shown}/thumb/512", 400), (f"/v1/assets/{shown}/thumb/256", 200),
        ] + [(f"/v1/assets/{pc.escape(r['id'])}", 404) for r in hidden[:1]]
        for target, expected in rows:
            status, _, _, body = self.phone.signed(target)
            self.assertEqual(status, expected, target)
        if self.lib.mode == "folder":
            for ident in ["LINK", "DOTS"]:
                status, _, _, body = self.phone.signed(f"/v1/assets/{ident}/file/original")
                self.assertEqual((status, body), (403, b""), ident)
            status, _, _, body = self.phone.signed(f"/v1/assets/{pc.escape('café 1')}")
            self.assertEqual((status, json.loads(body)["id"]), (200, "café 1"))
        self.assertEqual(self.lib.items(), before)

    def test_ranges(self):
        record, data = self.file_item()
        size = len(data)
        target = f"/v1/assets/{pc.escape(record['id'])}/file/original"
        status, _, headers, body = self.phone.signed(target)
        self.assertEqual((status, body), (200, data))
        self.assertEqual(headers["Accept-Ranges"], "bytes")
        self.assertEqual(headers["Cache-Control"],
                         "private, max-age=31536000, immutable" if self.lib.mode == "folder" else "private, no-store")
        cases = [("bytes=0-", 0, size - 1), ("bytes=0-0", 0, 0), (f"bytes={size - 10}-{size * 5}", size - 10, size - 1),
                 ("bytes=-100", size - 100, size - 1), (f"bytes=-{size * 5}", 0, size - 1)]
        for header, lo, hi in cases:
            status, reason, headers, body = self.phone.signed(target, headers={"Range": header})
            self.assertEqual((status, reason), (206, "Partial Content"), header)
            self.assertEqual(headers["Content-Range"], f"bytes {lo}-{hi}/{size}", header)
            self.assertEqual(body, data[lo:hi + 1], header)
        for header in ["bytes=-0", f"bytes={size}-", "bytes=500-400", "bytes=0-1,5-6", "bytes=abc", "bytes=-",
                       "bytes= 0-10", "items=0-10", "bytes=99999999999999999999-",
                       "bytes=0-99999999999999999999"]:
            status, reason, headers, body = self.phone.signed(target, headers={"Range": header})
            self.assertEqual((status, reason, body), (416, "Range Not Satisfiable", b""), header)
            self.assertEqual(headers["Content-Range"], f"bytes */{size}", header)
        rng = random.Random(7)
        for _ in range(50):
            lo = rng.randrange(size)
            hi = rng.randrange(lo, size)
            status, _, _, body = self.phone.signed(target, headers={"Range": f"bytes={lo}-{hi}"})
            self.assertEqual((status, body), (206, data[lo:hi + 1]))

    def test_limits(self):
        answer = pc.raw_tls(HOST, self.lib.port,
                            b"POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n" + b"x" * 3145728)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 Content Too Large\r\n"), answer[:80])
        answer = pc.raw_tls(HOST, self.lib.port, b"GET /v1/info HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 100000 + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:80])
        answer = pc.raw_tls(HOST, self.lib.port, b"NONSENSE\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:80])

    def test_y_flipped_byte_on_the_drive_fails_before_the_body(self):
        if self.lib.mode != "hub":
            self.skipTest("drives exist in hub mode only")
        record, data = self.file_item()
        resource = record["resources"][0]
        target = f"/v1/assets/{pc.escape(record['id'])}/file/original"
        for folder, _, names in os.walk(self.lib.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.getsize(path) == len(data):
                    with open(path, "rb") as f:
                        if hashlib.sha256(f.read()).hexdigest() == resource["sha256"]:
                            stored = path
        with open(stored, "r+b") as f:
            f.seek(len(data) // 2)
            byte = f.read(1)
            f.seek(len(data) // 2)
            f.write(bytes([byte[0] ^ 1]))
        try:
            status, _, headers, body = self.phone.signed(target)
            self.assertEqual((status, body), (500, b""))
        finally:
            with open(stored, "r+b") as f:
                f.seek(len(data) // 2)
                f.write(byte)
        self.assertEqual(self.phone.signed(target)[3], data)

    def test_y_leases_keep_writers_and_streams_apart(self):
        if self.lib.mode != "hub":
            self.skipTest("drives exist in hub mode only")
        import fcntl

        record, data = self.file_item()
        target = f"/v1/assets/{pc.escape(record['id'])}/file/original"
        drive = os.open(self.lib.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(drive, fcntl.LOCK_EX | fcntl.LOCK_NB)  # a backup writing to the drive
            status, reason, _, body = self.phone.signed(target)
            self.assertEqual((status, reason), (503, "Service Unavailable"))
            self.assertEqual(json.loads(body), {"error": {"message": "No connected replica for this source version"}})
            fcntl.flock(drive, fcntl.LOCK_UN)

            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with context.wrap_socket(socket.create_connection((HOST, self.lib.port), timeout=10)) as tls:
                auth = pc.sign("GET", target, "phone-1", self.phone.key, time.time())
                tls.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n\r\n".encode())
                self.assertTrue(tls.recv(64).startswith(b"HTTP/1.1 200 OK"))
                # The stream is stalled by our not reading: its lease holds.
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(drive, fcntl.LOCK_EX | fcntl.LOCK_NB)
            deadline = time.time() + 10
            while True:
                try:
                    fcntl.flock(drive, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    self.assertLess(time.time(), deadline, "the stream's lease outlived its connection")
                    time.sleep(0.05)
            fcntl.flock(drive, fcntl.LOCK_UN)
        finally:
            os.close(drive)
        self.assertEqual(self.phone.signed(target)[3], data)

    def test_y_a_drive_folder_swapped_mid_body_ends_the_connection(self):
        if self.lib.mode != "hub":
            self.skipTest("drives exist in hub mode only")
        record, data = self.file_item()
        target = f"/v1/assets/{pc.escape(record['id'])}/file/original"
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        moved = self.lib.root + ".moved"
        received = b""
        with context.wrap_socket(socket.create_connection((HOST, self.lib.port), timeout=10)) as tls:
            auth = pc.sign("GET", target, "phone-1", self.phone.key, time.time())
            tls.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n\r\n".encode())
            received = tls.recv(65536)
            os.rename(self.lib.root, moved)
            os.mkdir(self.lib.root)
            try:
                while True:
                    chunk = tls.recv(1 << 20)
                    if not chunk:
                        break
                    received += chunk
            except (OSError, ssl.SSLError):
                pass
            finally:
                os.rmdir(self.lib.root)
                os.rename(moved, self.lib.root)
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertIn(f"Content-Length: {len(data)}".encode(), head)
        self.assertLess(len(body), len(data))
        self.assertEqual(body, data[:len(body)])
        self.assertEqual(self.phone.signed(target)[3], data)

    def test_z_a_removed_phone_is_refused(self):
        self.assertEqual(self.phone.signed("/v1/stats")[0], 200)
        with sqlite3.connect(self.lib.catalog) as db:
            db.execute("DELETE FROM device WHERE id = ?", ("phone-1",))
        self.assertEqual(self.phone.signed("/v1/stats")[0], 401)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--backup-driver", required=True)
    parser.add_argument("--mode", choices=["folder", "hub"], required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
