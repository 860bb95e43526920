#!/usr/bin/env python3
"""Serial ingest as a user meets it: a 64 MiB stream of mixed bytes through a pty.

Baseline: `head -c` draining the slave side of a raw pty pair. Measured: a serial session of
the running `brelmont --serve` on the slave side of a second pair, watched through the bridge's
`/api/call` `SnapshotAfter` every 10 ms until its RX counter has the whole stream. The two runs
alternate, several times; the figure is the ratio session / head -c (median, with min and max).
Afterwards the retained records must hold exactly the stream's last bytes (no byte lost or
changed) and the RX counter must equal the stream length.

Two ways of polling are timed: "counters" (a cursor past the end, as a status bar does) and
"follow" (the cursor of the last record seen, so every poll fetches the new records with their
views, as the log view does).

On a loaded machine the wall-clock ratio mostly measures the scheduler; the CPU ratio (the
program's user + system time against head's) is printed beside it for that reason.

Usage: serial_ingest.py BRELMONT [RUNS]; SERIAL_INGEST_MIB sets the stream size (default 64).
Exits non-zero when a byte was lost or changed; the speed target is reported, not enforced
(a shared machine's load moves it).
"""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import tty

MIB = int(os.environ.get("SERIAL_INGEST_MIB", "64"))
TOTAL = MIB << 20
BLOCK = 65536
PATTERN = bytes((i * 7 + 13) & 0xFF for i in range(BLOCK))  # period 256 divides BLOCK
POLL_S = 0.010
TARGET = 1.5


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def write_stream(fd):
    twice = memoryview(PATTERN * 2)
    sent = 0
    while sent < TOTAL:
        at = sent % BLOCK
        sent += os.write(fd, twice[at : at + min(BLOCK, TOTAL - sent)])


def start_writer(master):
    """The stream's writer runs as a process of its own: as a thread of this one it would wait
    for the interpreter lock while the poller decodes a large answer, and the pty would look
    slow to drain when it is the writer that stalls."""
    return subprocess.Popen([sys.executable, __file__, "--write"], stdout=master)


def run_head():
    """Seconds for `head -c` to drain the stream from a raw pty, and its CPU seconds."""
    master, slave, name = raw_pty()
    head = subprocess.Popen(["head", "-c", str(TOTAL), name], stdout=subprocess.DEVNULL)
    os.close(slave)
    time.sleep(0.3)  # head has started and waits in its first read
    t0 = time.perf_counter()
    writer = start_writer(master)
    # head ends once it has read every byte: a lost byte would leave it waiting.
    _, status, usage = os.wait4(head.pid, 0)
    t1 = time.perf_counter()
    head.returncode = os.waitstatus_to_exitcode(status)
    writer_status = writer.wait(timeout=60)
    os.close(master)
    if head.returncode != 0 or writer_status != 0:
        raise SystemExit(f"serial_ingest: head -c failed ({head.returncode})")
    return t1 - t0, usage.ru_utime + usage.ru_stime


class Bridge:
    def __init__(self, binary, work):
        env = dict(os.environ, BRELMONT_CONFIG_DIR=os.path.join(work, "config"))
        self.out = open(os.path.join(work, "out"), "w+")
        self.proc = subprocess.Popen([binary, "--serve"], stdout=self.out,
                                     stderr=subprocess.DEVNULL, env=env)
        line = ""
        for _ in range(150):
            self.out.seek(0)
            line = self.out.readline()
            if line.startswith("Tarnwick serving at "):
                break
            time.sleep(0.1)
        m = re.match(r"^Tarnwick serving at http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]{43})$",
                     line.strip())
        if not m:
            self.close()
            raise SystemExit(f"serial_ingest: no URL line: {line!r}")
        self.port, self.token = int(m.group(1)), m.group(2)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def call(self, method, *args):
        body = json.dumps({"method": method, "args": list(args)})
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json",
                   "Host": f"127.0.0.1:{self.port}"}
        try:
            self.conn.request("POST", "/api/call", body=body, headers=headers)
            response = self.conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The bridge closes connections that stay idle (between runs): open a new one.
            self.conn.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.conn.request("POST", "/api/call", body=body, headers=headers)
            response = self.conn.getresponse()
        answer = json.loads(response.read())
        if "error" in answer:
            raise SystemExit(f"serial_ingest: {method}: {answer['error']}")
        return answer["result"]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


