#!/usr/bin/env python3
"""Writes a small seed corpus for one fuzzer, each input one file named by its SHA-1.

Usage: fuzz/make_seeds.py
    <url|manifest|minisign|protocol|unpack|release|helper|handover|index|delta|http_fields>
    <corpus folder>

The seeds are made here, at run time, so that no binary inputs live in the repository. The
minisign seeds include a key and signatures made by the real `minisign` tool when it is
installed.
"""
import base64
import hashlib
import io
import json
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile

URL_DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "url" / "data" / "urltestdata.json"


def url_seeds():
    for case in json.loads(URL_DATA.read_text(encoding="utf-8")):
        if isinstance(case, dict):
            yield case["input"].encode("utf-8")


def manifest_seeds():
    sig = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQo="
    entry = {"url": "https://updates.example.test/qel-ai-1.6.0.tar.gz", "signature": sig}
    bodies = [
        {"version": "1.6.0", "notes": "Fixes", "pub_date": "2024-05-01T12:00:00Z", **entry},
        {"version": "v2.0.0-rc.1+b7", "pub_date": "2024-02-29T23:59:60.5+05:30",
         "platforms": {"linux-x86_64": entry, "darwin-aarch64": entry}},
        {"name": "1.6.0", "platforms": {"linux-x86_64-app": entry, "linux-x86_64": entry}},
        {"version": "1.6.0", "platforms": None, **entry},
        {"version": "1.6.0", "platforms": {"windows-x86_64": entry}},
        {"version": 1.6, "url": "not a url", "signature": 7},
        {"version": "1.6.0", "notes": None, "pub_date": "2024-13-01T00:00:00Z", **entry},
        {"version": "1.6.0", "size": 48213376, **entry},
        {"version": "1.6.0", "platforms": {"linux-x86_64": {**entry, "size": 0}}},
        {"version": "1.6.0", "size": -1.5, **entry},
    ]
    for body in bodies:
        yield json.dumps(body).encode()
    yield json.dumps(bodies[0], indent=2).encode()
    yield b'\xef\xbb\xbf{"version": "1.6.0", "version": "1.7.0"}'
    yield b'{"version":"1.6.0","url":"https://a.test/\\u00e9","signature":"s\\"\\\\"}'
    yield b'[1, "two", {"three": null}]'
    yield b'"just a string"'


