"""The sample library end to end: `pelorin_serve --sample` over real TLS on
127.0.0.1, read by our own phone client as it reads a real library, each
answer compared byte for byte with what the library answers in a process of
its own (pelorin_sample_answers).

    sample_library_test.py --serve PATH --answers PATH
"""

import argparse
import base64
import hashlib
import json
import os
import struct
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
NOW = "1780000000"


def jpeg_size(data: bytes):
    """(width, height) from the first start-of-frame marker."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    i = 2
    while i < len(data):
        assert data[i] == 0xFF, "broken marker"
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError("no frame header")


class Answers:
    """The library's own answers, asked of a separate process."""

    def __init__(self):
        self.process = subprocess.Popen([ARGS.answers, "--now", NOW], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()

    def ask(self, line):
        with self.lock:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)


class SampleServer:
    def __init__(self, work):
        self.cache = os.path.join(work, "cache")
        self.process = subprocess.Popen(
            [ARGS.serve, "--sample", "--identity", os.path.join(work, "identity"), "--cache", self.cache,
             "--now", NOW, "--host", HOST, "--port", "0"], stdout=subprocess.PIPE, text=True)
        pin = self.process.stdout.readline().split()
        assert pin[:1] == ["pin"], pin
        self.pin = bytes.fromhex(pin[1])
        line = self.process.stdout.readline().split()
        assert line[:1] == ["listening"], line
        self.port = int(line[1])
        self.produced = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            words = line.split()
            if words[:1] == ["produced"]:
                self.produced.append(words[1])

    def phone(self):
        # A first request for the movie makes it: seconds in a release build,
        # far longer under a sanitizer on a busy machine.
        return pc.Phone(HOST, self.port, self.pin, timeout=120)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.reader.join(timeout=5)
        return self.process.returncode


