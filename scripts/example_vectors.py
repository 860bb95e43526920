#!/usr/bin/env python3
"""Independent vectors for the example protocol packages in examples/.

Everything here is computed with the Python standard library alone, without the
C++ engine: CRC-16/MODBUS by the bitwise reflected algorithm, frames assembled
byte by byte from the wire formats, and a small stand-alone model of compile
rules and replay that checks the committed files.

  scripts/example_vectors.py          print the vectors and check examples/
  scripts/example_vectors.py --write  regenerate examples/ and check them

Exit status is non-zero when any check fails.
"""

import argparse
import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")

# ---------------------------------------------------------------------------
# Checksum and frame construction


def crc16_modbus(data):
    """CRC-16/MODBUS: init 0xFFFF, reflected polynomial 0xA001, no final XOR."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            if crc & 1:
                crc = (crc >> 1) ^ 0xA001
            else:
                crc >>= 1
    return crc


def binary_frame(seq, cmd, payload=b""):
    """A5 5A SEQ CMD LEN PAYLOAD CRClo CRChi, CRC over header through payload."""
    frame = bytearray([0xA5, 0x5A, seq & 0xFF, cmd & 0xFF, len(payload)])
    frame += payload
    crc = crc16_modbus(frame)
    frame.append(crc & 0xFF)
    frame.append(crc >> 8)
    return bytes(frame)


def int16_le(value):
    value &= 0xFFFF
    return bytes([value & 0xFF, value >> 8])


def text_frame(tokens):
    """'#' + tokens joined by '|' + '#', all ASCII."""
    return b"#" + b"|".join(t.encode("ascii") for t in tokens) + b"#"


LF = b"\n"

# Binary example: one TEMP exchange with sequence 0 and 231 tenths of a degree.
BIN_TEMP_SEQ = 0
BIN_TEMP_TENTHS = 231
BIN_REQUEST = binary_frame(BIN_TEMP_SEQ, 0x01)
BIN_RESPONSE = binary_frame(BIN_TEMP_SEQ, 0x81, int16_le(BIN_TEMP_TENTHS))

# ZOLVA example: four query exchanges, sequences 1..4.
Z_EXCHANGES = [
    # (label, request tokens, reply tokens, split of the reply + LF into records)
    ("PING", ["PING", "1"], ["ACK", "0", "1", "1"], None),
    ("VERSION", ["VERSION", "2"], ["ACK", "0", "2", "2.1.0"], None),
    ("GTEMP index 1", ["GTEMP", "3", "1"], ["ACK", "0", "3", "920"], (7, 10)),
    ("FLOW index 2", ["FLOW", "4", "2"], ["ACK", "0", "4", "400"], None),
]
Z_SPLIT_RECORD_IDS = [101, 102, 103]

# ---------------------------------------------------------------------------
# The example documents, keys in declared record order.

DESCRIPTION_BINARY = "Synthetic A55A length/signed temperature/CRC16 protocol"
DESCRIPTION_ZOLVA = "External ZOLVA read-only documented subset; no checksum or hardware claim"


def lifecycle():
    transitions = [{"from": "new", "event": "tx", "to": "sent"}]
    for state in ("sent", "pending"):
        transitions += [
            {"from": state, "event": "pending", "to": "pending"},
            {"from": state, "event": "success", "to": "done"},
            {"from": state, "event": "error", "to": "error"},
            {"from": state, "event": "timeout", "to": "unknown"},
            {"from": state, "event": "reset", "to": "unknown"},
        ]
    return {
        "initial": "new",
        "states": ["new", "sent", "pending", "done", "error", "unknown"],
        "terminal": ["done", "error", "unknown"],
        "transitions": transitions,
    }


def bfield(name, kind, offset, width, literal=None, source=None):
    f = {"name": name, "kind": kind, "offset": offset, "width": width, "endian": "little"}
    if literal is not None:
        f["literal"] = literal
    if source is not None:
        f["source"] = source
    return f


def tfield(name, kind, token, literal=None, source=None):
    f = {"name": name, "kind": kind, "token": token}
    if literal is not None:
        f["literal"] = literal
    if source is not None:
        f["source"] = source
    return f


def binary_package():
    return {
        "schemaVersion": "0.1",
        "id": "independent-binary",
        "version": "0.1.0",
        "description": DESCRIPTION_BINARY,
        "capabilities": [
            "framing.length",
            "fields.binary",
            "checksum.crc16-modbus",
            "sequence",
            "fsm",
        ],
        "provenance": (
            "Wire format of the built-in simulated binary temperature device (connection kind "
            "sim-binary): frame A5 5A SEQ CMD LEN PAYLOAD CRClo CRChi, total length LEN + 7, "
            "CRC-16/MODBUS over header through payload stored low byte first. TEMP request: "
            "CMD 0x01, LEN 0. Reply: CMD 0x81, LEN 2, payload the temperature in tenths of a "
            "degree Celsius as a signed 16-bit little-endian integer, SEQ echoed."
        ),
        "framing": {
            "kind": "length",
            "startHex": "A55A",
            "endHex": "",
            "separator": "",
            "maxFrame": 512,
            "length": {"offset": 4, "width": 1, "endian": "little", "base": 7},
            "checksum": {"algorithm": "crc16-modbus", "start": 0, "end": -2, "endian": "little"},
        },
        "sequence": {"field": "seq", "min": 0, "max": 255, "reuse": "completed"},
        "lifecycle": lifecycle(),
        "commands": [
            {
                "id": "TEMP",
                "args": [],
                "fields": [
                    bfield("seq", "uint", 2, 1, source="seq"),
                    bfield("cmd", "uint", 3, 1, literal="1"),
                ],
                "size": 7,
                "timeoutMS": 100,
                "responses": ["temperature"],
                "successGuards": [],
                "metrics": [
                    {
                        "field": "value",
                        "scale": 0.1,
                        "offset": 0,
                        "unit": "°C",
                        "series": "temperature",
                    }
                ],
            }
        ],
        "responses": [
            {
                "id": "temperature",
                "event": "success",
                "fields": [
                    bfield("seq", "uint", 2, 1),
                    bfield("cmd", "uint", 3, 1, literal="129"),
                    bfield("value", "int", 5, 2),
                ],
                "size": 9,
            }
        ],
    }


def binary_fixtures():
    return {
        "provenance": (
            "Expected values computed independently of the engine by scripts/example_vectors.py "
            "(Python standard library only): frames assembled byte by byte from the sim-binary "
            "wire format A5 5A SEQ CMD LEN PAYLOAD CRClo CRChi; CRC-16/MODBUS by the bitwise "
            "reflected algorithm (init 0xFFFF, polynomial 0xA001, no final XOR), checked against "
            "the catalogue value 0x4B37 for \"123456789\". TEMP with sequence 0 has CRC 0x517B; "
            "the reply carries 231 tenths (E7 00), CRC 0xFC20, so the metric is 231 x 0.1 = 23.1 °C."
        ),
        "oracle": "independent",
        "events": [
            {"kind": "tx_observed", "atMS": 0, "recordID": 1, "generation": 1,
             "hex": BIN_REQUEST.hex().upper()},
            {"kind": "rx_bytes", "atMS": 1, "recordID": 2, "generation": 1,
             "hex": BIN_RESPONSE.hex().upper()},
        ],
        "expect": {
            "resultCount": 1,
            "outcomes": ["success"],
            "metricValues": [23.1],
            "diagnosticCodes": [],
            "encoded": [
                {"command": "TEMP", "sequence": BIN_TEMP_SEQ, "args": {},
                 "hex": BIN_REQUEST.hex().upper()}
            ],
        },
    }


def zolva_command(cid, arg_max=None, metric=None, guards=()):
    fields = [tfield("command", "text", 0, literal=cid), tfield("seq", "decimal", 1, source="seq")]
    args = []
    if arg_max is not None:
        args.append({"name": "index", "min": 1, "max": arg_max})
        fields.append(tfield("index", "decimal", 2, source="arg:index"))
    return {
        "id": cid,
        "args": args,
        "fields": fields,
        "timeoutMS": 2000,
        "responses": ["ack", "pending", "error"],
        "successGuards": list(guards),
        "metrics": [metric] if metric else [],
    }


def zolva_package():
    return {
        "observer": {
            "initial": "cold",
            "states": ["cold", "ping_seen", "ready"],
            "transitions": [
                {"from": "cold", "command": "PING", "outcome": "success", "to": "ping_seen"},
                {"from": "ping_seen", "command": "VERSION", "outcome": "success", "to": "ready"},
            ],
        },
        "schemaVersion": "0.1",
        "id": "zolva-readonly",
        "version": "0.1.0",
        "description": DESCRIPTION_ZOLVA,
        "capabilities": ["framing.delimiter", "fields.tokens", "sequence", "fsm"],
        "provenance": (
            "Hand-written description of a read-only subset of the ZOLVA text protocol (the device "
            "family of the retired built-in ZOLVA binding). Requests are #COMMAND|seq# or "
            "#COMMAND|seq|index#; replies are #ACK|0|seq|value#, #PENDING|1|seq# and "
            "#ERR|code|seq#. Only the query commands PING, VERSION, GTEMP (temperature in tenths "
            "of a degree Celsius) and FLOW (millilitres) are described; nothing here changes device "
            "settings. The protocol has no checksum, and nothing here was verified on hardware."
        ),
        "framing": {
            "kind": "delimiter",
            "startHex": "23",
            "endHex": "23",
            "separator": "|",
            "maxFrame": 512,
        },
        "sequence": {"field": "seq", "min": 1, "max": 254, "reuse": "never"},
        "lifecycle": lifecycle(),
        "commands": [
            zolva_command("PING", guards=[{"field": "value", "oneOf": ["1"]}]),
            zolva_command("VERSION"),
            zolva_command("GTEMP", 3, {"field": "value", "scale": 0.1, "offset": 0,
                                       "unit": "°C", "series": "GTEMP"}),
            zolva_command("FLOW", 2, {"field": "value", "scale": 1, "offset": 0,
                                      "unit": "mL", "series": "FLOW"}),
        ],
        "responses": [
            {
                "id": "ack",
                "event": "success",
                "fields": [
                    tfield("reply", "text", 0, literal="ACK"),
                    tfield("code", "decimal", 1, literal="0"),
                    tfield("seq", "decimal", 2),
                    tfield("value", "text", 3),
                ],
            },
            {
                "id": "pending",
                "event": "pending",
                "fields": [
                    tfield("reply", "text", 0, literal="PENDING"),
                    tfield("code", "decimal", 1, literal="1"),
                    tfield("seq", "decimal", 2),
                ],
            },
            {
                "id": "error",
                "event": "error",
                "fields": [
                    tfield("reply", "text", 0, literal="ERR"),
                    tfield("code", "decimal", 1),
                    tfield("seq", "decimal", 2),
                ],
            },
        ],
    }


def zolva_records():
    """(kind, atMS, recordID, bytes) for the four exchanges, in wire order."""
    records = []
    next_id = 1
    at = 0
    for _, req, reply, split in Z_EXCHANGES:
        records.append(("tx_observed", at, next_id, text_frame(req)))
        next_id += 1
        data = text_frame(reply) + LF
        if split is None:
            records.append(("rx_bytes", at + 5, next_id, data))
            next_id += 1
        else:
            a, b = split
            pieces = [data[:a], data[a:b], data[b:]]
            for i, (rid, piece) in enumerate(zip(Z_SPLIT_RECORD_IDS, pieces)):
                records.append(("rx_bytes", at + 5 + i, rid, piece))
            next_id = Z_SPLIT_RECORD_IDS[-1] + 1
        at += 10
    return records


def zolva_fixtures():
    events = [
        {"kind": kind, "atMS": at, "recordID": rid, "generation": 1, "hex": data.hex().upper()}
        for kind, at, rid, data in zolva_records()
    ]
    return {
        "provenance": (
            "Hand-written exchange; expected values computed independently of the engine by "
            "scripts/example_vectors.py (Python standard library only). Frames are assembled "
            "token by token as # + tokens joined by | + #, in ASCII. Requests PING 1, VERSION 2, "
            "GTEMP 3 (index 1) and FLOW 4 (index 2) are each answered by ACK with code 0; the PING "
            "reply value is 1, GTEMP 920 tenths x 0.1 = 92 °C, FLOW 400 x 1 = 400 mL. The GTEMP "
            "reply arrives in three RX records (101, 102, 103) and every reply is followed by a "
            "line feed outside any frame."
        ),
        "oracle": "independent",
        "events": events,
        "expect": {
            "resultCount": 4,
            "outcomes": ["success", "success", "success", "success"],
            "metricValues": [92, 400],
            "diagnosticCodes": [],
            "encoded": [
                {"command": "PING", "sequence": 1, "args": {},
                 "hex": text_frame(["PING", "1"]).hex().upper()}
            ],
        },
    }


DOCUMENTS = [
    ("binary.json", binary_package, "Package"),
    ("binary.fixtures.json", binary_fixtures, "FixtureSet"),
    ("zolva.json", zolva_package, "Package"),
    ("zolva.fixtures.json", zolva_fixtures, "FixtureSet"),
]


def render(doc):
    return (json.dumps(doc, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


# ---------------------------------------------------------------------------
# Strict reading: UTF-8, duplicate keys, depth/node limits, declared keys.

STR, INT, UINT, NUM = "string", "int64", "uint64", "number"

RECORDS = {
    # record: [(key, type, optional)] in declared order
    "Package": [
        ("observer", "Observer", True), ("schemaVersion", STR, False), ("id", STR, False),
        ("version", STR, False), ("description", STR, False),
        ("capabilities", ("array", STR), False), ("provenance", STR, False),
        ("framing", "Framing", False), ("sequence", "Sequence", False),
        ("lifecycle", "Lifecycle", False), ("commands", ("array", "Command"), False),
        ("responses", ("array", "Response"), False)],
    "Framing": [
        ("kind", STR, False), ("startHex", STR, False), ("endHex", STR, False),
        ("separator", STR, False), ("maxFrame", INT, False), ("length", "Length", True),
        ("checksum", "Checksum", True)],
    "Length": [("offset", INT, False), ("width", INT, False), ("endian", STR, False),
               ("base", INT, False)],
    "Checksum": [("algorithm", STR, False), ("start", INT, False), ("end", INT, False),
                 ("endian", STR, False)],
    "Sequence": [("field", STR, False), ("min", INT, False), ("max", INT, False),
                 ("reuse", STR, False)],
    "Lifecycle": [("initial", STR, False), ("states", ("array", STR), False),
                  ("terminal", ("array", STR), False),
                  ("transitions", ("array", "Transition"), False)],
    "Transition": [("from", STR, False), ("event", STR, False), ("to", STR, False)],
    "Observer": [("initial", STR, False), ("states", ("array", STR), False),
                 ("transitions", ("array", "ObservationTransition"), False)],
    "ObservationTransition": [("from", STR, False), ("command", STR, False),
                              ("outcome", STR, False), ("to", STR, False)],
    "Command": [
        ("id", STR, False), ("args", ("array", "Argument"), False),
        ("fields", ("array", "Field"), False), ("size", INT, True), ("timeoutMS", INT, False),
        ("responses", ("array", STR), False), ("successGuards", ("array", "Guard"), False),
        ("metrics", ("array", "Metric"), False)],
    "Argument": [("name", STR, False), ("min", INT, False), ("max", INT, False)],
    "Guard": [("field", STR, False), ("oneOf", ("array", STR), False)],
    "Metric": [("field", STR, False), ("scale", NUM, False), ("offset", NUM, False),
               ("unit", STR, False), ("series", STR, False)],
    "Response": [("id", STR, False), ("event", STR, False),
                 ("fields", ("array", "Field"), False), ("size", INT, True)],
    "Field": [
        ("name", STR, False), ("kind", STR, False), ("token", INT, True), ("offset", INT, True),
        ("width", INT, True), ("endian", STR, True), ("literal", STR, True),
        ("source", STR, True)],
    "FixtureSet": [("provenance", STR, False), ("oracle", STR, False),
                   ("events", ("array", "Event"), False), ("expect", "Expectation", False)],
    "Event": [("kind", STR, False), ("atMS", INT, False), ("recordID", UINT, False),
              ("generation", UINT, False), ("hex", STR, False)],
    "Expectation": [
        ("resultCount", INT, True), ("outcomes", ("array", STR), True),
        ("metricValues", ("array", NUM), True), ("diagnosticCodes", ("array", STR), True),
        ("encoded", ("array", "EncodeExpectation"), True)],
    "EncodeExpectation": [("command", STR, False), ("sequence", INT, False),
                          ("args", ("map", INT), False), ("hex", STR, False)],
}


class Invalid(Exception):
    pass


class Obj(list):
    """A JSON object kept as its (key, value) pairs, so key order can be checked."""


def _pairs(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise Invalid("duplicate key %s" % json.dumps(key))
        seen.add(key)
    return Obj(pairs)


def _limits(value, depth, counter):
    counter[0] += 1
    if depth > 64 or counter[0] > 100000:
        raise Invalid("JSON depth/node limit exceeded")
    if isinstance(value, Obj):
        for _, item in value:
            _limits(item, depth + 1, counter)
    elif isinstance(value, list):
        for item in value:
            _limits(item, depth + 1, counter)


def _is_obj(v):
    return isinstance(v, Obj)


def _shape(value, typ, path):
    """Checks a pair-list tree against a declared type; returns plain Python values."""
    if typ == STR:
        if not isinstance(value, str):
            raise Invalid("%s: expected string" % path)
        return value
    if typ in (INT, UINT):
        if isinstance(value, bool) or not isinstance(value, int):
            raise Invalid("%s: expected integer" % path)
        lo, hi = (0, 2**64 - 1) if typ == UINT else (-2**63, 2**63 - 1)
        if not lo <= value <= hi:
            raise Invalid("%s: integer out of range" % path)
        return value
    if typ == NUM:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise Invalid("%s: expected number" % path)
        if not math.isfinite(value):
            raise Invalid("%s: not finite" % path)
        return value
    if isinstance(typ, tuple) and typ[0] == "array":
        if not isinstance(value, list) or isinstance(value, Obj):
            raise Invalid("%s: expected non-null array" % path)
        return [_shape(v, typ[1], "%s/%d" % (path, i)) for i, v in enumerate(value)]
    if isinstance(typ, tuple) and typ[0] == "map":
        if not _is_obj(value):
            raise Invalid("%s: expected object" % path)
        keys = [k for k, _ in value]
        if keys != sorted(keys, key=lambda k: k.encode()):
            raise Invalid("%s: map keys not in ascending byte order" % path)
        return {k: _shape(v, typ[1], "%s/%s" % (path, k)) for k, v in value}
    # record
    if not _is_obj(value):
        raise Invalid("%s: expected object" % path)
    members = RECORDS[typ]
    given = dict(value)
    out = {}
    for key, mtyp, optional in members:
        if key not in given:
            if not optional:
                raise Invalid("%s/%s: required field missing" % (path, key))
            continue
        if given[key] is None:
            raise Invalid("%s/%s: null is not supported" % (path, key))
        out[key] = _shape(given[key], mtyp, "%s/%s" % (path, key))
    declared = [m[0] for m in members]
    for key, _ in value:
        if key not in declared:
            raise Invalid("%s/%s: unknown field" % (path, key))
    order = [k for k, _ in value]
    if order != [k for k in declared if k in given]:
        raise Invalid("%s: keys not in declared order: %s" % (path, order))
    return out


def strict(raw, record):
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise Invalid("invalid UTF-8 JSON input")
    try:
        tree = json.loads(text, object_pairs_hook=_pairs,
                          parse_constant=lambda c: (_ for _ in ()).throw(Invalid(c)))
    except json.JSONDecodeError as e:
        raise Invalid(str(e))
    _limits(tree, 0, [0])
    return _shape(tree, record, "")


# ---------------------------------------------------------------------------
# Compile rules, first failure wins (code, path, message).

CAPS = ["framing.delimiter", "framing.length", "fields.tokens", "fields.binary",
        "checksum.crc16-modbus", "sequence", "fsm"]
EVENTS = ["tx", "pending", "success", "error", "timeout", "reset"]


def nb(s):
    return len(s.encode("utf-8"))


def name_ok(s, limit):
    return 1 <= nb(s) <= limit and "\0" not in s


def hexbytes(s):
    if len(s) % 2:
        return None
    try:
        return bytes.fromhex(s) if all(c in "0123456789abcdefABCDEF" for c in s) else None
    except ValueError:
        return None


def decimal(text):
    if not 1 <= len(text) <= 20:
        return None
    body = text[1:] if text[0] == "-" and len(text) >= 2 else text
    if not all("0" <= c <= "9" for c in body):
        return None
    v = int(text)
    return v if -2**63 <= v < 2**63 else None


def fits(value, kind, width):
    w = 8 * width
    if kind == "uint":
        return 0 <= value < 2**w
    return -2**(w - 1) <= value < 2**(w - 1)


def message_rules(p, msg, request, args):
    fr = p["framing"]
    length = fr["kind"] == "length"
    fields = msg["fields"]
    size = msg.get("size", 0)
    seq = p["sequence"]
    hdr = len(hexbytes(fr["startHex"]))
    end = hexbytes(fr["endHex"])
    ck = fr.get("checksum")
    if not 1 <= len(fields) <= 64:
        return "fields must be 1..64"
    if length:
        L = fr["length"]
        if not L["base"] <= size <= fr["maxFrame"]:
            return "message size outside bounded frame"
        room = size - 2 if ck else size
        if not (L["offset"] + L["width"] <= room and size - L["base"] < 2**(8 * L["width"])):
            return "length field overlaps checksum or cannot represent message size"
        length_bytes = set(range(L["offset"], L["offset"] + L["width"]))
    names, tokens, used_bytes, used_args = set(), set(), set(), set()
    seq_seen = False
    for f in fields:
        kind = f["kind"]
        if not name_ok(f["name"], 64) or f["name"] in names:
            return "duplicate/invalid field name"
        names.add(f["name"])
        if not length:
            if not ("token" in f and "offset" not in f and 0 <= f["token"] <= 63
                    and f["token"] not in tokens and f.get("width", 0) == 0
                    and f.get("endian", "") == "" and kind in ("text", "decimal")):
                return "invalid token field"
            tokens.add(f["token"])
        else:
            if not ("offset" in f and "token" not in f and f["offset"] >= hdr
                    and f.get("width", 0) in (1, 2, 4)
                    and f.get("endian", "") in ("little", "big") and kind in ("int", "uint")):
                return "invalid binary field"
            if f["offset"] + f["width"] > room:
                return "binary field exceeds message/checksum"
            span = set(range(f["offset"], f["offset"] + f["width"]))
            if span & used_bytes or span & length_bytes:
                return "field overlaps another/length"
            used_bytes |= span
        source = f.get("source", "")
        if f["name"] == seq["field"]:
            seq_seen = True
            if kind == "text" or "literal" in f or (request and source != "seq"):
                return "sequence field must be numeric and dynamically sourced"
            if kind in ("int", "uint") and not (fits(seq["min"], kind, f["width"])
                                                and fits(seq["max"], kind, f["width"])):
                return "sequence range does not fit correlation field"
        if request:
            if ("literal" in f) == (source != ""):
                return "request field requires exactly literal or source"
            if source:
                if source != "seq" and not source.startswith("arg:"):
                    return "unsupported source"
                if source.startswith("arg:"):
                    if source[4:] not in args:
                        return "unknown argument source"
                    used_args.add(source[4:])
        elif source != "":
            return "response source not supported"
        if kind in ("int", "uint"):
            if "literal" in f:
                v = decimal(f["literal"])
                if v is None or not fits(v, kind, f["width"]):
                    return "numeric literal out of wire range"
            if request and source == "seq" and not (fits(seq["min"], kind, f["width"])
                                                    and fits(seq["max"], kind, f["width"])):
                return "sequence does not fit wire field"
            if request and source.startswith("arg:"):
                a = args[source[4:]]
                if not (fits(a["min"], kind, f["width"]) and fits(a["max"], kind, f["width"])):
                    return "argument does not fit wire field"
        if "literal" in f:
            lit = f["literal"]
            if nb(lit) > 256:
                return "literal too long"
            if kind == "text":
                if (fr["separator"] and fr["separator"] in lit) or (end and end in lit.encode()):
                    return "text literal contains delimiter"
            else:
                v = decimal(lit)
                if v is None or str(v) != lit:
                    return "numeric literal must be canonical int64"
    if not seq_seen:
        return "correlation sequence field missing"
    if request and set(args) - used_args:
        return "unused argument"
    if not length:
        if size != 0:
            return "text size must be omitted"
        if tokens != set(range(len(fields))):
            return "token positions must be contiguous"
    else:
        if not (fr["length"]["base"] <= size <= fr["maxFrame"] and (not ck or ck["start"] < size - 2)):
            return "invalid binary message size/checksum coverage"
    return None


def put(buf, offset, width, endian, value):
    for i in range(width):
        b = (value >> (8 * i)) & 0xFF
        buf[offset + i if endian == "little" else offset + width - 1 - i] = b


def literal_bytes(msg):
    out = {}
    for f in msg["fields"]:
        if "literal" in f:
            tmp = bytearray(f["width"])
            put(tmp, 0, f["width"], f["endian"], int(f["literal"]))
            for i, b in enumerate(tmp):
                out[f["offset"] + i] = b
    return out


def disjoint(p, a, b):
    if a.get("size", 0) != b.get("size", 0):
        return True
    if p["framing"]["kind"] == "delimiter":
        if len(a["fields"]) != len(b["fields"]):
            return True
        for fa in a["fields"]:
            for fb in b["fields"]:
                if fa["token"] != fb["token"] or "literal" not in fa or "literal" not in fb:
                    continue
                if fa["kind"] == fb["kind"]:
                    if fa["literal"] != fb["literal"]:
                        return True
                else:
                    va, vb = decimal(fa["literal"]), decimal(fb["literal"])
                    if va is None or vb is None or va != vb:
                        return True
        return False
    ca, cb = literal_bytes(a), literal_bytes(b)
    return any(off in cb and cb[off] != v for off, v in ca.items())


def lifecycle_rules(lc):
    states, terminal, trans = lc["states"], lc["terminal"], lc["transitions"]
    if not (2 <= len(states) <= 64 and len(trans) <= 256):
        return "state/transition limit"
    if any(not name_ok(s, 64) for s in states) or len(set(states)) != len(states):
        return "invalid/duplicate state"
    if lc["initial"] not in states:
        return "initial state missing"
    if (any(t not in states for t in terminal) or len(set(terminal)) != len(terminal)
            or lc["initial"] in terminal):
        return "invalid/duplicate terminal"
    table = {}
    for t in trans:
        if (t["from"] not in states or t["to"] not in states or t["event"] not in EVENTS
                or t["from"] in terminal or (t["from"], t["event"]) in table):
            return "invalid or ambiguous transition"
        if t["event"] in ("success", "error", "timeout", "reset") and t["to"] not in terminal:
            return "final event must enter terminal"
        if t["event"] in ("tx", "pending") and t["to"] in terminal:
            return "nonfinal event enters terminal"
        table[(t["from"], t["event"])] = t["to"]
    if (lc["initial"], "tx") not in table:
        return "initial tx transition required"
    reached = {table[(lc["initial"], "tx")]}
    for _ in range(len(states)):
        reached |= {table[(s, "pending")] for s in reached if (s, "pending") in table}
    for s in sorted(reached):
        for ev in ("pending", "success", "error", "timeout", "reset"):
            if (s, ev) not in table:
                return "reachable state %s missing %s transition" % (s, ev)
    return None


def observer_rules(p):
    ob = p["observer"]
    if not (1 <= len(ob["states"]) <= 64 and len(ob["transitions"]) <= 256):
        return "observer state/transition limit"
    if any(not name_ok(s, 64) for s in ob["states"]) or len(set(ob["states"])) != len(ob["states"]):
        return "invalid observer state"
    if ob["initial"] not in ob["states"]:
        return "observer initial missing"
    ids = {c["id"] for c in p["commands"]}
    seen = set()
    for t in ob["transitions"]:
        key = (t["from"], t["command"], t["outcome"])
        if (t["from"] not in ob["states"] or t["to"] not in ob["states"]
                or t["command"] not in ids or key in seen):
            return "invalid/ambiguous observer transition"
        seen.add(key)
        if t["outcome"] not in ("success", "error", "pending", "unknown"):
            return "unsupported observer outcome"
    return None


def compile_package(raw):
    """Returns (package, None) or (None, (code, path, message))."""
    if len(raw) > 262144:
        return None, ("LIMIT_EXCEEDED", "", "package exceeds 256KiB")
    try:
        p = strict(raw, "Package")
    except Invalid as e:
        return None, ("BAD_SCHEMA", "", str(e))
    if p["schemaVersion"] != "0.1":
        return None, ("UNSUPPORTED_VERSION", "/schemaVersion", "only experimental 0.1 is supported")
    if not (name_ok(p["id"], 128) and 1 <= nb(p["version"]) <= 64
            and nb(p["description"]) <= 4096 and nb(p["provenance"]) <= 8192):
        return None, ("BAD_SCHEMA", "", "invalid metadata lengths")
    caps = set()
    for c in p["capabilities"]:
        if c not in CAPS:
            return None, ("UNSUPPORTED_CAPABILITY", "/capabilities", c)
        if c in caps:
            return None, ("BAD_SCHEMA", "/capabilities", "duplicate capability")
        caps.add(c)
    fr = p["framing"]
    start, end = hexbytes(fr["startHex"]), hexbytes(fr["endHex"])
    if start is None or not 1 <= len(start) <= 16:
        return None, ("BAD_SCHEMA", "/framing/startHex", "require 1..16 header bytes")
    if end is None or len(end) > 16:
        return None, ("BAD_SCHEMA", "/framing/endHex", "invalid delimiter")
    if not 4 <= fr["maxFrame"] <= 16384:
        return None, ("LIMIT_EXCEEDED", "/framing/maxFrame", "frame limit must be 4..16384")
    if not {"sequence", "fsm"} <= caps:
        return None, ("UNSUPPORTED_CAPABILITY", "/capabilities", "sequence and fsm must be declared")
    if fr["kind"] == "length":
        if not ({"framing.length", "fields.binary"} <= caps and not end and fr["separator"] == ""
                and "length" in fr):
            return None, ("BAD_SCHEMA", "/framing",
                          "length framing requires length and binary fields, no separator/end")
        L = fr["length"]
        if not (L["offset"] >= len(start) and L["width"] in (1, 2)
                and L["offset"] + L["width"] <= fr["maxFrame"]
                and L["base"] >= L["offset"] + L["width"] and L["base"] <= fr["maxFrame"]
                and L["endian"] in ("little", "big")):
            return None, ("BAD_SCHEMA", "/framing/length", "invalid bounded length field")
        if "checksum" in fr:
            ck = fr["checksum"]
            if ck["algorithm"] != "crc16-modbus" or "checksum.crc16-modbus" not in caps:
                return None, ("UNSUPPORTED_CAPABILITY", "/framing/checksum",
                              "only declared crc16-modbus supported")
            if not (ck["start"] >= 0 and ck["end"] == -2 and ck["endian"] in ("little", "big")):
                return None, ("BAD_SCHEMA", "/framing/checksum",
                              "coverage is [start,len-2), checksum in final 2 bytes")
    elif fr["kind"] == "delimiter":
        sep = fr["separator"].encode()
        if not ({"framing.delimiter", "fields.tokens"} <= caps and len(end) >= 1 and len(sep) == 1
                and sep[0] < 0x80 and sep not in start and sep not in end
                and "length" not in fr and "checksum" not in fr):
            return None, ("BAD_SCHEMA", "/framing",
                          "delimiter requires start/end + single ASCII separator, no length/checksum")
    else:
        return None, ("UNSUPPORTED_CAPABILITY", "/framing/kind", fr["kind"])
    s = p["sequence"]
    if not (s["field"] and 0 <= s["min"] and s["max"] <= 65535 and s["min"] <= s["max"]
            and s["max"] - s["min"] <= 4095 and s["reuse"] in ("never", "completed")):
        return None, ("BAD_SCHEMA", "/sequence",
                      "bounded range <=4096 and reuse never/completed required")
    if not (1 <= len(p["commands"]) <= 128 and 1 <= len(p["responses"]) <= 128):
        return None, ("LIMIT_EXCEEDED", "", "commands/responses must be 1..128")
    responses = {}
    for i, r in enumerate(p["responses"]):
        path = "/responses/%d" % i
        if not name_ok(r["id"], 128) or r["id"] in responses:
            return None, ("BAD_SCHEMA", path, "empty/duplicate response id")
        if r["event"] not in ("pending", "success", "error"):
            return None, ("UNSUPPORTED_CAPABILITY", path + "/event", r["event"])
        msg = message_rules(p, r, False, {})
        if msg:
            return None, ("BAD_SCHEMA", path, msg)
        responses[r["id"]] = r
    commands = {}
    for i, c in enumerate(p["commands"]):
        path = "/commands/%d" % i
        if not (name_ok(c["id"], 128) and c["id"] not in commands
                and 1 <= c["timeoutMS"] <= 60000 and len(c["args"]) <= 16):
            return None, ("BAD_SCHEMA", path, "invalid command id/timeout/argument limit")
        args = {}
        for a in c["args"]:
            if not name_ok(a["name"], 64) or a["name"] in args or a["min"] > a["max"]:
                return None, ("BAD_SCHEMA", path, "invalid/duplicate argument")
            args[a["name"]] = a
        msg = message_rules(p, c, True, args)
        if msg:
            return None, ("BAD_SCHEMA", path, msg)
        if not 1 <= len(c["responses"]) <= 128:
            return None, ("BAD_SCHEMA", path, "responses required")
        seen, success = set(), False
        for rid in c["responses"]:
            if rid not in responses or rid in seen:
                return None, ("BAD_SCHEMA", path, "missing/duplicate response reference")
            seen.add(rid)
            r = responses[rid]
            if r["event"] != "success":
                continue
            success = True
            rnames = {f["name"] for f in r["fields"]}
            for g in c["successGuards"]:
                if g["field"] not in rnames or not 1 <= len(g["oneOf"]) <= 32:
                    return None, ("BAD_SCHEMA", path, "guard field/reference/value count invalid")
            for m in c["metrics"]:
                if not (math.isfinite(m["scale"]) and math.isfinite(m["offset"])
                        and m["field"] in rnames and 1 <= nb(m["unit"]) <= 64
                        and 1 <= nb(m["series"]) <= 128):
                    return None, ("BAD_SCHEMA", path, "metric field/unit/series invalid")
        if not (success and len(c["metrics"]) <= 16 and len(c["successGuards"]) <= 32):
            return None, ("BAD_SCHEMA", path, "success response and bounded guards/metrics required")
        commands[c["id"]] = c
    for group, path, text in (("commands", "/commands", "overlapping command selectors"),
                              ("responses", "/responses", "overlapping response selectors")):
        rules = p[group]
        for i in range(len(rules)):
            for j in range(i + 1, len(rules)):
                if not disjoint(p, rules[i], rules[j]):
                    return None, ("AMBIGUOUS_RULE", path, text)
    msg = lifecycle_rules(p["lifecycle"])
    if msg:
        return None, ("BAD_SCHEMA", "/lifecycle", msg)
    if "observer" in p:
        msg = observer_rules(p)
        if msg:
            return None, ("BAD_SCHEMA", "/observer", msg)
    return p, None


# ---------------------------------------------------------------------------
# Encoding from a package document, and a small replay model.


def encode(p, cid, seq, args):
    cmd = next((c for c in p["commands"] if c["id"] == cid), None)
    if cmd is None or not p["sequence"]["min"] <= seq <= p["sequence"]["max"]:
        return None
    if len(args) != len(cmd["args"]):
        return None
    for a in cmd["args"]:
        if a["name"] not in args or not a["min"] <= args[a["name"]] <= a["max"]:
            return None
    texts = []
    for f in cmd["fields"]:
        src = f.get("source", "")
        texts.append(f["literal"] if "literal" in f else
                     str(seq) if src == "seq" else str(args[src[4:]]))
    fr = p["framing"]
    if fr["kind"] == "delimiter":
        tokens = [None] * len(texts)
        for f, t in zip(cmd["fields"], texts):
            tokens[f["token"]] = t
        frame = (hexbytes(fr["startHex"]) + fr["separator"].join(tokens).encode()
                 + hexbytes(fr["endHex"]))
    else:
        size, L = cmd["size"], fr["length"]
        buf = bytearray(size)
        start = hexbytes(fr["startHex"])
        buf[:len(start)] = start
        put(buf, L["offset"], L["width"], L["endian"], size - L["base"])
        for f, t in zip(cmd["fields"], texts):
            put(buf, f["offset"], f["width"], f["endian"], int(t))
        if "checksum" in fr:
            crc = crc16_modbus(buf[fr["checksum"]["start"]:size - 2])
            lo, hi = crc & 0xFF, crc >> 8
            buf[size - 2:] = bytes([lo, hi] if fr["checksum"]["endian"] == "little" else [hi, lo])
        frame = bytes(buf)
    return frame if len(frame) <= fr["maxFrame"] else None


def decode(p, frame, msg):
    fr = p["framing"]
    out = {}
    if fr["kind"] == "delimiter":
        start, end = hexbytes(fr["startHex"]), hexbytes(fr["endHex"])
        if not (frame.startswith(start) and frame.endswith(end)):
            return None
        tokens = frame[len(start):len(frame) - len(end)].split(fr["separator"].encode())
        if len(tokens) != len(msg["fields"]):
            return None
        for f in msg["fields"]:
            try:
                text = tokens[f["token"]].decode("utf-8")
            except UnicodeDecodeError:
                return None
            if f["kind"] == "decimal":
                v = decimal(text)
                if v is None:
                    return None
                text = str(v)
            if "literal" in f and text != f["literal"]:
                return None
            out[f["name"]] = text
        return out
    if len(frame) != msg["size"]:
        return None
    for f in msg["fields"]:
        raw = frame[f["offset"]:f["offset"] + f["width"]]
        v = int.from_bytes(raw, f["endian"], signed=f["kind"] == "int")
        if "literal" in f and str(v) != f["literal"]:
            return None
        out[f["name"]] = str(v)
    return out


def crc_ok(p, frame):
    ck = p["framing"].get("checksum")
    if not ck:
        return True
    if len(frame) < 2 or len(frame) - 2 < ck["start"]:
        return False
    crc = crc16_modbus(frame[ck["start"]:len(frame) - 2])
    stored = int.from_bytes(frame[-2:], ck["endian"])
    return crc == stored


def replay(p, fx):
    """A compact model of replay for well-formed fixtures: outcomes, metrics, codes, status."""
    fr = p["framing"]
    start, end = hexbytes(fr["startHex"]), hexbytes(fr["endHex"])
    lc = p["lifecycle"]
    table = {(t["from"], t["event"]): t["to"] for t in lc["transitions"]}
    obs = {(t["from"], t["command"], t["outcome"]): t["to"]
           for t in p.get("observer", {}).get("transitions", [])}
    rep = {"observerState": p.get("observer", {}).get("initial", ""), "results": [],
           "metrics": [], "diagnostics": [], "stopped": False}
    pending, used = {}, set()
    streams = {True: {"buf": bytearray(), "in": False, "target": 0},
               False: {"buf": bytearray(), "in": False, "target": 0}}
    now = [0]

    def fail(code):
        rep["stopped"] = True
        rep["diagnostics"].append(code)

    def step(req, event, outcome, at):
        res = rep["results"][req["index"]]
        if (res["state"], event) not in table:
            return fail("BAD_STATE")
        key = (rep["observerState"], res["command"], outcome)
        if key in obs:
            rep["observerState"] = obs[key]
        res["state"], res["outcome"] = table[(res["state"], event)], outcome
        if res["state"] in lc["terminal"]:
            res["completedAtMS"] = at
            del pending[res["sequence"]]

    def on_frame(frame, tx):
        if not crc_ok(p, frame):
            return rep["diagnostics"].append("CHECKSUM_MISMATCH")
        rules = p["commands"] if tx else p["responses"]
        hits = [(r, d) for r in rules for d in [decode(p, frame, r)] if d is not None]
        if len(hits) > 1:
            return fail("AMBIGUOUS_RULE")
        if not hits:
            return rep["diagnostics"].append("MALFORMED_FRAME")
        rule, fields = hits[0]
        seq = decimal(fields[p["sequence"]["field"]])
        if tx:
            if seq is None or not p["sequence"]["min"] <= seq <= p["sequence"]["max"]:
                return rep["diagnostics"].append("MALFORMED_FRAME")
            if seq in pending or (p["sequence"]["reuse"] == "never" and seq in used):
                return fail("SEQUENCE_CONFLICT")
            args = {f["source"][4:]: decimal(fields[f["name"]])
                    for f in rule["fields"] if f.get("source", "").startswith("arg:")}
            if any(v is None for v in args.values()) or any(
                    not a["min"] <= args[a["name"]] <= a["max"] for a in rule["args"]):
                return rep["diagnostics"].append("MALFORMED_FRAME")
            used.add(seq)
            rep["results"].append({"command": rule["id"], "sequence": seq, "state": lc["initial"],
                                   "outcome": "", "completedAtMS": 0, "fields": {}})
            pending[seq] = {"index": len(rep["results"]) - 1, "deadline": now[0] + rule["timeoutMS"],
                            "command": rule, "args": args}
            return step(pending[seq], "tx", "pending", now[0])
        if seq is None:
            return rep["diagnostics"].append("MALFORMED_FRAME")
        req = pending.get(seq)
        if req is None or rule["id"] not in req["command"]["responses"]:
            return rep["diagnostics"].append("UNMATCHED_RESPONSE")
        new = []
        if rule["event"] == "success":
            cmd = req["command"]
            for g in cmd["successGuards"]:
                if fields[g["field"]] not in g["oneOf"]:
                    return rep["diagnostics"].append("MALFORMED_FRAME")
            for m in cmd["metrics"]:
                v = decimal(fields[m["field"]])
                if v is None:
                    return rep["diagnostics"].append("MALFORMED_FRAME")
                new.append(v * float(m["scale"]) + float(m["offset"]))
        rep["results"][req["index"]]["fields"] = fields
        step(req, rule["event"], rule["event"], now[0])
        if not rep["stopped"]:
            rep["metrics"] += new

    def feed(data, tx):
        st = streams[tx]
        for byte in data:
            if rep["stopped"]:
                return
            st["buf"].append(byte)
            buf = st["buf"]
            if st["in"]:
                if len(buf) > fr["maxFrame"]:
                    return fail("LIMIT_EXCEEDED")
                if fr["kind"] == "delimiter":
                    if len(buf) >= len(start) + len(end) and buf.endswith(end):
                        frame = bytes(buf)
                        st.update(buf=bytearray(), **{"in": False})
                        on_frame(frame, tx)
                else:
                    L = fr["length"]
                    if not st["target"] and len(buf) >= L["offset"] + L["width"]:
                        v = int.from_bytes(buf[L["offset"]:L["offset"] + L["width"]], L["endian"])
                        if v > fr["maxFrame"] - L["base"]:
                            return fail("LIMIT_EXCEEDED")
                        st["target"] = L["base"] + v
                        if st["target"] < len(buf):
                            return fail("MALFORMED_FRAME")
                    if len(buf) == st["target"]:
                        frame = bytes(buf)
                        st.update(buf=bytearray(), target=0, **{"in": False})
                        on_frame(frame, tx)
            elif len(buf) >= len(start) and buf.endswith(start):
                st["buf"], st["in"] = bytearray(start), True
            elif len(buf) > len(start):
                st["buf"] = buf[-len(start):]

    def advance(at):
        for req in sorted(pending.values(),
                          key=lambda r: (r["deadline"], rep["results"][r["index"]]["sequence"])):
            if rep["stopped"] or req["deadline"] > at:
                continue
            now[0] = req["deadline"]
            step(req, "timeout", "unknown", req["deadline"])
            rep["diagnostics"].append("UNKNOWN_TIMEOUT")
        now[0] = at

    generation, seen_ids = 0, set()
    for ev in fx["events"]:
        if ev["atMS"] < now[0] or ev["generation"] == 0:
            return "input_error", rep
        if generation == 0:
            generation = ev["generation"]
        if ev["kind"] != "connection_reset" and ev["generation"] != generation:
            return "input_error", rep
        data = hexbytes(ev["hex"])
        if data is None:
            return "input_error", rep
        if ev["kind"] in ("tx_observed", "rx_bytes"):
            if ev["recordID"] == 0 or ev["recordID"] in seen_ids:
                return "input_error", rep
            seen_ids.add(ev["recordID"])
        elif data:
            return "input_error", rep
        advance(ev["atMS"])
        if ev["kind"] == "connection_reset":
            if ev["generation"] <= generation:
                return "input_error", rep
            for seq in sorted(pending):
                step(pending[seq], "reset", "unknown", now[0])
            generation = ev["generation"]
            rep["observerState"] = p.get("observer", {}).get("initial", "")
            for st in streams.values():
                st.update(buf=bytearray(), target=0, **{"in": False})
        elif ev["kind"] in ("tx_observed", "rx_bytes"):
            feed(data, ev["kind"] == "tx_observed")
        if rep["stopped"]:
            return "runtime_error", rep
    ex = fx["expect"]
    ok = True
    if "resultCount" in ex and ex["resultCount"] != len(rep["results"]):
        ok = False
        rep["diagnostics"].append("EXPECTATION_MISMATCH")
    if "outcomes" in ex and ex["outcomes"] != [r["outcome"] for r in rep["results"]]:
        ok = False
        rep["diagnostics"].append("EXPECTATION_MISMATCH")
    if "metricValues" in ex and [repr(float(v)) for v in ex["metricValues"]] != [
            repr(v) for v in rep["metrics"]]:
        ok = False
        rep["diagnostics"].append("EXPECTATION_MISMATCH")
    if "diagnosticCodes" in ex and ex["diagnosticCodes"] != rep["diagnostics"]:
        ok = False
        rep["diagnostics"].append("EXPECTATION_MISMATCH")
    for e in ex.get("encoded", []):
        frame = encode(p, e["command"], e["sequence"], e["args"])
        if frame is None or frame.hex() != e["hex"].lower():
            ok = False
            rep["diagnostics"].append("EXPECTATION_MISMATCH")
    if not ok:
        return "expectation_failed", rep
    if fx["oracle"] == "independent" and fx["provenance"] and ex:
        return "passed", rep
    return "unverified", rep


# ---------------------------------------------------------------------------
# Driver


def print_vectors():
    print("CRC-16/MODBUS known answer: \"123456789\" -> 0x%04X" % crc16_modbus(b"123456789"))
    print()
    print("binary (length framing, header A5 5A, CRC little-endian)")
    rows = [("TEMP request seq 0", BIN_REQUEST),
            ("temperature reply seq 0, 231 tenths", BIN_RESPONSE)]
    for label, frame in rows:
        print("  %-36s %-20s CRC over %d bytes = 0x%04X" % (
            label, frame.hex(" ").upper(), len(frame) - 2, crc16_modbus(frame[:-2])))
    print()
    print("zolva (delimiter framing '#', separator '|')")
    for label, req, reply, _ in Z_EXCHANGES:
        r, a = text_frame(req), text_frame(reply)
        print("  %-14s TX %-14s %-24s RX %-16s %s" % (
            label, r.decode(), r.hex().upper(), a.decode(), (a + LF).hex().upper()))
    print("  fixture records:")
    for kind, at, rid, data in zolva_records():
        print("    %-11s at %3d ms  record %3d  %-30s %r" % (kind, at, rid, data.hex().upper(),
                                                            data.decode()))
    print()
    print("metrics: 231 x 0.1 = %r, 920 x 0.1 = %r, 400 x 1 = %r" % (
        231 * 0.1 + 0.0, 920 * 0.1 + 0.0, 400 * 1.0 + 0.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="regenerate the files in examples/")
    parser.add_argument("--quiet", action="store_true", help="do not print the vector table")
    opts = parser.parse_args()

    failures = []

    def check(cond, text):
        if not cond:
            failures.append(text)

    # Known answers that anchor the computation.
    check(crc16_modbus(b"123456789") == 0x4B37, "CRC-16/MODBUS check value")
    check(BIN_REQUEST == bytes.fromhex("A55A0001007B51"), "TEMP sequence 0 frame")
    check(crc16_modbus(BIN_REQUEST[:5]) == 0x517B, "CRC of the TEMP header bytes")
    check(BIN_RESPONSE == bytes.fromhex("A55A008102E70020FC"), "temperature reply frame")
    check(text_frame(["PING", "1"]) == b"#PING|1#", "PING sequence 1 frame")

    if not opts.quiet:
        print_vectors()
        print()

    if opts.write:
        os.makedirs(EXAMPLES, exist_ok=True)
        for name, build, _ in DOCUMENTS:
            with open(os.path.join(EXAMPLES, name), "wb") as f:
                f.write(render(build()))

    packages = {}
    for name, build, record in DOCUMENTS:
        path = os.path.join(EXAMPLES, name)
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError as e:
            failures.append("%s: %s" % (name, e))
            continue
        check(raw == render(build()), "%s differs from the generated document" % name)
        if record == "Package":
            p, diag = compile_package(raw)
            check(diag is None, "%s does not compile: %s" % (name, diag))
            packages[name.split(".")[0]] = p
            status = "compiles" if diag is None else "rejected %s" % (diag,)
        else:
            try:
                fx = strict(raw, "FixtureSet")
            except Invalid as e:
                failures.append("%s: %s" % (name, e))
                continue
            ex = fx["expect"]
            check(len(raw) <= 4194304, "%s exceeds 4MiB" % name)
            check(0 < nb(fx["provenance"]) <= 8192 and nb(fx["oracle"]) <= 32,
                  "%s: provenance/oracle length" % name)
            check(len(fx["events"]) <= 10000 and all(
                nb(e["kind"]) <= 32 and 0 <= e["atMS"] <= 86400000 for e in fx["events"]),
                "%s: event limits" % name)
            check(sum(len(e["hex"]) // 2 for e in fx["events"]) <= 1048576,
                  "%s: input exceeds 1MiB" % name)
            check(0 <= ex.get("resultCount", 0) <= 1000 and len(ex.get("outcomes", [])) <= 1000
                  and len(ex.get("metricValues", [])) <= 2000
                  and len(ex.get("diagnosticCodes", [])) <= 1000
                  and len(ex.get("encoded", [])) <= 1000
                  and all(nb(s) <= 128 for s in ex.get("outcomes", []) + ex.get("diagnosticCodes", []))
                  and all(nb(e["command"]) <= 128 and len(e["hex"]) <= 32768 and len(e["args"]) <= 16
                          for e in ex.get("encoded", [])),
                  "%s: expectation limits" % name)
            p = packages.get(name.split(".")[0])
            if p is None:
                failures.append("%s: its package did not compile" % name)
                continue
            result, rep = replay(p, fx)
            check(result == "passed", "%s replays %s (%s)" % (name, result, rep["diagnostics"]))
            status = "replay %s: outcomes %s, metrics %s, diagnostics %s, observer %r" % (
                result, [r["outcome"] for r in rep["results"]], rep["metrics"],
                rep["diagnostics"], rep["observerState"])
        if not opts.quiet:
            print("%-22s %6d bytes  %s" % (name, len(raw), status))

    for text in failures:
        print("FAIL:", text, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
