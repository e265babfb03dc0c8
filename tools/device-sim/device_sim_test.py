#!/usr/bin/env python3
"""Tests of the device simulator, read by the real libimobiledevice tools.

  python3 -m unittest tools/device-sim/device_sim_test.py

Every test starts its own simulator on its own socket with its own state
folder, and waits for its ready file. Tests that need a tool skip when the tool
is not installed.
"""

import json
import os
import plistlib
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "device_sim.py")
FIXTURE_DEVICE = os.path.join(HERE, "devices", "fixture-iphone.json")
TOP = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(TOP, "tests", "fixtures")
INFO_SAMPLE = os.path.join(FIXTURES,
                           "ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml")
PANIC_SAMPLE = os.path.join(
    FIXTURES, "panic-full-iPad7,2-ios17.7.10-21H450-data-abort.ips")
FIXTURE_UDID = "90f9479d28b583e574b2dfb90572c29f2acdc163"
SECOND_UDID = "00008030-001A2D3C0E12345E"
TOOLS = ("idevice_id", "ideviceinfo", "idevicediagnostics",
         "idevicecrashreport")
LOCKDOWN_PORT = 62078


def have_tools():
    return all(shutil.which(t) for t in TOOLS)


class Sim:
    """A simulator started for one test; stopped with SIGTERM at the end."""

    def __init__(self, test, devices=None, device_file=None, listen=None):
        self.dir = tempfile.mkdtemp(prefix="device-sim-test-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        if device_file is None:
            device_file = os.path.join(self.dir, "device.json")
            with open(device_file, "w") as f:
                json.dump({"devices": devices}, f)
        self.ready = os.path.join(self.dir, "ready")
        self.trace_path = os.path.join(self.dir, "trace")
        self.socket_path = os.path.join(self.dir, "mux")
        # What the simulator prints goes to a file, never to a pipe nobody
        # reads while it runs (a full pipe would stop it).
        self.log_path = os.path.join(self.dir, "sim.log")
        self.log_shown = False
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, SIM, "--listen",
                 listen or "UNIX:" + self.socket_path, "--device",
                 device_file, "--state", os.path.join(self.dir, "state"),
                 "--ready-file", self.ready, "--trace", self.trace_path],
                stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ready):
            if self.proc.poll() is not None:
                raise AssertionError("simulator ended (%d):\n%s" %
                                     (self.proc.returncode, self.log()))
            if time.monotonic() > deadline:
                raise AssertionError("simulator never became ready:\n%s" %
                                     self.log())
            time.sleep(0.02)
        with open(self.ready) as f:
            self.address = f.read().strip()

    def env(self):
        env = dict(os.environ)
        env["USBMUXD_SOCKET_ADDRESS"] = self.address
        return env

    def run(self, *args, timeout=30):
        return subprocess.run(list(args), env=self.env(), capture_output=True,
                              timeout=timeout)

    def trace(self):
        with open(self.trace_path) as f:
            return f.read().splitlines()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The simulator prints only its own faults: show them, once.
        if not self.log_shown and self.log():
            print("simulator output:\n" + self.log(), file=sys.stderr)
        self.log_shown = True
        return self.proc.returncode


def fixture(**overrides):
    desc = {"include": FIXTURE_DEVICE}
    desc.update(overrides)
    return desc


def plist_of(completed):
    return plistlib.loads(completed.stdout)