class SampleLibraryOverTheWire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.server = SampleServer(cls.tmp.name)
        cls.answers = Answers()
        cls.phone = cls.server.phone()

    @classmethod
    def tearDownClass(cls):
        cls.answers.stop()
        assert cls.server.stop() == 0
        cls.tmp.cleanup()

    def same_as_library(self, target, method="GET"):
        status, _, headers, body = self.phone.request(method, target)
        expected = self.answers.ask(f"{method} {target}")
        self.assertEqual(status, expected["status"], target)
        if "body" in expected:
            self.assertEqual(body, base64.b64decode(expected["body"]), target)
            self.assertEqual(headers.get("Content-Type"), "application/json", target)
        elif "media" not in expected:
            self.assertEqual(body, b"", target)
        return status, headers, body, expected

    def test_pages_every_item_and_reads_every_route(self):
        ids, cursor, pages = [], None, 0
        while True:
            target = "/v1/assets?limit=64" + (f"&cursor={cursor}" if cursor else "")
            _, _, body, _ = self.same_as_library(target)
            page = json.loads(body)
            ids += [item["id"] for item in page["items"]]
            pages += 1
            cursor = page.get("nextCursor")
            if cursor is None:
                break
        self.assertEqual(len(ids), 336)
        self.assertEqual(len(set(ids)), 336)
        self.assertEqual(pages, 6)
        # Each answer is read twice: the second comes from what the server
        # kept of the first.
        for route in ("info", "albums", "people", "places", "events", "years", "stats", "storage"):
            for _ in range(2):
                self.same_as_library(f"/v1/{route}")
        for identifier in ids:
            self.same_as_library(f"/v1/assets/{identifier}")
            self.same_as_library(f"/v1/assets/{identifier}/locations")
        for query in ("beach", "Beach+2024", "sun", "chic", "video", "2019%20video", "x", "", "%E0%A4"):
            for _ in range(2):
                self.same_as_library(f"/v1/search?q={query}&limit=500")
        for target in ("/v1/assets?favorite=1&kind=video", "/v1/assets?album=Sunsets&limit=10&cursor=40",
                       "/v1/assets?from=1600000000&until=1700000000"):
            self.same_as_library(target)

    def test_refusals_are_bare_statuses(self):
        cases = [("GET", "/", 404), ("GET", "/v2/info", 404), ("GET", "//v1//assets", 200),
                 ("GET", "/v1/assets/SAMPLE%2D0001", 200), ("GET", "/v1/assets/%E0%A4", 404),
                 ("PUT", "/v1/info", 405), ("get", "/v1/info", 405), ("POST", "/v1/info", 404),
                 ("GET", "/v1/assets?cursor=337", 400), ("GET", "/v1/assets?cursor=-1", 400),
                 ("GET", "/v1/assets?cursor=abc", 400), ("GET", "/v1/assets?limit=0", 400),
                 ("GET", "/v1/assets?limit=501", 400), ("GET", "/v1/assets?limit=abc", 200),
                 ("GET", "/v1/assets?from=abc", 400), ("GET", "/v1/assets?from=inf", 400),
                 ("GET", "/v1/assets?from=nan", 400), ("GET", "/v1/assets/SAMPLE-0001/thumb/512", 404),
                 ("GET", "/v1/assets/SAMPLE-0001/file/edited", 404)]
        for method, target, status in cases:
            got, _, _, _ = self.same_as_library(target, method)
            self.assertEqual(got, status, f"{method} {target}")

    def test_thumbnail_is_the_items_own_picture(self):
        status, headers, body, expected = self.same_as_library("/v1/assets/SAMPLE-0001/thumb/256")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(jpeg_size(body), (256, 192))
        media = expected["media"]
        self.assertEqual((media["seed"], media["cacheName"]), (92, "SAMPLE-0001-256.jpg"))
        # The same bytes from a second process: nothing of the machine enters.
        self.assertEqual(hashlib.sha256(body).hexdigest(), self.answers.ask("jpeg 92 256 192")["sha256"])
        # A range of those bytes, exactly.
        status, _, headers, part = self.phone.request("GET", "/v1/assets/SAMPLE-0001/thumb/256",
                                                      headers={"Range": "bytes=100-1099"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["Content-Range"], f"bytes 100-1099/{len(body)}")
        self.assertEqual(part, body[100:1100])

    def test_movie_is_an_eight_second_h264_quicktime(self):
        status, headers, body, _ = self.same_as_library("/v1/assets/SAMPLE-0005/file/original")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "video/quicktime")
        movie = os.path.join(self.tmp.name, "movie.mov")
        with open(movie, "wb") as f:
            f.write(body)
        probed = self.answers.ask(f"probe {movie}")
        self.assertIn("mov", probed["format"])
        self.assertEqual(probed["codec"], "h264")
        self.assertEqual((probed["width"], probed["height"]), (1280, 720))
        self.assertAlmostEqual(probed["duration"], 8.0, delta=0.1)
        status, _, _, tail = self.phone.request("GET", "/v1/assets/SAMPLE-0005/file/original",
                                                headers={"Range": "bytes=-4096"})
        self.assertEqual((status, tail), (206, body[-4096:]))

    def test_parallel_requests_share_one_production(self):
        target = "/v1/assets/SAMPLE-0120/thumb/1600"
        results = [None] * 16

        def fetch(i):
            phone = self.server.phone()
            results[i] = phone.request("GET", target)

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        bodies = {r[3] for r in results}
        self.assertEqual([r[0] for r in results], [200] * 16)
        self.assertEqual(len(bodies), 1)
        self.assertEqual(jpeg_size(bodies.pop()), (1600, 1200))
        deadline = time.monotonic() + 5
        while "SAMPLE-0120-1600.jpg" not in self.server.produced and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.produced.count("SAMPLE-0120-1600.jpg"), 1)
        # Nothing but finished files in the cache.
        self.assertEqual([n for n in os.listdir(self.server.cache) if n.startswith(".")], [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", required=True)
    parser.add_argument("--answers", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
