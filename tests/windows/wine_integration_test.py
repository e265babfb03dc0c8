#!/usr/bin/env python3
"""The Windows build end to end under Wine.

Runs velmora-pc.exe --demo --no-browser --port 0 --server http://127.0.0.1:P
under Wine against the Linux velmora-dev-service, with a fake Apple Mobile
Device Service on TCP 127.0.0.1:27015 that lists one iPhone, and checks the
start-up line, the page, the status, an account sign-in, a demo scan with
lock check and the report address.

Usage: wine_integration_test.py --exe build-windows/src/main/velmora-pc.exe
           --wine build-windows/wine-run --dev-service PATH
Exit status 0 when every check passed. Every process and the fake service are
ended before it returns.
"""

import argparse
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

USBMUX_PORT = 27015
DEVICE_UDID = "00008030-0011223344556677"
DEVICE_PRODUCT_ID = 0x12A8  # an iPhone product id of Apple's
DEVICE_LOCATION_ID = 0x14100000

FAILURES = []


def check(condition, what):
    status = "ok  " if condition else "FAIL"
    print(f"  {status} {what}", flush=True)
    if not condition:
        FAILURES.append(what)
    return condition


def device_list_plist():
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
        '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        '<plist version="1.0">\n<dict>\n\t<key>DeviceList</key>\n\t<array>\n'
        "\t\t<dict>\n"
        "\t\t\t<key>DeviceID</key>\n\t\t\t<integer>7</integer>\n"
        "\t\t\t<key>MessageType</key>\n\t\t\t<string>Attached</string>\n"
        "\t\t\t<key>Properties</key>\n\t\t\t<dict>\n"
        "\t\t\t\t<key>ConnectionType</key>\n\t\t\t\t<string>USB</string>\n"
        "\t\t\t\t<key>DeviceID</key>\n\t\t\t\t<integer>7</integer>\n"
        f"\t\t\t\t<key>LocationID</key>\n\t\t\t\t<integer>{DEVICE_LOCATION_ID}</integer>\n"
        f"\t\t\t\t<key>ProductID</key>\n\t\t\t\t<integer>{DEVICE_PRODUCT_ID}</integer>\n"
        f"\t\t\t\t<key>SerialNumber</key>\n\t\t\t\t<string>{DEVICE_UDID}</string>\n"
        "\t\t\t</dict>\n\t\t</dict>\n\t</array>\n</dict>\n</plist>\n"
    ).encode()


class FakeUsbmux:
    """Answers each ListDevices request on 127.0.0.1:27015 with one device."""

    def __init__(self):
        self.requests = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A run right after another finds the port's old connections still in
        # TIME_WAIT; a live listener on it is still refused.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", USBMUX_PORT))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    header = self.read_exact(conn, 16)
                    length, version, kind, tag = struct.unpack("<IIII", header)
                    payload = self.read_exact(conn, length - 16)
                    self.requests.append((version, kind, tag, payload))
                    reply = device_list_plist()
                    conn.sendall(
                        struct.pack("<IIII", len(reply) + 16, 1, 8, tag) + reply
                    )
                except (OSError, struct.error, ValueError):
                    pass

    @staticmethod
    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ValueError("connection closed early")
            data += chunk
        return data

    def stop(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(timeout=5)


class LineReader:
    """Collects the lines a child prints on one stream."""

    def __init__(self, stream):
        self.lines = []
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self.pump, args=(stream,), daemon=True)
        self.thread.start()

    def pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cv:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.cv.notify_all()

    def wait_for(self, pattern, timeout):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


