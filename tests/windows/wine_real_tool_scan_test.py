#!/usr/bin/env python3
"""Real-tool scans of the Windows build under Wine, and the cable log it
uploads set against the Linux build's.

velmora-pc.exe runs under Wine in a folder of its own beside three copies of
tool-shim.exe named ideviceinfo.exe, idevicediagnostics.exe and
idevicecrashreport.exe, which run the real libimobiledevice tools of this
machine. The device simulator (tools/device-sim) listens on 127.0.0.1:27015,
the Windows build's fixed usbmux endpoint, and the tools reach it through
USBMUXD_SOCKET_ADDRESS; the stand-in analysis service records every upload.
After every case: no tool, shim or other Wine process of the scan is left and
no crash-copy folder (nor relay file of a shim) is left in the temporary
folder.

The differential scans the same simulated devices with the Linux velmora-pc,
run in a private mount namespace in which its fixed endpoint /var/run/usbmuxd
leads to a second simulator with the same device file, and requires the two
uploaded documents to be equal byte for byte once "resultId" is set aside.
The differences it finds are printed member by member.

Port 27015 is fixed: the cases run one after another in this one program, and
no other user of the port may run beside it. Wine runs in a prefix of its own
(--prefix, kept between runs), so that its processes and its temporary folder
belong to these cases alone.

Usage: wine_real_tool_scan_test.py --exe build-windows/src/main/velmora-pc.exe
           --shim build-windows/tests/windows/tool-shim.exe
           --linux-app build/src/main/velmora-pc --dev-service PATH
           [--prefix DIR] [--case NAME]...
Exit status 0 when every check passed, 77 when the machine lacks what the
cases need (the tools, a private mount namespace); every process it started
is ended before it returns.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from wine_integration_test import LineReader, stop_process  # noqa: E402

USBMUX_ADDRESS = "127.0.0.1:27015"
TOOLS = ("ideviceinfo", "idevicediagnostics", "idevicecrashreport")
FIXTURE_UDID = "90f9479d28b583e574b2dfb90572c29f2acdc163"
SECOND_UDID = "00008030-001A2D3C0E12345E"
PANIC_SAMPLE = os.path.join(
    SOURCE, "tests/fixtures/panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips")
PANIC_PLACEHOLDER = "[first 65536 bytes of the panic sample]"
LOCKDOWN_FAILED = "không đọc được thông số Lockdown từ iPhone: "
# A marker in velmora-pc's environment, inherited by every process it starts:
# the shims, what Wine starts for them, and the Linux tools.
MARK_VAR = "VELMORA_WINE_REAL_TOOL_TEST"
# A scan is a few seconds of tool runs, much longer on a loaded machine and
# at least 8 s when the crash tool runs into its limit.
SCAN_LIMIT_S = 180
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
# Mounts a private /run and puts the simulator's socket ($1) on /run/usbmuxd,
# then becomes the program (the remaining arguments).
NAMESPACE_SCRIPT = (
    "mount -t tmpfs -o mode=0755 velmora-test-run /run && "
    ": > /run/usbmuxd && mount --bind \"$1\" /run/usbmuxd && shift && "
    "exec \"$@\"")

FAILURES = []


def check(condition, what):
    print(f"  {'ok  ' if condition else 'FAIL'} {what}", flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def shipped_device(name):
    return os.path.join(SOURCE, "tools/device-sim/devices", name)


def fixture_device(faults=None, **keys):
    device = {"include": shipped_device("fixture-iphone.json")}
    if faults:
        device["faults"] = faults
    device.update(keys)
    return device


def processes_with_mark(value):
    """Live processes whose environment holds MARK_VAR=value: pid -> command."""
    wanted = f"{MARK_VAR}={value}".encode()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            if state in (b"Z", b"X"):
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        found[int(entry)] = command.strip()
    return found


class Http:
    """One request on a connection of its own; the reply's status and body."""

    @staticmethod
    def send(port, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}{path}", data=data, method=method,
            headers={"Content-Type": "application/json"} if data else {})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()


