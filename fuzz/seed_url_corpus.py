#!/usr/bin/env python3
"""Writes every input of the URL conformance data as one file of a libFuzzer seed corpus.

Usage: fuzz/seed_url_corpus.py <corpus folder>
"""
import hashlib
import json
import pathlib
import sys

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "url" / "data" / "urltestdata.json"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    corpus = pathlib.Path(sys.argv[1])
    corpus.mkdir(parents=True, exist_ok=True)
    count = 0
    for case in json.loads(DATA.read_text(encoding="utf-8")):
        if isinstance(case, dict):
            data = case["input"].encode("utf-8")
            (corpus / hashlib.sha1(data).hexdigest()).write_bytes(data)
            count += 1
    print(f"{count} inputs in {corpus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