@unittest.skipUnless(have_tools(), "libimobiledevice tools not installed")
class FixtureDeviceTest(unittest.TestCase):
    """The fixture device, as each real tool reads it."""

    def test_every_tool_reads_the_fixture_device(self):
        sim = Sim(self, device_file=FIXTURE_DEVICE)
        listed = sim.run("idevice_id", "-l")
        self.assertEqual(listed.returncode, 0)
        self.assertEqual(listed.stdout.decode().split(), [FIXTURE_UDID])

        with open(INFO_SAMPLE, "rb") as f:
            sample = plistlib.load(f)
        info = sim.run("ideviceinfo", "-x")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(plist_of(info), sample)

        disk = sim.run("ideviceinfo", "-x", "-q", "com.apple.disk_usage")
        self.assertEqual(plist_of(disk)["TotalDiskCapacity"], 15989485568)

        # A domain the device does not have: nothing printed, and still exit
        # status 0.
        missing = sim.run("ideviceinfo", "-x", "-q",
                          "com.apple.mobile.wireless_lockdown")
        self.assertEqual((missing.returncode, missing.stdout), (0, b""))

        battery = sim.run("idevicediagnostics", "ioregentry",
                          "AppleSmartBattery")
        self.assertEqual(battery.returncode, 0, battery.stderr)
        self.assertEqual(plist_of(battery), {"IORegistry": {
            "CycleCount": 425, "DesignCapacity": 1751,
            "FullChargeCapacity": 100, "Status": "Success"}})
        absent = sim.run("idevicediagnostics", "ioregentry", "DCPSEC")
        self.assertNotEqual(absent.returncode, 0)

        out = os.path.join(sim.dir, "crash")
        os.mkdir(out)
        crash = sim.run("idevicecrashreport", "-k", out)
        self.assertEqual(crash.returncode, 0, crash.stderr)
        self.assertEqual(os.listdir(out), ["panic-full-2026-02-12-035201.ips"])
        with open(PANIC_SAMPLE, "rb") as f, \
                open(os.path.join(out, os.listdir(out)[0]), "rb") as g:
            self.assertEqual(f.read(), g.read())

        # The session ran in TLS, and the trace has one line per message.
        trace = sim.trace()
        self.assertTrue(any(" lockdown ! TLS TLSv1.3 " in l for l in trace))
        self.assertTrue(any("diagnostics > Request=IORegistry "
                            "EntryName=AppleSmartBattery" in l
                            for l in trace))
        self.assertTrue(all(l.split()[2] in ("usbmux", "lockdown",
                                             "diagnostics", "mover", "afc")
                            for l in trace), trace)

    def test_connections_are_served_concurrently(self):
        sim = Sim(self, device_file=FIXTURE_DEVICE)
        results = [None] * 10

        def read(i):
            results[i] = sim.run("ideviceinfo", "-x", "-k", "SerialNumber")

        threads = [threading.Thread(target=read, args=(i,))
                   for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"<string>FFNRNRVSG5MC</string>", r.stdout)

    def test_two_devices_and_a_tcp_endpoint(self):
        sim = Sim(self, devices=[
            fixture(),
            fixture(udid=SECOND_UDID, device_id=7, product_id=4776,
                    domains={"": {"UniqueDeviceID": SECOND_UDID,
                                  "ProductVersion": "17.5",
                                  "SerialNumber": "SECOND"}})],
            listen="127.0.0.1:0")
        self.assertRegex(sim.address, r"^127\.0\.0\.1:[0-9]+$")
        listed = sim.run("idevice_id", "-l").stdout.decode().split()
        self.assertEqual(listed, [FIXTURE_UDID, SECOND_UDID])
        second = sim.run("ideviceinfo", "-x", "-u", SECOND_UDID, "-k",
                         "SerialNumber")
        self.assertIn(b"<string>SECOND</string>", second.stdout)
        first = sim.run("ideviceinfo", "-x", "-k", "SerialNumber")
        self.assertIn(b"<string>FFNRNRVSG5MC</string>", first.stdout)