def run_session(bridge, follow):
    master, slave, name = raw_pty()
    sid = bridge.call("CreateSession", {"kind": "serial", "port": name, "baud": 115200})
    bridge.call("Connect", sid)
    os.close(slave)  # the session holds its own descriptor
    cursor = 2**64 - 1
    polls = 0
    cpu0 = bridge.cpu_seconds()
    t0 = time.perf_counter()
    writer = start_writer(master)
    while True:
        next_poll = time.perf_counter() + POLL_S
        s = bridge.call("SnapshotAfter", {sid: cursor})["sessions"][0]
        polls += 1
        if follow:
            cursor = s["capturedSequence"]
        if s["rx"] >= TOTAL:
            break
        if s["state"] != "connected":
            raise SystemExit(f"serial_ingest: session {s['state']}: {s['error']}")
        delay = next_poll - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
    t1 = time.perf_counter()
    cpu = bridge.cpu_seconds() - cpu0
    writer.wait(timeout=60)
    # Every byte arrived unchanged: the counter, and the retained records are the stream's tail.
    s = bridge.call("SnapshotAfter", {sid: 0})["sessions"][0]
    tail = b"".join(bytes.fromhex(r["hex"]) for r in s["records"])
    start = TOTAL - len(tail)
    expect = (PATTERN[start % BLOCK:] + PATTERN * (len(tail) // BLOCK + 2))[: len(tail)]
    ok = s["rx"] == TOTAL and len(tail) > 0 and tail == expect
    bridge.call("RemoveSession", sid)
    os.close(master)
    if not ok:
        raise SystemExit(f"serial_ingest: lost or changed bytes: rx={s['rx']} of {TOTAL}, "
                         f"retained tail {len(tail)} bytes matches: {tail == expect}")
    return t1 - t0, polls, cpu


def spread(xs):
    return f"median {statistics.median(xs):.2f}, min {min(xs):.2f}, max {max(xs):.2f}"


def main():
    if sys.argv[1:] == ["--write"]:
        write_stream(sys.stdout.fileno())
        return
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as work:
        bridge = Bridge(binary, work)
        try:
            heads, head_cpus, results = [], [], {"counters": [], "follow": []}
            for i in range(runs):
                h, hcpu = run_head()
                heads.append(h)
                head_cpus.append(hcpu)
                line = f"run {i + 1}: head -c {h * 1000:.0f} ms (CPU {hcpu:.2f} s)"
                for mode in ("counters", "follow"):
                    t, polls, cpu = run_session(bridge, mode == "follow")
                    results[mode].append((t, t / h, cpu / hcpu))
                    line += f"; {mode} {t * 1000:.0f} ms ({t / h:.2f}x, {polls} polls, " \
                            f"program CPU {cpu:.2f} s)"
                print(line, flush=True)
        finally:
            bridge.close()
    print(f"serial ingest of {MIB} MiB of mixed bytes, {runs} runs, no byte lost")
    print(f"  head -c:        ms {spread([h * 1000 for h in heads])}")
    for mode, rs in results.items():
        ratios = [r[1] for r in rs]
        verdict = "within" if statistics.median(ratios) <= TARGET else "OVER"
        print(f"  session {mode:8s} ratio to head -c: {spread(ratios)} "
              f"({verdict} the {TARGET}x target)")
        print(f"  session {mode:8s} CPU seconds per head -c CPU second: "
              f"{spread([r[2] for r in rs])}")


if __name__ == "__main__":
    main()