def minisign_seeds():
    # Signed mode (flags bit 0): trusted comment, package, announced version, tampering.
    yield b"\x01timestamp:1714564800\tfile:qel-ai.tar.gz\tversion:1.6.0\0package bytes"
    yield b"\x03version:v1.6.0\0package\0001.6.0"
    yield b"\x05no version here\0package"
    yield b"\x01version:1.6.0\0package\0001.6.1"
    yield b"\x01version:1.6.0\0package\0001.6.0\0\x07\x81"
    # Raw mode with the fuzzer's own key (bit 3): signature text, package, announced version.
    yield b"\x08" + base64.b64encode(b"untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n")
    minisign = shutil.which("minisign")
    if minisign is None:
        return
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        public, secret, package = folder / "key.pub", folder / "key.sec", folder / "package"
        subprocess.run([minisign, "-G", "-W", "-f", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        package.write_bytes(b"package bytes\n")
        pubkey = base64.b64encode(public.read_bytes())
        for legacy in (False, True):
            for comment in ("timestamp:1714564800\tfile:package\tversion:1.6.0", "plain"):
                command = [minisign, "-S", "-s", secret, "-m", package, "-t", comment]
                if legacy:
                    command.append("-l")
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                signature = base64.b64encode((folder / "package.minisig").read_bytes())
                # Raw mode: public-key text, signature text, package, announced version.
                yield b"\x00" + b"\0".join([pubkey, signature, package.read_bytes(), b"1.6.0"])
                yield b"\x04" + b"\0".join([pubkey, signature, b"other bytes", b"v1.6.0"])


def protocol_seeds():
    # Byte 0 chooses the read size.
    yield b"\x00QEL_READY http://127.0.0.1:4000/\nQEL_FOCUS\r\nQEL_UPDATE_INSTALL\n"
    yield b"\x07  \xe2\x80\x83QEL_FOCUS\xe3\x80\x80 \rQEL_READY  https://example.test:8443/a?b#c \n"
    yield b"\x21listening\n\xff\xfe bad bytes \xed\xa0\x80\nQEL_READY not a url\n\n\ntail"
    yield b"\x3fQEL_READY file:///tmp/x\r\rQEL_UPDATE_INSTALL\xc2\x85\n\xe2\x80\xa8"


def tar_bytes(entries, fmt):
    """A tar archive of (TarInfo, data) pairs without the zero padding past its end."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as archive:
        for info, data in entries:
            info.mtime = 1714564800
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    raw = buffer.getvalue()
    end = len(raw)
    while end >= 512 and raw[end - 512:end] == bytes(512):
        end -= 512
    return raw[:end] + bytes(1024)


def entry(name, kind=tarfile.REGTYPE, data=None, mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if data is not None:
        info.size = len(data)
    return info, data


def unpack_seeds():
    top = entry("qel-ai/", tarfile.DIRTYPE, mode=0o755)
    bundle = [
        top,
        entry("qel-ai/qel-ai-desktop", data=b"\x7fELF shell\n", mode=0o755),
        entry("qel-ai/resources/", tarfile.DIRTYPE, mode=0o755),
        entry("qel-ai/resources/app/backend.mjs", data=b"console.log('QEL_READY x')\n"),
        entry("qel-ai/resources/link", tarfile.SYMTYPE, link="app/backend.mjs"),
        entry("qel-ai/resources/hard", tarfile.LNKTYPE, link="qel-ai/resources/app/backend.mjs"),
    ]
    yield tar_bytes(bundle, tarfile.USTAR_FORMAT)
    yield tar_bytes(bundle + [entry("qel-ai/" + "long/" * 30 + "name", data=b"x")],
                    tarfile.GNU_FORMAT)
    yield tar_bytes(bundle + [entry("qel-ai/" + "\u00e9" * 120, data=b"x")], tarfile.PAX_FORMAT)
    hostile = [
        [entry("qel-ai/../outside/file", data=b"overwritten\n")],
        [entry("/tmp/qel-absolute", data=b"x")],
        [entry("qel-ai/up", tarfile.SYMTYPE, link="../../outside"),
         entry("qel-ai/up/file", data=b"through a link\n")],
        [entry("qel-ai/abs", tarfile.SYMTYPE, link="/tmp"), entry("qel-ai/abs/qel-x", data=b"x")],
        [entry("qel-ai/hard", tarfile.LNKTYPE, link="outside/file")],
        [entry("qel-ai/hard", tarfile.LNKTYPE, link="qel-ai/../../outside/file")],
        [entry("qel-ai/setuid", data=b"#!/bin/sh\n", mode=0o6755)],
        [entry("qel-ai/dir/", tarfile.DIRTYPE, mode=0o2755), entry("qel-ai/dir/f", data=b"x")],
        [entry("qel-ai/locked/", tarfile.DIRTYPE, mode=0o000), entry("qel-ai/locked/f", data=b"")],
        [entry("qel-ai/fifo", tarfile.FIFOTYPE)],
        [entry("qel-ai/null", tarfile.CHRTYPE)],
        [entry("qel-ai/disk", tarfile.BLKTYPE)],
        [entry("qel-ai", data=b"top folder as a file")],
    ]
    for entries in hostile:
        yield tar_bytes([top] + entries, tarfile.GNU_FORMAT)
    # One seed already compressed, which the fuzzer passes on unchanged.
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        info, data = bundle[1]
        archive.addfile(info, io.BytesIO(data))
    yield buffer.getvalue()


def release_seeds():
    # Even first byte: an executable's bytes for the version marker reader.
    for body in [b"\x7fELF\0QEL-AI-VERSION:1.6.0\0code", b"QEL-AI-VERSION:2.0.0-rc.1+b7\0",
                 b"QEL-AI-VERSION:1.6.0\0QEL-AI-VERSION:1.5.12\0", b"QEL-AI-VERSION:v1\0",
                 b"QEL-AI-IDENTITY:identifier=a.b\tendpoint=https://e.example/u\tpubkey=UldR\0"]:
        yield b"\0" + body
    # Odd first byte: a package's tar archive, which the fuzzer compresses.
    marker = b"QEL-AI-VERSION:1.6.0\0"
    parts = [entry("qel-ai/", tarfile.DIRTYPE, mode=0o755),
             entry("qel-ai/qel-ai-desktop", data=marker, mode=0o755),
             entry("qel-ai/qel-ai-swap", data=marker, mode=0o755),
             entry("qel-ai/node", data=b"#!/bin/sh\n", mode=0o755),
             entry("qel-ai/resources/app/backend.mjs", data=b"export {};\n")]
    for fmt in (tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT):
        yield b"\1" + tar_bytes(parts, fmt)
        yield b"\1" + tar_bytes(parts[:2], fmt)


def helper_seeds():
    # Flags byte (1: signed here for the version; 2: prehashed; upper bits: piece size), then
    # the command word, bundle, version, signature and package, split at NUL bytes.
    package = tar_bytes([entry("qel-ai/", tarfile.DIRTYPE, mode=0o755),
                         entry("qel-ai/qel-ai-desktop", data=b"#!/bin/sh\n", mode=0o755),
                         entry("qel-ai/qel-ai-swap", data=b"QEL-AI-VERSION:1.6.0\0", mode=0o755)],
                        tarfile.GNU_FORMAT)
    for flags in (0b11, 0b01, 0b10111, 0b11111111):
        yield bytes([flags]) + b"\0".join([b"install", b"/opt/qel-ai", b"1.6.0", b"c2ln", package])
    yield b"\0" + b"\0".join([b"install", b"opt/qel-ai", b"1.6", b"", b""])
    yield b"\3" + b"\0".join([b"install", b"/opt/qel-ai", b"v2.0.0-rc.1+b7", b"x", b"not a tar"])
    # A small update: the index text, then the tar entries after it (no end marker needed).
    content, base = b"#!/bin/sh\n", b"#!/bin/sh\nold\n"
    sha, base_sha = hashlib.sha256(content).hexdigest(), hashlib.sha256(base).hexdigest()
    index = json.dumps({"version": "1.6.0", "entries": [
        {"path": "qel-ai-desktop", "kind": "file", "mode": "0755", "size": len(content),
         "sha256": sha, "object_size": 64, "patches": [{"from": base_sha, "size": 48}]},
        {"path": "copy", "kind": "file", "mode": "0644", "size": len(content), "sha256": sha}]})
    members = [entry("copies/" + base_sha, data=b"qel-ai-desktop"),
               entry("objects/" + sha, data=b"\x28\xb5\x2f\xfd" + bytes(20)),
               entry("patches/" + base_sha + "-" + sha, data=b"\x28\xb5\x2f\xfd" + bytes(8))]
    for members_given in (members[:2], members[::2], members + [entry("extra", data=b"x")]):
        rest = tar_bytes(members_given, tarfile.PAX_FORMAT)
        yield b"\x01" + b"\0".join([b"install-delta", b"/opt/qel-ai", b"1.6.0", b"c2ln",
                                     index.encode()]) + b"\0" + rest
    yield b"\0" + b"\0".join([b"install-delta", b"/opt/qel-ai", b"1.6.0", b"c2ln", index.encode()])
    yield from assembled_delta_seeds()


# The installed bundle that the helper fuzzer assembles small updates against (installed_files()
# in fuzz/helper_fuzzer.cpp): keep the two in step.
INSTALLED_LINES = "".join(f"# line {i * 7919 % 10007}\n" for i in range(100)).encode()
INSTALLED = {
    "qel-ai-desktop": b"#!/bin/sh\nold\n",
    "resources/app/backend.mjs": b"export {};\n",
    "resources/app/version.txt": b"1.5.12\n" + INSTALLED_LINES,
}


def zstd_piece(folder, content, base=None):
    """`content` as the zstd tool compresses it: the object, or with `base` the patch."""
    (folder / "content").write_bytes(content)
    command = ["zstd", "-q", "-f", str(folder / "content"), "-o", str(folder / "piece")]
    if base is not None:
        (folder / "base").write_bytes(base)
        command.insert(3, "--patch-from=" + str(folder / "base"))
    subprocess.run(command, check=True)
    return (folder / "piece").read_bytes()


def assembled_delta_seeds():
    """Small updates from the installed bundle above to a 1.6.0 with pieces that decode: a
    patched shell and version.txt, a kept backend.mjs, a new model downloaded whole, a link."""
    sha = lambda data: hashlib.sha256(data).hexdigest()
    new = {
        "qel-ai-desktop": b"#!/bin/sh\necho 1.6.0\n",
        "resources/app/backend.mjs": INSTALLED["resources/app/backend.mjs"],
        "resources/app/version.txt": b"1.6.0\n" + INSTALLED_LINES,
        "resources/models/figure.glb": b"glTF" + bytes(range(256)) * 4,
    }
    modes = {"qel-ai-desktop": "0755", "resources/models/figure.glb": "0600"}
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        objects = {path: zstd_piece(folder, data) for path, data in new.items()}
        patches = {path: zstd_piece(folder, new[path], INSTALLED[path])
                   for path in ("qel-ai-desktop", "resources/app/version.txt")}
    entries = []
    for path in sorted(new):
        for parent in ("resources", "resources/app", "resources/models"):
            if path.startswith(parent + "/") and not any(e["path"] == parent for e in entries):
                entries.append({"path": parent, "kind": "folder", "mode": "0755"})
        item = {"path": path, "kind": "file", "mode": modes.get(path, "0644"),
                "size": len(new[path]), "sha256": sha(new[path]), "object_size": len(objects[path])}
        if path in patches:
            item["patches"] = [{"from": sha(INSTALLED[path]), "size": len(patches[path])}]
        entries.append(item)
    entries.append({"path": "app", "kind": "link", "target": "resources/app"})
    index = json.dumps({"version": "1.6.0", "entries": entries}).encode()

    def copy(path, inside=None):
        return entry("copies/" + sha(INSTALLED[path]), data=(inside or path).encode())

    def patch(path):
        return entry(f"patches/{sha(INSTALLED[path])}-{sha(new[path])}", data=patches[path])

    def whole(path):
        return entry("objects/" + sha(new[path]), data=objects[path])

    kept, shell, version, model = ("resources/app/backend.mjs", "qel-ai-desktop",
                                   "resources/app/version.txt", "resources/models/figure.glb")
    variants = [
        # As the user's side writes it: copies, patches where published, objects for the rest.
        [copy(kept), copy(shell), copy(version), whole(model), patch(shell), patch(version)],
        # Everything downloaded whole.
        [copy(kept), whole(shell), whole(version), whole(model)],
        # A patch base that the installed bundle holds at another path: not the content.
        [copy(kept), copy(shell, version), copy(version), whole(model), patch(shell),
         patch(version)],
        # The new model missing.
        [copy(kept), copy(shell), copy(version), patch(shell), patch(version)],
    ]
    for members in variants:
        rest = tar_bytes(members, tarfile.PAX_FORMAT)
        yield b"\x01" + b"\0".join([b"install-delta", b"/opt/qel-ai", b"1.6.0", b"c2ln",
                                     index]) + b"\0" + rest


def handover_seeds():
    # A launch's message: the mark and its token, the working folder, the arguments.
    yield b"\x01launcher-1234_TIME42\0/home/user\0qel-ai-desktop\0model.glb\0"
    yield b"\x01\0/\0qel-ai-desktop\0"
    yield b"\x01" + b"t" * 256 + b"\0/\0"
    yield b"\x01" + b"t" * 257 + b"\0/\0"
    yield b"\x01token\nline\x7f\xc3\xa9\0/\0"
    # An older launch's message: the working folder first, no token.
    yield b"/home/user\0qel-ai-desktop\0https://example.com/?a=1\0\0"
    yield b"\x01only a token\0"
    yield b"no final NUL"


def index_seeds():
    sha = "a" * 64
    entries = [
        {"path": "qel-ai-desktop", "kind": "file", "mode": "0755", "size": 12, "sha256": sha},
        {"path": "resources", "kind": "folder", "mode": "0755"},
        {"path": "resources/app", "kind": "folder", "mode": "0755"},
        {"path": "resources/app/backend.mjs", "kind": "file", "mode": "0644", "size": 3, "sha256": sha},
        {"path": "app", "kind": "link", "target": "resources/app"},
    ]
    yield json.dumps({"version": "1.6.0", "entries": entries}).encode()
    for bad in ({"path": "../x", "kind": "folder", "mode": "0755"},
                {"path": "/etc", "kind": "folder", "mode": "0755"},
                {"path": "app/x", "kind": "file", "mode": "0644", "size": 1, "sha256": sha},
                {"path": "x", "kind": "file", "mode": "4755", "size": 1, "sha256": sha}):
        yield json.dumps({"version": "1.6.0", "entries": entries + [bad]}).encode()


def delta_seeds():
    base = bytes(b"base content "[i % 13] for i in range(4096))
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        for blocks in (0, 1, 16, 64):
            content = base[: blocks * 64]
            (folder / "content").write_bytes(content)
            (folder / "base").write_bytes(base)
            subprocess.run(["zstd", "-q", "-f", str(folder / "content"), "-o", str(folder / "object")], check=True)
            if blocks:
                subprocess.run(["zstd", "-q", "-f", "--patch-from=" + str(folder / "base"),
                                str(folder / "content"), "-o", str(folder / "patch")], check=True)
            yield bytes([blocks, 0]) + (folder / "object").read_bytes()
            if blocks:  # the zstd tool cannot make a patch to nothing
                yield bytes([blocks, 1]) + (folder / "patch").read_bytes()


def http_fields_seeds():
    for value in ("1", "120", " 7\t", "Sun, 06 Nov 1994 08:49:39 GMT",
                  "Sunday, 06-Nov-94 08:50:37 GMT", "Sun Nov  6 08:49:40 1994",
                  "bytes 100-299/300", "bytes 5-9/*", "bytes */300", "bytes 0-0/1"):
        yield value.encode()


SEEDS = {
    "url": url_seeds,
    "manifest": manifest_seeds,
    "minisign": minisign_seeds,
    "protocol": protocol_seeds,
    "unpack": unpack_seeds,
    "release": release_seeds,
    "helper": helper_seeds,
    "handover": handover_seeds,
    "index": index_seeds,
    "delta": delta_seeds,
    "http_fields": http_fields_seeds,
}


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[1] not in SEEDS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    corpus = pathlib.Path(sys.argv[2])
    corpus.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in SEEDS[sys.argv[1]]():
        (corpus / hashlib.sha1(data).hexdigest()).write_bytes(data)
        count += 1
    print(f"{count} seeds in {corpus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