@unittest.skipUnless(have_tools(), "libimobiledevice tools not installed")
class FaultSwitchTest(unittest.TestCase):

    def test_lockdown_refusals(self):
        cases = [
            ("never paired", {"never_paired": True},
             b"Pairing dialog response pending"),
            ("never paired, locked", {"never_paired": True, "locked": True},
             b"Password protected"),
            ("session refused", {"session_refused": True},
             b"Invalid HostID"),
        ]
        devices = [fixture(udid="%040d" % i, device_id=i + 1, faults=f)
                   for i, (_, f, _) in enumerate(cases)]
        sim = Sim(self, devices=devices)
        for i, (name, _, message) in enumerate(cases):
            with self.subTest(name):
                r = sim.run("ideviceinfo", "-x", "-u", "%040d" % i)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertIn(message, r.stderr)
                d = sim.run("idevicediagnostics", "-u", "%040d" % i,
                            "ioregentry", "AppleSmartBattery")
                self.assertNotEqual(d.returncode, 0)

    def test_a_locked_paired_device_reads_and_says_it_is_locked(self):
        sim = Sim(self, devices=[fixture(faults={"locked": True})])
        r = sim.run("ideviceinfo", "-x", "-k", "PasswordProtected")
        self.assertIn(b"<true/>", r.stdout)

    def test_a_device_that_goes_away_after_one_session(self):
        sim = Sim(self, devices=[fixture(faults={"gone_after_sessions": 1})])
        first = sim.run("ideviceinfo", "-x", "-k", "ProductVersion")
        self.assertIn(b"<string>11.4</string>", first.stdout)
        second = sim.run("ideviceinfo", "-x", "-k", "ProductVersion")
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(second.stdout, b"")
        self.assertEqual(sim.run("idevice_id", "-l").stdout, b"")
        # A Connect to the departed device is refused.
        s = mux_socket(sim)
        mux_send(s, {"MessageType": "Connect", "DeviceID": 1,
                     "PortNumber": 32498}, tag=5)
        tag, reply = mux_recv(s)
        s.close()
        self.assertEqual(tag, 5)
        self.assertEqual(reply, {"MessageType": "Result", "Number": 3})

    def test_delayed_replies(self):
        sim = Sim(self, devices=[
            fixture(faults={"delay_ms": 400,
                            "delay_services": [
                                "com.apple.mobile.diagnostics_relay"]})])
        start = time.monotonic()
        r = sim.run("idevicediagnostics", "ioregentry", "AppleSmartBattery")
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0)
        # Two relay replies (the entry, then Goodbye), 400 ms each.
        self.assertGreaterEqual(took, 0.8)

    def test_an_old_ios_gets_tls_1_0(self):
        sim = Sim(self, devices=[fixture(faults={"old_ios": "9.3.5"})])
        r = sim.run("ideviceinfo", "-x", "-k", "ProductVersion")
        self.assertIn(b"<string>9.3.5</string>", r.stdout)
        self.assertTrue(any(" lockdown ! TLS TLSv1 " in l
                            for l in sim.trace()), sim.trace())

    def test_a_mover_that_never_pings_holds_the_tool(self):
        sim = Sim(self, devices=[fixture(faults={"no_ping": True})])
        out = os.path.join(sim.dir, "crash")
        os.mkdir(out)
        tool = subprocess.Popen(["idevicecrashreport", "-k", out],
                                env=sim.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(tool.wait)
        self.addCleanup(tool.kill)
        deadline = time.monotonic() + 30
        while not any("mover < (no ping)" in l for l in sim.trace()):
            self.assertLess(time.monotonic(), deadline, "mover never reached")
            time.sleep(0.02)
        # Past the tool's first 2 s wait it is still there, waiting.
        time.sleep(2.5)
        self.assertIsNone(tool.poll())
        self.assertEqual(os.listdir(out), [])
        self.assertFalse(any(" afc " in l for l in sim.trace()))

    def test_a_crash_folder_with_every_kind_of_entry(self):
        logs = [{"name": "panic-full-%02d.ips" % i, "text": "log %d" % i}
                for i in range(12)]
        logs += [
            {"name": "panic-full-big.ips", "size": 100000, "fill": "0123"},
            {"name": "Retired", "dir": [
                {"name": "panic-full-old.ips", "text": "old"}]},
            {"name": "panic-full-latest.ips", "link": "/private/var/mobile/"
             "Library/Logs/CrashReporter/panic-full-00.ips"},
            {"name": "panic-full-locked.ips", "text": "secret",
             "unreadable": True},
        ]
        sim = Sim(self, devices=[fixture(crash_logs=logs)])
        out = os.path.join(sim.dir, "crash")
        os.mkdir(out)
        r = sim.run("idevicecrashreport", "-k", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = sorted(os.listdir(out))
        self.assertEqual(names, sorted(
            ["panic-full-%02d.ips" % i for i in range(12)] +
            ["panic-full-big.ips", "Retired", "panic-full-latest.ips"]))
        self.assertEqual(os.path.getsize(os.path.join(out,
                                                      "panic-full-big.ips")),
                         100000)
        self.assertEqual(os.listdir(os.path.join(out, "Retired")),
                         ["panic-full-old.ips"])
        # The tool makes a link to the target's last name, in the same
        # folder.
        link = os.path.join(out, "panic-full-latest.ips")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "panic-full-00.ips")
        self.assertIn(b"Unable to open device file", r.stderr)
        # -k: nothing removed on the device.
        self.assertFalse(any("REMOVE_PATH" in l for l in sim.trace()))


class LifecycleTest(unittest.TestCase):

    def test_sigterm_ends_every_connection_and_the_process(self):
        sim = Sim(self, devices=[fixture()])
        # A Listen connection stays open until the service ends it.
        s = mux_socket(sim)
        mux_send(s, {"MessageType": "Listen"})
        self.assertEqual(mux_recv(s)[1]["Number"], 0)
        start = time.monotonic()
        self.assertEqual(sim.stop(), 0)
        self.assertLess(time.monotonic() - start, 10)
        s.settimeout(5)
        while s.recv(65536):
            pass  # the attached-device event, then the end
        s.close()
        self.assertFalse(os.path.exists(sim.socket_path))

    def test_sigterm_while_the_certificates_are_made(self):
        # Regression: the handlers were installed only after openssl and
        # listen(), so a SIGTERM then killed the simulator (status 143),
        # left openssl running and the state folder behind.
        for name, given_state in (("its own state folder", False),
                                  ("--state given", True)):
            with self.subTest(name):
                d = tempfile.mkdtemp(prefix="device-sim-test-")
                self.addCleanup(shutil.rmtree, d, True)
                tmp = os.path.join(d, "tmp")
                state = os.path.join(d, "state")
                os.mkdir(tmp)
                # The simulator's temporary folder goes into `tmp`; the mark
                # is inherited by every process it starts.
                mark = str(uuid.uuid4())
                env = dict(os.environ, TMPDIR=tmp, DEVICE_SIM_TEST_MARK=mark)
                args = [sys.executable, SIM, "--listen",
                        "UNIX:" + os.path.join(d, "s"), "--device",
                        FIXTURE_DEVICE, "--ready-file",
                        os.path.join(d, "ready")]
                if given_state:
                    args += ["--state", state]
                log_path = os.path.join(d, "sim.log")
                with open(log_path, "wb") as log:
                    proc = subprocess.Popen(args, env=env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=log,
                                            stderr=subprocess.STDOUT)
                self.addCleanup(proc.wait)
                self.addCleanup(proc.kill)
                # Its first child is the first openssl run.
                deadline = time.monotonic() + 60
                while not children_of(proc.pid):
                    self.assertIsNone(proc.poll(), "ended before openssl")
                    self.assertLess(time.monotonic(), deadline,
                                    "openssl never started")
                    time.sleep(0.005)
                proc.send_signal(signal.SIGTERM)
                status = proc.wait(timeout=30)
                with open(log_path, errors="replace") as f:
                    output = f.read()
                self.assertEqual(status, 0, output)
                self.assertEqual(processes_marked(mark), [])
                self.assertEqual(os.listdir(tmp), [])
                if given_state:
                    # Its half-made certificate folder too.
                    self.assertEqual(os.listdir(state), [])
                self.assertFalse(os.path.exists(os.path.join(d, "s")))
                self.assertFalse(os.path.exists(os.path.join(d, "ready")))

    def test_a_connection_that_outlives_shutdown_traces_nothing(self):
        # Regression: shutdown() closed the trace file while a connection
        # thread still alive after its join could write to it.
        sys.path.insert(0, HERE)
        self.addCleanup(sys.path.remove, HERE)
        # No compiled copy left in the source folder.
        sys.dont_write_bytecode, before = True, sys.dont_write_bytecode
        try:
            import device_sim
        finally:
            sys.dont_write_bytecode = before
        d = tempfile.mkdtemp(prefix="device-sim-test-")
        self.addCleanup(shutil.rmtree, d, True)
        trace = os.path.join(d, "trace")
        sim = device_sim.Simulator([], os.path.join(d, "state"), trace)
        sim.trace(1, "usbmux", ">", "before")
        sim.shutdown()
        sim.trace(1, "usbmux", "!", "closed")
        with open(trace) as f:
            lines = f.read().splitlines()
        self.assertEqual([l.split(" ", 1)[1] for l in lines],
                         ["c1 usbmux > before"])

    def test_an_announced_length_over_the_cap_ends_the_connection(self):
        # Regression: a lockdown plist of up to 4 GiB or an AFC packet of up
        # to 2^64 bytes was waited for, its bytes kept, instead of refused.
        sim = Sim(self, devices=[fixture()])
        cases = [
            ("usbmux packet", lambda: mux_socket(sim),
             struct.pack("<IIII", 0xFFFFFFFF, 1, 8, 1)),
            ("lockdown plist", lambda: mux_connect(sim, LOCKDOWN_PORT),
             struct.pack(">I", 0xFFFFFFF0)),
            ("AFC packet", lambda: copy_service(sim),
             struct.pack("<8sQQQQ", b"CFA6LPAA", 1 << 40, 40, 1, 3)),
        ]
        for name, connect, head in cases:
            with self.subTest(name):
                s = connect()
                s.sendall(head)
                s.settimeout(10)
                try:
                    self.assertEqual(s.recv(1), b"")
                except socket.timeout:
                    self.fail("the connection was held open")
                finally:
                    s.close()
                self.assertTrue(any(" sim ! " in l and " announced" in l
                                    for l in sim.trace()), sim.trace())

    def test_the_device_file_is_checked(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d, True)
        cases = [
            ("unknown fault", [fixture(faults={"nope": True})]),
            ("same device id", [fixture(), fixture(udid="x")]),
        ]
        for name, devices in cases:
            with self.subTest(name):
                path = os.path.join(d, "bad.json")
                with open(path, "w") as f:
                    json.dump({"devices": devices}, f)
                r = subprocess.run(
                    [sys.executable, SIM, "--listen", "UNIX:" +
                     os.path.join(d, "s"), "--device", path, "--ready-file",
                     os.path.join(d, "ready")], capture_output=True,
                    timeout=60)
                self.assertNotEqual(r.returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(d, "ready")))


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def processes_marked(mark):
    """The live processes whose environment holds DEVICE_SIM_TEST_MARK=mark
    (zombies not counted)."""
    wanted = ("DEVICE_SIM_TEST_MARK=" + mark).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                marked = wanted in f.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as f:
                alive = f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            continue
        if marked and alive:
            found.append(int(entry))
    return found


