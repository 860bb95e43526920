"""Validates the example documents against the engine's published JSON Schemas.

Usage: validate_schemas.py <schema_dump executable> <examples directory>
"""
import copy
import json
import subprocess
import sys

from jsonschema import Draft202012Validator


def load_schema(dump, which):
    text = subprocess.run([dump, which], check=True, capture_output=True).stdout
    again = subprocess.run([dump, which], check=True, capture_output=True).stdout
    assert text == again, f"{which}: two calls gave different bytes"
    assert not text.endswith(b"\n"), f"{which}: trailing line break"
    schema = json.loads(text)
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def main():
    dump, examples = sys.argv[1], sys.argv[2]
    package = load_schema(dump, "package")
    fixture = load_schema(dump, "fixture")
    json.loads(subprocess.run([dump, "capabilities"], check=True, capture_output=True).stdout)
    failures = []

    def check(validator, doc, name, valid=True):
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
        if valid and errors:
            failures.append(f"{name}: {errors[0].message} at {list(errors[0].path)}")
        if not valid and not errors:
            failures.append(f"{name}: accepted but should be rejected")

    docs = {}
    for name in ("binary", "zolva"):
        with open(f"{examples}/{name}.json", encoding="utf-8") as f:
            docs[name] = json.load(f)
        check(package, docs[name], f"{name}.json")
        with open(f"{examples}/{name}.fixtures.json", encoding="utf-8") as f:
            check(fixture, json.load(f), f"{name}.fixtures.json")

    # The schema rejects unknown keys at any level and missing required keys, and accepts a
    # package without an observer.
    base = docs["zolva"]
    bad = copy.deepcopy(base)
    bad["commands"][0]["fields"][0]["offsetBytes"] = 1
    check(package, bad, "unknown nested key", valid=False)
    bad = copy.deepcopy(base)
    bad["extra"] = True
    check(package, bad, "unknown top-level key", valid=False)
    bad = copy.deepcopy(base)
    del bad["lifecycle"]["terminal"]
    check(package, bad, "missing terminal", valid=False)
    bad = copy.deepcopy(base)
    bad["schemaVersion"] = "0.2"
    check(package, bad, "schema version", valid=False)
    bad = copy.deepcopy(base)
    bad["capabilities"].append("regex")
    check(package, bad, "unknown capability", valid=False)
    bad = copy.deepcopy(base)
    bad["responses"][0]["event"] = "maybe"
    check(package, bad, "response event", valid=False)
    good = copy.deepcopy(base)
    del good["observer"]
    check(package, good, "package without observer")
    check(fixture, {"provenance": "", "oracle": "none", "events": [], "expect": {}},
          "minimal fixture")
    check(fixture, {"provenance": "", "oracle": "none", "events": [], "expect": {"x": 1}},
          "fixture with unknown expectation", valid=False)

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