def http(method, url, body=None, timeout=60):
    data = None
    headers = {}
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", required=True, help="the build's wine-run")
    parser.add_argument("--dev-service", required=True)
    args = parser.parse_args()

    for path in (args.exe, args.wine, args.dev_service):
        if not os.path.exists(path):
            print(f"wine_integration_test: {path} is missing", file=sys.stderr)
            return 2
    exe = os.path.abspath(args.exe)
    wine = os.path.abspath(args.wine)
    # Programs under Wine run inside the build folder only.
    build_dir = os.path.dirname(wine)

    dev = pc = fake = None
    try:
        try:
            fake = FakeUsbmux()
        except OSError as e:
            print(
                f"wine_integration_test: cannot listen on 127.0.0.1:{USBMUX_PORT}: {e}",
                file=sys.stderr,
            )
            return 2

        dev = subprocess.Popen(
            [args.dev_service, "--port", "0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        dev_out = LineReader(dev.stdout)
        m = dev_out.wait_for(r"listening on (http://127\.0\.0\.1:(\d+))$", 10)
        if not check(m is not None, "the stand-in service starts"):
            return 1
        service = m.group(1)

        print("velmora-pc.exe under Wine", flush=True)
        started = time.monotonic()
        pc = subprocess.Popen(
            [wine, exe, "--demo", "--no-browser", "--port", "0",
             "--server", service],
            cwd=build_dir,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        pc_err = LineReader(pc.stderr)
        m = pc_err.wait_for(r"\[velmora-pc\] ", 60)
        line = m.string if m else ""
        startup = re.fullmatch(
            r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[velmora-pc\] Đang chạy tại "
            r"(http://127\.0\.0\.1:(\d+)) \(VPS: " + re.escape(service) +
            r", Demo: true\)",
            line,
        )
        if not check(startup is not None, f"start-up line: {line!r}"):
            return 1
        base = startup.group(1)
        print(f"  (started in {time.monotonic() - started:.1f} s)")

        status, headers, body = http("GET", base + "/")
        check(status == 200, "GET / answers 200")
        check(headers.get("Content-Type") == "text/html; charset=utf-8",
              "the page is HTML in UTF-8")
        check(headers.get("Cache-Control") == "no-store", "the page is not cached")
        check(body.lstrip().startswith(b"<!DOCTYPE html>"), "the page document")

        status, _, body = http("GET", base + "/api/local/status")
        st = json.loads(body)
        drv = st.get("driver") or {}
        check(status == 200 and st.get("ok") is True, "status answers ok")
        check(st.get("platform") == "windows", "platform is windows")
        check(drv.get("platform") == "windows", "driver platform is windows")
        check(drv.get("endpoint") == "tcp://127.0.0.1:27015",
              f"endpoint {drv.get('endpoint')!r}")
        check(drv.get("driverReady") is True, "driver is ready")
        devices = drv.get("devices") or []
        check(len(devices) == 1 and devices[0].get("udid") == DEVICE_UDID
              and devices[0].get("connectionType") == "USB",
              f"the one listed device, not the demo one: {devices!r}")
        check(drv.get("driverMessageVi")
              == "Driver Apple sẵn sàng · Đã nhận 1 iPhone qua cáp USB.",
              "Vietnamese driver message")
        check(drv.get("driverMessageEn")
              == "Apple driver ready · Detected 1 iPhone(s) via USB cable.",
              "English driver message")
        check(drv.get("cliToolsReady") is False,
              "no libimobiledevice tools under Wine")
        check(st.get("session") is None, "nobody signed in yet")
        check(any(kind == 8 and b"<string>ListDevices</string>" in payload
                  for _, kind, _, payload in fake.requests),
              "the fake service got a ListDevices request")

        status, _, body = http("POST", base + "/api/local/login",
                               {"nick": "demo", "password": "demo123"})
        login = json.loads(body)
        session = login.get("session") or {}
        check(status == 200 and login.get("ok") is True, "account sign-in")
        check(session.get("nick") == "demo" and session.get("quota") == 5,
              f"session {session!r}")
        token = session.get("token", "")

        status, _, body = http("POST", base + "/api/local/scan", {
            "udid": "", "demo": True, "withLockCheck": True, "lang": "vi",
            "autoOpenReport": False})
        scan = json.loads(body)
        payload = scan.get("payload") or {}
        check(status == 200 and scan.get("ok") is True,
              f"demo scan: {scan.get('error')!r}")
        check(payload.get("platform") == "windows"
              and payload.get("deviceId") == "velmora-pc-windows",
              "the cable log names the Windows client")
        lock = scan.get("lockCheck") or {}
        check(lock.get("ok") is True and lock.get("quota") == 4,
              f"lock check charged one check: {lock.get('quota')!r}")
        report = scan.get("serverReportUrl", "")
        parts = urllib.parse.urlsplit(report)
        query = urllib.parse.parse_qs(parts.query)
        check(report.startswith(service + "/report.html?")
              and query.get("token") == [token] and query.get("id"),
              f"report address {report!r}")
        check(bool(scan.get("summary")) and isinstance(scan.get("rows"), list),
              "the report's summary and rows")
        status, _, body = http("GET", report)
        check(status == 200 and len(body) > 0, "the report page opens")

        status, _, body = http("GET", base + "/api/local/status")
        st = json.loads(body)
        check((st.get("session") or {}).get("quota") == 4,
              "the stored session has the new quota")
        check(pc.poll() is None, "velmora-pc.exe still serving")
    finally:
        stop_process(pc)
        stop_process(dev)
        if fake is not None:
            fake.stop()

    if FAILURES:
        print(f"wine_integration_test: {len(FAILURES)} check(s) failed")
        return 1
    print("wine_integration_test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