class DeviceSim:
    """tools/device-sim on `listen` with `device_file`, until stopped."""

    def __init__(self, listen, device_file, folder, state):
        os.makedirs(folder, exist_ok=True)
        self.trace_path = os.path.join(folder, "trace")
        ready = os.path.join(folder, "ready")
        for path in (self.trace_path, ready):
            if os.path.exists(path):
                os.remove(path)
        self.log = open(os.path.join(folder, "output"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools/device-sim/device_sim.py"),
             "--listen", listen, "--device", device_file, "--state", state,
             "--ready-file", ready, "--trace", self.trace_path],
            stdout=self.log, stderr=subprocess.STDOUT)
        # Making the pair-record keys takes a moment, longer on a loaded machine.
        wait_until(lambda: os.path.exists(ready) or self.proc.poll() is not None, 60)
        self.address = open(ready).read().strip() if os.path.exists(ready) else ""

    def trace(self):
        try:
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def count(self, needle):
        return sum(needle in line for line in self.trace())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class DevService:
    """velmora-dev-service recording every request to `record`."""

    def __init__(self, program, record):
        self.record = record
        self.proc = subprocess.Popen([program, "--port", "0", "--record", record],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        m = LineReader(self.proc.stdout).wait_for(
            r"listening on (http://127\.0\.0\.1:\d+)$", 30)
        self.url = m.group(1) if m else ""

    def uploads(self):
        out = []
        if os.path.exists(self.record):
            with open(self.record, encoding="utf-8") as f:
                for line in f:
                    r = json.loads(line)
                    if r["path"].startswith("/api/cable-log"):
                        out.append(r["body"])
        return out

    def stop(self):
        stop_process(self.proc)


class App:
    """velmora-pc (either build) serving on a free port without a browser,
    signed in as the stand-in service's demo account."""

    def __init__(self, argv, env, cwd, what):
        self.what = what
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = LineReader(self.proc.stderr)
        # Until the start-up line, or the program's end.
        m = None
        deadline = time.monotonic() + 90
        while m is None and time.monotonic() < deadline:
            m = self.err.wait_for(r"Đang chạy tại http://127\.0\.0\.1:(\d+)", 0.5)
            if m is None and self.proc.poll() is not None:
                break
        self.port = int(m.group(1)) if m else 0
        if self.port:
            status, body = Http.send(self.port, "POST", "/api/local/login",
                                     {"nick": "demo", "password": "demo123"})
            if status != 200:
                print(f"  sign-in of {what} answered {status}: {body}")
                self.port = 0

    def scan(self, body):
        return Http.send(self.port, "POST", "/api/local/scan", body,
                         timeout=SCAN_LIMIT_S)

    def stop(self):
        stop_process(self.proc)


class Wine:
    """A Wine prefix of the cases' own, its server kept running (started
    without the marker) from the first use to stop()."""

    def __init__(self, prefix, scratch):
        self.env = dict(os.environ, WINEPREFIX=prefix, **WINE_ENV)
        self.env.pop(MARK_VAR, None)
        os.makedirs(prefix, exist_ok=True)
        # Wine's own processes (the server, services, devices) outlive the
        # command that started them and keep its output open: none of them may
        # hold a pipe of this program's, so their output goes to files.
        quiet = {"env": self.env, "stdin": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        # Kept running from here to stop() (and a minute more should this
        # program be killed), so that the processes Wine starts for itself are
        # started now, without the marker.
        subprocess.run(["wineserver", "-p60"], stdout=subprocess.DEVNULL, check=True,
                       **quiet)
        answer = os.path.join(scratch, "wine-answer")

        def ask(argv):
            with open(answer, "w") as out:
                # The prefix's first start takes several seconds.
                subprocess.run(argv, stdout=out, timeout=300, **quiet)
            with open(answer, errors="replace") as f:
                lines = f.read().strip().splitlines()
            return lines[-1].strip() if lines else ""
        self.temp = ask(["winepath", "-u", ask(["wine", "cmd", "/c", "echo", "%TEMP%"])])
        # What an earlier run that was cut short left there counts for nothing.
        for name in self.leftovers_in_temp():
            path = os.path.join(self.temp, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                os.remove(path)

    def leftovers_in_temp(self):
        try:
            names = os.listdir(self.temp)
        except OSError:
            return []
        return sorted(n for n in names
                      if n.startswith(("velmora-pc-crash-", "tool-shim-")))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def normalised(body):
    """The uploaded document with resultId ("pc-" and the clock) set aside."""
    return re.sub(r'"resultId":"pc-[0-9]+"', '"resultId":"pc-BLANK"', body)


def golden(name):
    """A golden cable log as a value, with the panic sample put back in."""
    with open(os.path.join(SOURCE, "tests/golden", name), encoding="utf-8") as f:
        doc = json.load(f)
    with open(PANIC_SAMPLE, "rb") as f:
        head = f.read(65536).decode("utf-8", "replace")

    def put_back(value):
        if isinstance(value, dict):
            return {k: put_back(v) for k, v in value.items()}
        if isinstance(value, list):
            return [put_back(v) for v in value]
        return head if value == PANIC_PLACEHOLDER else value
    return put_back(doc)


def differences(a, b, path="$"):
    """Member paths at which two JSON values differ, with both sides."""
    if type(a) is not type(b):
        return [f"{path}: {short(a)} | {short(b)}"]
    if isinstance(a, dict):
        out = []
        for key in sorted(set(a) | set(b)):
            if key not in a or key not in b:
                out.append(f"{path}.{key}: {'missing' if key not in a else short(a[key])}"
                           f" | {'missing' if key not in b else short(b[key])}")
            else:
                out += differences(a[key], b[key], f"{path}.{key}")
        if not out and list(a) != list(b):
            out.append(f"{path}: member order {list(a)} | {list(b)}")
        return out
    if isinstance(a, list):
        if len(a) != len(b):
            return [f"{path}: {len(a)} items | {len(b)} items"]
        out = []
        for i, (x, y) in enumerate(zip(a, b)):
            out += differences(x, y, f"{path}[{i}]")
        return out
    return [] if a == b else [f"{path}: {short(a)} | {short(b)}"]


def short(value):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 120 else text[:117] + "..."


def describe_difference(windows, linux):
    """Where two uploads differ: the first differing byte and the members."""
    at = next((i for i, (x, y) in enumerate(zip(windows, linux)) if x != y),
              min(len(windows), len(linux)))
    lines = [f"first difference at byte {at}: "
             f"windows {windows[max(0, at - 40):at + 40]!r} | "
             f"linux {linux[max(0, at - 40):at + 40]!r}"]
    try:
        lines += differences(json.loads(windows), json.loads(linux))[:30]
    except ValueError as e:
        lines.append(f"not JSON: {e}")
    return lines


def crash_rules_device():
    """Crash logs that exercise the collection rules: names in byte order, only
    panic-full* and resetcounter*, at most 8, 64 KiB each, sub-folders not
    entered, unreadable files skipped. No link: the tool makes a Unix symbolic
    link of it, which Wine shows to Windows programs as the file it names (and
    not at all once that file is gone), so what the program does with a link
    under Wine is Wine's, not what a Windows PC does."""
    logs = [
        {"name": "JetsamEvent-1.ips", "text": "jetsam"},
        {"name": "ResetCounter-1.ips", "size": 100000, "fill": "0123456789"},
        {"name": "panic-full-000-locked.ips", "text": "locked", "unreadable": True},
        {"name": "panic-full-archive",
         "dir": [{"name": "panic-full-inner.ips", "text": "inner"}]},
    ]
    logs += [{"name": f"panic-full-0{i}.ips", "text": f"panic {i}"} for i in range(9)]
    return [fixture_device(crash_logs=logs)]


class Cases:
    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="velmora-wine-real-tools-")
        self.sim_state = os.path.join(self.scratch, "sim-state")
        # velmora-pc.exe and the tools it finds beside itself.
        self.app_dir = os.path.join(self.scratch, "app")
        os.makedirs(self.app_dir)
        shutil.copy(args.exe, os.path.join(self.app_dir, "velmora-pc.exe"))
        for tool in TOOLS:
            shutil.copy(args.shim, os.path.join(self.app_dir, tool + ".exe"))
        try:
            self.wine = Wine(args.prefix, self.scratch)
        except (OSError, subprocess.SubprocessError):
            shutil.rmtree(self.scratch, ignore_errors=True)
            raise
        self.mark = os.path.basename(self.scratch)
        self.service = self.sim = self.app = None
        self.baseline = {}
        self.runs = 0
        # Uploads of both builds by differential case name.
        self.windows_uploads = {}

    def close(self):
        self.stop_parts()
        self.wine.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def new_folder(self):
        self.runs += 1
        folder = os.path.join(self.scratch, f"run{self.runs}")
        os.makedirs(folder)
        return folder

    @staticmethod
    def device_file(folder, devices):
        """`devices` itself when it is a path, else a file holding them."""
        if isinstance(devices, str):
            return devices
        path = os.path.join(folder, "device.json")
        with open(path, "w") as f:
            json.dump({"devices": devices}, f)
        return path

    # --- the Windows build's parts --------------------------------------

    def start(self, devices):
        """The simulator with `devices` on 127.0.0.1:27015, the stand-in service
        and velmora-pc.exe signed in; False when a part did not start."""
        self.stop_parts()
        folder = self.new_folder()
        self.sim = DeviceSim(USBMUX_ADDRESS, self.device_file(folder, devices),
                             folder, self.sim_state)
        if not check(self.sim.address == USBMUX_ADDRESS,
                     f"the simulator listens on {USBMUX_ADDRESS}"):
            print(open(os.path.join(folder, "output"), errors="replace").read())
            return False
        self.service = DevService(self.args.dev_service,
                                  os.path.join(folder, "record.jsonl"))
        if not check(bool(self.service.url), "the stand-in service starts"):
            return False
        env = dict(self.wine.env, USBMUXD_SOCKET_ADDRESS=USBMUX_ADDRESS)
        env[MARK_VAR] = self.mark
        self.app = App(["wine", os.path.join(self.app_dir, "velmora-pc.exe"),
                        "--port", "0", "--no-browser", "--server", self.service.url],
                       env, self.app_dir, "velmora-pc.exe")
        if not check(self.app.port != 0, "velmora-pc.exe starts and signs in"):
            print("\n".join(self.app.err.lines))
            return False
        # What runs for velmora-pc.exe itself while it serves.
        self.baseline = processes_with_mark(self.mark)
        return True

    def stop_parts(self):
        for part in (self.app, self.service, self.sim):
            if part is not None:
                part.stop()
        self.app = self.service = self.sim = None

    def scan_processes(self):
        """Processes of the scans: marked, and not velmora-pc.exe's own."""
        return {pid: cmd for pid, cmd in processes_with_mark(self.mark).items()
                if pid not in self.baseline}

    def tool_processes(self):
        """The Linux tools among them: pid -> tool name."""
        out = {}
        for pid in self.scan_processes():
            try:
                exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            except OSError:
                continue
            if exe in TOOLS:
                out[pid] = exe
        return out

    def expect_nothing_left(self, what):
        check(wait_until(lambda: not self.scan_processes(), 10),
              f"{what}: no tool, shim or Wine process of the scan left "
              f"{self.scan_processes() or ''}")
        leftovers = self.wine.leftovers_in_temp()
        check(not leftovers,
              f"{what}: no crash-copy folder or relay file left {leftovers or ''}")

    def lockdown_clients(self):
        return self.sim.count("lockdown > Request=QueryType")

    def scan(self, body):
        started = time.monotonic()
        status, reply = self.app.scan(body)
        return status, reply, time.monotonic() - started

    def expect_upload(self, what, status, reply, took, uploads_before=0):
        """A scan that answered 200 and uploaded its payload: the upload."""
        if not check(status == 200, f"{what}: 200 ({took:.1f} s) {reply[:300] if status != 200 else ''}"):
            return None
        uploads = self.service.uploads()
        if not check(len(uploads) == uploads_before + 1, f"{what}: one upload"):
            return None
        check(json.loads(reply).get("payload") == json.loads(uploads[-1]),
              f"{what}: the reply's payload is the uploaded document")
        return uploads[-1]

    # --- the cases --------------------------------------------------------

    def case_shim(self):
        """The shim on its own: a copy named sh.exe runs /usr/bin/sh."""
        shim = os.path.join(self.app_dir, "sh.exe")
        shutil.copy(self.args.shim, shim)
        out_path = os.path.join(self.scratch, "shim-out")
        err_path = os.path.join(self.scratch, "shim-err")
        env = dict(self.wine.env)
        env[MARK_VAR] = self.mark
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            status = subprocess.run(
                ["wine", shim, "-c", 'printf "%s|" "$@"; echo to-stderr >&2; exit 7',
                 "sh", "C:\\windows\\system32", "a b", "-u", "ünïcode"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                timeout=120).returncode
        os.remove(shim)
        printed = open(out_path, encoding="utf-8", errors="replace").read()
        system32 = os.path.join(self.args.prefix, "dosdevices/c:/windows/system32")
        check(status == 7, f"the program's exit status is the shim's ({status})")
        check(printed == f"{system32}|a b|-u|ünïcode|",
              f"arguments as given, the Windows path as Wine's Unix path: {printed!r}")
        check("to-stderr" in open(err_path, errors="replace").read(),
              "standard error relayed")
        check(not self.wine.leftovers_in_temp(), "no relay file left")

    def case_healthy(self):
        """Both devices of two-iphones.json, against the golden documents."""
        if not self.start(shipped_device("two-iphones.json")):
            return
        status, body = Http.send(self.app.port, "GET", "/api/local/status")
        driver = (json.loads(body).get("driver") or {}) if status == 200 else {}
        check(driver.get("endpoint") == "tcp://" + USBMUX_ADDRESS and
              [d.get("udid") for d in driver.get("devices") or []] ==
              [FIXTURE_UDID, SECOND_UDID],
              "the status lists both simulated devices at the Windows endpoint")
        check(driver.get("cliToolsReady") is True,
              "the tool search finds the tools beside velmora-pc.exe")
        check(self.lockdown_clients() == 0, "the status only lists")
        for name, body, golden_file in (
                ("empty udid", {"udid": ""}, "fixture_iphone_cable_log.json"),
                ("second udid", {"udid": SECOND_UDID},
                 "second_iphone_cable_log.json")):
            before = len(self.service.uploads())
            uploaded = self.expect_upload(name, *self.scan(body), before)
            if uploaded is None:
                continue
            diff = differences(json.loads(normalised(uploaded)), golden(golden_file))
            check(not diff, f"{name}: the upload is tests/golden/{golden_file}"
                  + "".join(f"\n        {d}" for d in diff[:20]))
            self.windows_uploads[name] = uploaded
            self.expect_nothing_left(name)

    def case_never_paired(self):
        if not self.start([fixture_device({"never_paired": True})]):
            return
        status, reply, took = self.scan({})
        check(status == 502 and json.loads(reply).get("error", "").startswith(
            LOCKDOWN_FAILED), f"502 with the lockdown error ({took:.1f} s): {reply}")
        check(not self.service.uploads(), "nothing uploaded")
        check(self.lockdown_clients() == 1, "one lockdown client, the first ideviceinfo")
        check(self.sim.count("diagnostics >") == 0 and self.sim.count("mover <") == 0,
              "no later tool ran")
        self.expect_nothing_left("never paired")

    def case_device_goes_away(self):
        # Three ideviceinfo and six idevicediagnostics runs; the crash tool
        # then loses the device at its session.
        if not self.start([fixture_device({"gone_after_sessions": 9})]):
            return
        uploaded = self.expect_upload("gone after nine sessions", *self.scan({}))
        if uploaded is not None:
            payload = json.loads(uploaded)
            check(payload.get("gasGauge", {}).get("CycleCount") == 425,
                  "the battery read before the device went")
            check(payload.get("crashFiles") is None, "no crash logs")
            self.windows_uploads["gone after nine sessions"] = uploaded
        check(self.lockdown_clients() == 10, f"ten lockdown clients "
              f"({self.lockdown_clients()})")
        check(self.sim.count("lockdown ! device unplugged") > 0, "the device went away")
        self.expect_nothing_left("gone after nine sessions")

    def case_mover_without_ping(self):
        # The mover never pings: idevicecrashreport would wait 20 s; the
        # program cuts it (the shim and the Linux tool) at 8 s.
        if not self.start([fixture_device({"no_ping": True})]):
            return
        status, reply, took = self.scan({})
        uploaded = self.expect_upload("mover without ping", status, reply, took)
        if uploaded is not None:
            check(json.loads(uploaded).get("crashFiles") is None, "no crash logs")
        check(self.sim.count("mover < (no ping)") == 1 and self.sim.count(" afc >") == 0,
              "the tool met the silent mover and copied nothing")
        check(took >= 8, f"the scan lasted the crash tool's 8 s at least ({took:.1f} s)")
        conn = pinged = closed = None
        for line in self.sim.trace():
            fields = line.split(" ", 2)
            if len(fields) < 3:
                continue
            if fields[2] == "mover < (no ping)":
                conn, pinged = fields[1], float(fields[0])
            elif conn and fields[1] == conn and fields[2] == "usbmux ! closed":
                closed = float(fields[0])
        # As on Linux: held at least two of its 2 s waits, ended well before
        # its own give-up at 20 s.
        check(closed is not None and 4.0 < closed - pinged < 19.0,
              f"the tool was ended by the limit "
              f"({closed - pinged if closed else 'never'} s after the mover)")
        self.expect_nothing_left("mover without ping")

    def case_tool_killed_at_limit(self):
        # Lockdown answers after 8 s: the first ideviceinfo (the shim and the
        # Linux program under it) is killed at its 6 s limit.
        if not self.start([fixture_device({"delay_ms": 8000,
                                           "delay_services": ["lockdown"]})]):
            return
        result = {}
        scan = threading.Thread(target=lambda: result.update(
            zip(("status", "reply", "took"), self.scan({}))))
        scan.start()
        seen = wait_until(lambda: "ideviceinfo" in self.tool_processes().values(), 60)
        running = self.scan_processes()
        check(seen and any(c.endswith("ideviceinfo.exe -x") for c in running.values()),
              f"the Linux ideviceinfo runs under its shim {running}")
        scan.join()
        status, reply, took = result["status"], result["reply"], result["took"]
        check(status == 502 and json.loads(reply).get("error") ==
              LOCKDOWN_FAILED + "signal: killed (time limit of 6 s reached)",
              f"502 with the time-limit error ({took:.1f} s): {reply}")
        check(took >= 6, "the scan lasted the 6 s limit at least")
        check(not self.service.uploads(), "nothing uploaded")
        self.expect_nothing_left("killed at its limit")

    def case_page_closed(self):
        # The page goes away while idevicediagnostics waits for the device.
        if not self.start([fixture_device({
                "delay_ms": 30000,
                "delay_services": ["com.apple.mobile.diagnostics_relay"]})]):
            return
        conn = socket.create_connection(("127.0.0.1", self.app.port))
        body = b"{}"
        conn.sendall(b"POST /api/local/scan HTTP/1.1\r\n"
                     b"Host: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (self.app.port, len(body), body))
        asked = wait_until(
            lambda: self.sim.count("diagnostics > Request=IORegistry") > 0, 60)
        if not check(asked, "idevicediagnostics asks the device"):
            conn.close()
            return
        tools = self.tool_processes()
        check(list(tools.values()) == ["idevicediagnostics"],
              f"the one tool running is the Linux idevicediagnostics {tools}")
        clients = self.lockdown_clients()
        conn.close()  # the page goes away
        closed = time.monotonic()
        gone = wait_until(lambda: not set(tools) & set(self.tool_processes()), 10)
        after = time.monotonic() - closed
        check(gone and after < 3, f"the tool is killed at once ({after:.2f} s)")
        # Ended by its own limit instead, the tool would be followed by the
        # next run within a second or so; nothing follows a cancelled scan.
        time.sleep(2)
        check(self.lockdown_clients() == clients and
              self.sim.count("diagnostics > Request=IORegistry") == 1,
              "no later tool run")
        check(not self.service.uploads(), "nothing uploaded")
        self.expect_nothing_left("page closed")
        check(Http.send(self.app.port, "GET", "/api/local/status")[0] == 200,
              "velmora-pc.exe still answers")

    def case_crash_log_rules(self):
        if not self.start(crash_rules_device()):
            return
        uploaded = self.expect_upload("crash-log rules", *self.scan({}))
        if uploaded is None:
            return
        files = json.loads(uploaded).get("crashFiles") or []
        names = [f.get("name") for f in files]
        check(names == ["ResetCounter-1.ips"] + [f"panic-full-0{i}.ips" for i in range(7)],
              f"the logs the rules take, in name order: {names}")
        check(bool(files) and files[0].get("text") == ("0123456789" * 6554)[:65536],
              "the reset counter cut at 65,536 bytes")
        self.windows_uploads["crash-log rules"] = uploaded
        self.expect_nothing_left("crash-log rules")

    # --- the Linux build, for the differential ----------------------------

    def linux_uploads(self, devices, bodies):
        """What the Linux velmora-pc uploads for `bodies` scanned in turn."""
        folder = self.new_folder()
        socket_path = os.path.join(folder, "usbmuxd")
        sim = DeviceSim("UNIX:" + socket_path, self.device_file(folder, devices),
                        folder, os.path.join(folder, "state"))
        service = app = None
        try:
            if not check(bool(sim.address), "the Linux side's simulator starts"):
                return []
            service = DevService(self.args.dev_service,
                                 os.path.join(folder, "record.jsonl"))
            tmp = os.path.join(folder, "tmp")
            os.makedirs(tmp)
            env = dict(os.environ, TMPDIR=tmp)
            env.pop("USBMUXD_SOCKET_ADDRESS", None)
            app = App(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       NAMESPACE_SCRIPT, "sh", socket_path, self.args.linux_app,
                       "--port", "0", "--no-browser", "--server", service.url],
                      env, folder, "velmora-pc")
            if not check(app.port != 0, "the Linux velmora-pc starts and signs in"):
                print("\n".join(app.err.lines))
                return []
            for body in bodies:
                status, reply = app.scan(body)
                check(status == 200, f"Linux scan of {body}: 200")
            return service.uploads()
        finally:
            for part in (app, service, sim):
                if part is not None:
                    part.stop()

    def differential(self):
        """The uploads of the cases above, scanned again by the Linux build."""
        linux = {}
        for names, devices, bodies in (
                (("empty udid", "second udid"), shipped_device("two-iphones.json"),
                 [{"udid": ""}, {"udid": SECOND_UDID}]),
                (("gone after nine sessions",),
                 [fixture_device({"gone_after_sessions": 9})], [{}]),
                (("crash-log rules",), crash_rules_device(), [{}])):
            if not all(check(n in self.windows_uploads, f"{n}: velmora-pc.exe uploaded")
                       for n in names):
                continue
            linux.update(zip(names, self.linux_uploads(devices, bodies)))
        for name, windows in self.windows_uploads.items():
            if not check(name in linux, f"{name}: the Linux build uploaded too"):
                continue
            w, l = normalised(windows), normalised(linux[name])
            same = check(w == l, f"{name}: velmora-pc.exe uploads the Linux build's "
                         f"document byte for byte ({len(w)} bytes)")
            if not same:
                for line in describe_difference(w, l):
                    print(f"        {line}")


CASES = {
    "shim": Cases.case_shim,
    "healthy": Cases.case_healthy,
    "never-paired": Cases.case_never_paired,
    "device-goes-away": Cases.case_device_goes_away,
    "mover-without-ping": Cases.case_mover_without_ping,
    "tool-killed-at-limit": Cases.case_tool_killed_at_limit,
    "page-closed": Cases.case_page_closed,
    "crash-log-rules": Cases.case_crash_log_rules,
    "differential": Cases.differential,
}


def unavailable():
    """Why the cases cannot run on this machine, or ""."""
    for tool in TOOLS:
        if not os.access(f"/usr/bin/{tool}", os.X_OK):
            return f"/usr/bin/{tool} is missing"
    for program in ("/usr/bin/setpriv", "/usr/bin/unshare"):
        if not os.access(program, os.X_OK):
            return f"{program} is missing"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh",
                            "-c", "mount -t tmpfs velmora-test-probe /run"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "no private mount namespace: " + probe.stderr.strip()
    return ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="velmora-pc.exe")
    parser.add_argument("--shim", required=True, help="tool-shim.exe")
    parser.add_argument("--linux-app", required=True, help="the Linux velmora-pc")
    parser.add_argument("--dev-service", required=True)
    parser.add_argument("--prefix", help="the Wine prefix of these cases "
                        "(default: wine-prefix-real-tools beside the build's)")
    parser.add_argument("--case", action="append", choices=sorted(CASES),
                        help="run only these cases (the differential needs the "
                        "Windows uploads of the others)")
    args = parser.parse_args()
    for path in (args.exe, args.shim, args.linux_app, args.dev_service):
        if not os.path.exists(path):
            print(f"wine_real_tool_scan_test: {path} is missing", file=sys.stderr)
            return 2
    for name in ("exe", "shim", "linux_app", "dev_service"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    why = unavailable()
    if why:
        print(f"wine_real_tool_scan_test: skipped: {why}")
        return 77
    if args.prefix is None:
        build = os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(args.exe))))
        args.prefix = os.path.join(build, "wine-prefix-real-tools")
    args.prefix = os.path.abspath(args.prefix)

    # A run ended from outside still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    cases = Cases(args)
    try:
        for name, run in CASES.items():
            if args.case and name not in args.case:
                continue
            print(f"{name}", flush=True)
            case_started = time.monotonic()
            run(cases)
            cases.stop_parts()
            print(f"  ({time.monotonic() - case_started:.1f} s)", flush=True)
    finally:
        cases.close()
    print(f"wine_real_tool_scan_test: {time.monotonic() - started:.0f} s")
    if FAILURES:
        print(f"wine_real_tool_scan_test: {len(FAILURES)} check(s) failed")
        return 1
    print("wine_real_tool_scan_test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