def mux_socket(sim):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sim.socket_path)
    return s


def mux_send(s, message, tag=1):
    body = plistlib.dumps(message)
    s.sendall(struct.pack("<IIII", len(body) + 16, 1, 8, tag) + body)


def mux_recv(s):
    """The tag and the plist of one usbmux reply."""
    length, _, _, tag = struct.unpack("<IIII", recv_all(s, 16))
    return tag, plistlib.loads(recv_all(s, length - 16))


def mux_connect(sim, port, device_id=1):
    """A connection to `port` of the device, through the simulator."""
    s = mux_socket(sim)
    mux_send(s, {"MessageType": "Connect", "DeviceID": device_id,
                 "PortNumber": ((port & 0xFF) << 8) | (port >> 8)})
    _, reply = mux_recv(s)
    if reply.get("Number") != 0:
        raise AssertionError("Connect to port %d refused: %r" % (port, reply))
    return s


def plist_send(s, message):
    body = plistlib.dumps(message)
    s.sendall(struct.pack(">I", len(body)) + body)


def plist_recv(s):
    (length,) = struct.unpack(">I", recv_all(s, 4))
    return plistlib.loads(recv_all(s, length))


def copy_service(sim):
    """A connection to the device's crash-report copy service (AFC), started
    the way the tools start it: the pair record's host id, a TLS session,
    StartService."""
    s = mux_socket(sim)
    mux_send(s, {"MessageType": "ReadPairRecord",
                 "PairRecordID": FIXTURE_UDID})
    record = plistlib.loads(mux_recv(s)[1]["PairRecordData"])
    s.close()
    lockdown = mux_connect(sim, LOCKDOWN_PORT)
    plist_send(lockdown, {"Request": "StartSession",
                          "HostID": record["HostID"],
                          "SystemBUID": record["SystemBUID"]})
    if not plist_recv(lockdown).get("EnableSessionSSL"):
        raise AssertionError("no TLS session")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with context.wrap_socket(lockdown) as tls:
        plist_send(tls, {"Request": "StartService",
                         "Service": "com.apple.crashreportcopymobile"})
        port = plist_recv(tls)["Port"]
    return mux_connect(sim, port)


def recv_all(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise AssertionError("connection ended early")
        out += chunk
    return out


if __name__ == "__main__":
    unittest.main()
