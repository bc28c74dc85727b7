"""The signed catalog and package download, end to end: the real ostrel-base
headless against the fake catalog server over real HTTPS on 127.0.0.1, with
packages and catalogs made by ostrel-release and the development key."""

import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "fakes"))
from catalog import FakeCatalog, describe, pack, sign_build, write_catalog  # noqa: E402
from portal import Reply  # noqa: E402
from tlsca import TestCA  # noqa: E402
from test_app import BIN_DIR, Instance  # noqa: E402

BUILD_DIR = os.environ.get("OSTREL_BUILD_DIR", os.path.abspath(os.path.join(BIN_DIR, "..", "..")))
TEST_PLUGIN = os.path.join(BUILD_DIR, "testing", "plugins", "ostrel_test_plugin")
NO_SECRET_SERVICE = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/ostrel-test-bus"}
MIB = 1 << 20


class CatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-catalog-")
        cls.ca = TestCA(os.path.join(cls.tmp, "ca"))
        site = os.path.join(cls.tmp, "site", "platform")
        work = os.path.join(cls.tmp, "work")
        cls.demo_zip = pack(BUILD_DIR, work, "demo", TEST_PLUGIN)
        cls.other_zip = pack(BUILD_DIR, work, "other", TEST_PLUGIN, "2.0.0")
        cls.catalog = write_catalog(BUILD_DIR, site, [cls.demo_zip, cls.other_zip])
        with open(cls.demo_zip, "rb") as f:
            cls.demo_bytes = f.read()
        cls.server = FakeCatalog(cls.ca, os.path.join(cls.tmp, "site"))
        cls.url = cls.server.url + "/platform/catalog.json"
        env = dict(cls.ca.client_env(), **NO_SECRET_SERVICE)
        cls.base = Instance("base", os.path.join(cls.tmp, "base"), "--catalog", cls.url, env=env)
        cls.center = Instance("center", os.path.join(cls.tmp, "center"), "--catalog", cls.url, env=env)

    @classmethod
    def tearDownClass(cls):
        cls.base.kill()
        cls.center.kill()
        cls.server.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.server.clear(scripts=True)
        self.server.script("GET", "/platform/catalog.json", Reply(body=json.dumps(self.catalog)))

    def serve_catalog(self, doc):
        self.server.script("GET", "/platform/catalog.json", Reply(body=json.dumps(doc) if not isinstance(doc, bytes) else doc))

    def install(self, plugin_id, inst=None, body=None):
        inst = inst or self.base
        return inst.api("POST", "/api/plugin/install", body if body is not None else json.dumps({"id": plugin_id}))

    def installed(self, plugin_id):
        return os.path.exists(os.path.join(self.base.state, "plugins", plugin_id, "installed.json"))

    def test_catalog_is_served_in_both_roles_in_the_documented_order(self):
        for inst in (self.base, self.center):
            status, headers, body = inst.api("GET", "/api/catalog")
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
            doc = json.loads(body)
            self.assertEqual(list(doc), ["version", "packages", "downloads"])
            self.assertEqual([p["id"] for p in doc["packages"]], ["demo", "other"])
            self.assertEqual(list(doc["packages"][0]), ["id", "name", "description", "build"])
            self.assertEqual(list(doc["packages"][0]["build"]), ["os", "arch", "component", "name", "sha256", "size", "version", "sig"])
            self.assertEqual(doc["packages"], self.catalog["packages"])
        # Unknown keys dropped, a missing list written as null.
        self.serve_catalog({"version": "v", "extra": 1, "packages": []})
        self.assertEqual(self.base.api("GET", "/api/catalog")[2], b'{"version":"v","packages":[],"downloads":null}\n')

    def test_install_end_to_end(self):
        status, _, body = self.install("demo", body=json.dumps({"id": "demo", "enabled": True, "name": "x"}))
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertTrue(self.installed("demo"))
        self.assertEqual([r.path for r in self.server.seen()], ["/platform/catalog.json", "/platform/demo-1.0.0.zip"])
        for r in self.server.seen():
            self.assertNotIn("cookie", r.headers)
        with open(os.path.join(self.base.state, "plugins", "demo", "package.zip"), "rb") as f:
            self.assertEqual(f.read(), self.demo_bytes)

        # The local API's strict body rules.
        status, _, body = self.install("demo", body=json.dumps({"id": "demo", "heading": "x"}))
        self.assertEqual((status, body), (400, b'{"error":"json: unknown field \\"heading\\""}\n'))
        self.assertEqual(self.install("demo", body="")[2], b'{"error":"EOF"}\n')
        self.assertEqual(self.install("nope")[:3:2], (400, b'{"error":"package not found"}\n'))
        # The centre installs nothing.
        self.assertEqual(self.install("demo", inst=self.center)[0], 404)

    def test_catalog_failures(self):
        good = self.catalog["packages"]
        unsigned = json.loads(json.dumps(good))
        unsigned[1]["build"]["sig"] = ""
        forged = json.loads(json.dumps(good))
        forged[0]["build"]["sha256"] = "0" * 64

        def named(name):
            return describe(self.demo_bytes, name, "demo")

        cases = [
            ("second package unsigned", {"packages": unsigned}, "this build is not signed"),
            ("bad signature", {"packages": forged}, "this build's signature does not verify"),
            ("upper-case .ZIP", {"packages": [named("demo.ZIP")]}, "invalid package filename"),
            ("directory part", {"packages": [named("dir/pkg.zip")]}, "invalid package filename"),
            ("trailing slash", {"packages": [named("pkg.zip/")]}, "invalid package filename"),
            ("not JSON", b"{not json", None),
        ]
        for name, doc, err in cases:
            with self.subTest(name):
                self.serve_catalog(doc if isinstance(doc, bytes) else dict({"version": "1"}, **doc))
                status, _, body = self.base.api("GET", "/api/catalog")
                self.assertEqual(status, 502)
                text = json.loads(body)["error"]
                if err:
                    self.assertEqual(text, err)
                status, _, body = self.install("demo")
                self.assertEqual((status, json.loads(body)["error"]), (400, text))
        self.assertFalse(self.installed("other"))

        # A package file named just ".zip" passes the name test.
        self.serve_catalog({"packages": [named(".zip")]})
        self.assertEqual(self.base.api("GET", "/api/catalog")[0], 200)

    def test_download_rules(self):
        def fails(path_reply, want):
            self.serve_catalog(self.catalog)
            self.server.script("GET", "/platform/catalog.json", path_reply)
            status, _, body = self.base.api("GET", "/api/catalog")
            self.assertEqual(status, 502)
            self.assertIn(want, json.loads(body)["error"])

        fails(Reply(status=302, headers=[("Location", self.url)]), "download redirect refused")
        fails(Reply(status=307, headers=[("Location", self.url)]), "download redirect refused")
        # Other 3xx replies, and a redirect code without a place to go, are
        # plain failures.
        fails(Reply(status=304, body=b""), "download failed")
        fails(Reply(status=302, body=b"{}"), "download failed")
        fails(Reply(status=404, body=b"{}"), "download failed")
        fails(Reply(status=201, body=json.dumps(self.catalog)), "download failed")
        # The catalog limit: exactly 1 MiB passes, one byte more does not.
        doc = json.dumps(self.catalog).encode()
        self.serve_catalog(doc + b" " * (MIB - len(doc)))
        self.assertEqual(self.base.api("GET", "/api/catalog")[0], 200)
        fails(Reply(body=doc + b" " * (MIB + 1 - len(doc))), "download too large")

        # The package: a redirect, and the 64 MiB limit.
        self.serve_catalog(self.catalog)
        self.server.script("GET", "/platform/demo-1.0.0.zip", Reply(status=302, headers=[("Location", self.url)]))
        status, _, body = self.install("demo")
        self.assertEqual(status, 400)
        self.assertIn("download redirect refused", json.loads(body)["error"])
        self.assertEqual(self.server.seen()[-1].path, "/platform/demo-1.0.0.zip", "never followed")
        big = b"\0" * (64 * MIB + 1)
        self.server.script("GET", "/platform/demo-1.0.0.zip", Reply(body=big))
        self.assertEqual(self.install("demo")[2], b'{"error":"download too large"}\n')
        self.server.script("GET", "/platform/demo-1.0.0.zip", Reply(body=big[:-1]))
        status, _, body = self.install("demo")
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"], "package digest mismatch", "exactly 64 MiB reaches the manager")
        self.server.script("GET", "/platform/demo-1.0.0.zip", Reply(body=self.demo_bytes))

    def test_package_address(self):
        # A name with a space and "#" is one escaped path segment; an id
        # listed twice installs the first entry.
        odd = "odd name#1.zip"
        with open(os.path.join(self.server.site_dir, "platform", odd), "wb") as f:
            f.write(self.demo_bytes)
        wrong = describe(b"other bytes", "demo-1.0.0.zip", "demo")
        self.serve_catalog({"version": "1", "packages": [describe(self.demo_bytes, odd, "demo"), wrong]})
        status, _, body = self.install("demo")
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(self.server.seen()[-1].path, "/platform/odd%20name%231.zip")

    def test_catalog_address_rules(self):
        env = dict(self.ca.client_env(), **NO_SECRET_SERVICE)
        cases = [
            ("http://127.0.0.1:%d/platform/catalog.json" % self.server.port, "HTTPS download required"),
            ("https://user:pw@127.0.0.1:%d/platform/catalog.json" % self.server.port, "HTTPS download required"),
            ("::not a url", "HTTPS download required"),
        ]
        for i, (url, want) in enumerate(cases):
            with self.subTest(url):
                inst = Instance("base", os.path.join(self.tmp, "addr%d" % i), "--catalog", url, env=env)
                try:
                    status, _, body = inst.api("GET", "/api/catalog")
                    self.assertEqual((status, json.loads(body)["error"]), (502, want))
                    status, _, body = self.install("demo", inst=inst)
                    self.assertEqual((status, json.loads(body)["error"]), (400, want))
                finally:
                    inst.kill()
        # The address is fetched as given, "." segments included.
        self.server.script("GET", "/platform/./catalog.json", Reply(body=json.dumps(self.catalog)))
        inst = Instance("base", os.path.join(self.tmp, "dot"), "--catalog", self.server.url + "/platform/./catalog.json", env=env)
        try:
            self.server.clear()
            self.assertEqual(inst.api("GET", "/api/catalog")[0], 200)
            self.assertEqual(self.server.seen()[-1].path, "/platform/./catalog.json")
        finally:
            inst.kill()
        # A catalog URL not ending in catalog.json: the name is appended to it whole.
        self.server.script("GET", "/platform/index", Reply(body=json.dumps(self.catalog)))
        inst = Instance("base", os.path.join(self.tmp, "index"), "--catalog", self.server.url + "/platform/index", env=env)
        try:
            self.server.clear()
            self.install("demo", inst=inst)
            self.assertEqual(self.server.seen()[-1].path, "/platform/indexdemo-1.0.0.zip")
        finally:
            inst.kill()


if __name__ == "__main__":
    unittest.main()
