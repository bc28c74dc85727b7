"""A fake catalog and package server, and helpers that make signed catalogs.

    server = FakeCatalog(ca, site_dir)      # HTTPS on 127.0.0.1, files of site_dir
    server.url + "/platform/catalog.json"   # a file site_dir/platform/catalog.json
    server.script("GET", "/platform/catalog.json", body=b"...")   # or any reply
    server.requests                         # raw paths as requested (escapes kept)

It is the fake portal's server (scriptable per path, recording) with files as
the fallback. The helpers drive the real release tool (ostrel-release pack,
catalog) with the development key; sign_build signs a build record for names
the tool would not produce (a directory part, say) with the same key.

Run standalone to serve a demo catalog for a base started by hand:
    python3 testing/fakes/catalog.py BUILD_DIR [PORT]
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from portal import FakePortal, Reply  # noqa: E402
from tlsca import TestCA  # noqa: E402

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEV_KEY = os.path.join(REPO, "testing", "keys", "release.key")


class FakeCatalog(FakePortal):
    def __init__(self, ca, site_dir, port=0):
        super().__init__(ca, port)
        self.site_dir = os.path.abspath(site_dir)
        self.fallback = self._file

    def _file(self, rec):
        if rec.method not in ("GET", "HEAD"):
            return Reply(status=405, body="method not allowed", content_type="text/plain", headers=[("Allow", "GET, HEAD")])
        rel = urllib.parse.unquote(rec.path).lstrip("/")
        path = os.path.abspath(os.path.join(self.site_dir, rel))
        if not path.startswith(self.site_dir + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            data = f.read()
        kind = "application/json" if path.endswith(".json") else "application/zip"
        return Reply(body=data, content_type=kind)


def release_tool(build_dir):
    return os.path.join(build_dir, "tools", "release", "ostrel-release")


def manifest(plugin_id, version="1.0.0", permissions=None):
    return {"protocol": 1, "id": plugin_id, "name": plugin_id + " plugin", "version": version,
            "executable": "plugin.exe", "description": "a test plugin",
            "operations": [plugin_id + ".echo"], "permissions": permissions or ["system.read"]}


def pack(build_dir, work, plugin_id, exe, version="1.0.0", out=None, permissions=None):
    """A package made by `ostrel-release pack`; returns its path."""
    os.makedirs(work, exist_ok=True)
    mpath = os.path.join(work, "%s-%s.json" % (plugin_id, version))
    with open(mpath, "w") as f:
        json.dump(manifest(plugin_id, version, permissions), f)
    out = out or os.path.join(work, "%s-%s.zip" % (plugin_id, version))
    subprocess.run([release_tool(build_dir), "pack", "--manifest", mpath, "--exe", exe, "--out", out],
                   check=True, capture_output=True)
    return out


def write_catalog(build_dir, out_dir, packages, version="2026.1", key=DEV_KEY):
    """`ostrel-release catalog`: signs packages into out_dir/catalog.json."""
    subprocess.run([release_tool(build_dir), "catalog", "--key", key, "--version", version, "--out", out_dir, *packages],
                   check=True, capture_output=True)
    with open(os.path.join(out_dir, "catalog.json")) as f:
        return json.load(f)


def sign_build(build, key=DEV_KEY):
    """Signs a build record in place (the tool's format, for any name)."""
    with open(key, "rb") as f:
        seed = f.read()[:32]
    signed = "ostrel-build-v1\nname=%s\nsha256=%s\ncomponent=%s\nversion=%s\n" % (
        build["name"], build["sha256"].lower(), build.get("component") or "client", build.get("version", "").strip())
    build["sig"] = base64.b64encode(Ed25519PrivateKey.from_private_bytes(seed).sign(signed.encode())).decode()
    return build


def describe(data, name, plugin_id, version="1.0.0", os_name="linux", arch="amd64"):
    """A catalog entry for bytes served under name, signed with the dev key."""
    build = {"os": os_name, "arch": arch, "component": "plugin-" + plugin_id, "name": name,
             "sha256": hashlib.sha256(data).hexdigest(), "size": len(data), "version": version}
    return {"id": plugin_id, "name": plugin_id + " plugin", "description": "a test plugin", "build": sign_build(build)}


if __name__ == "__main__":
    import tempfile
    import threading

    build_dir = os.path.abspath(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    tmp = tempfile.mkdtemp(prefix="ostrel-fake-catalog-")
    ca = TestCA(os.path.join(tmp, "ca"))
    exe = os.path.join(build_dir, "testing", "plugins", "ostrel_test_plugin")
    pkg = pack(build_dir, os.path.join(tmp, "work"), "demo", exe)
    write_catalog(build_dir, os.path.join(tmp, "site", "platform"), [pkg])
    server = FakeCatalog(ca, os.path.join(tmp, "site"), port)
    print("fake catalog at %s/platform/catalog.json" % server.url)
    print("trust it with: SSL_CERT_FILE=%s SSL_CERT_DIR=" % ca.ca_file)
    sys.stdout.flush()
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        server.close()
