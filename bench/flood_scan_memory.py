#!/usr/bin/env python3
"""Peak resident memory of one scan against a device that floods its output.

    flood_scan_memory.py VELMORA_PC [--mb 50] [--fill a]

Fake libimobiledevice tools on a private PATH print a property list of MB
megabytes (one long string of the octal-escaped byte FILL; "001", a control
byte that JSON writes as six, makes the text no property list but the largest
raw text) for every run, and the crash-log tool leaves a
panic log of that size; a loopback stand-in service records what is uploaded.
Two scans, each by a fresh velmora-pc:

  runs     the lockdown domain reads as usual, every other run floods
           (two ideviceinfo domains, seven I/O Registry entries, the crash log);
  lockdown the lockdown read itself floods.

For each it prints the scan's status, the peak resident memory of velmora-pc
(VmHWM, Linux), the size of the upload and of the reply to the page. Linux
only; nothing is asserted.
"""

import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.request

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "tests", "fixtures",
                       "ideviceinfo-x-iphone6-iPhone7,2-ios11.4.xml")


def flood(mb, fill):
    return ("printf '<?xml version=\"1.0\"?>\\n<plist version=\"1.0\"><dict>"
            "<key>Panel_ID</key><string>'\n"
            f"head -c {mb * 1000 * 1000} /dev/zero | tr '\\0' '{fill}'\n"
            "printf '</string></dict></plist>\\n'\n")


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body)
    os.chmod(path, 0o755)


def make_tools(folder, mb, fill, lockdown_floods):
    if lockdown_floods:
        info = flood(mb, fill)
    else:
        info = ('case "$*" in\n  *-q*)\n' + flood(mb, fill) + ";;\n  *) cat '" +
                os.path.abspath(FIXTURE) + "' ;;\nesac\n")
    write_tool(folder, "ideviceinfo", info)
    write_tool(folder, "idevicediagnostics", flood(mb, fill))
    write_tool(folder, "idevicecrashreport",
               "for last; do :; done\n"
               f"head -c {mb * 1000 * 1000} /dev/zero | tr '\\0' 'p' > "
               '"$last/panic-full-1.ips"\n')


class Service(http.server.BaseHTTPRequestHandler):
    uploads = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        if self.path.startswith("/api/cable-log"):
            Service.uploads.append(length)
        body = b'{"ok":true,"resultId":"R1"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def scan(exe, service_url, tools):
    env = dict(os.environ, PATH=tools + ":/usr/bin:/bin")
    app = subprocess.Popen(
        [exe, "--port", "0", "--no-browser", "--server", service_url],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in app.stdout:
            m = re.search(r"http://127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            raise RuntimeError("velmora-pc printed no address")
        threading.Thread(target=lambda: app.stdout.read(), daemon=True).start()
        request = urllib.request.Request(
            f"http://127.0.0.1:{port}/api/local/scan",
            data=json.dumps({"token": "tok"}).encode(),
            headers={"Content-Type": "application/json"}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=600) as reply:
                status, body = reply.status, reply.read()
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read()
        return status, body, peak_kb(app.pid)
    finally:
        app.kill()
        app.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--fill", default="a")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    service_url = f"http://127.0.0.1:{server.server_address[1]}"
    for name, lockdown_floods in (("runs", False), ("lockdown", True)):
        tools = tempfile.mkdtemp(prefix="velmora-flood-")
        try:
            make_tools(tools, args.mb, args.fill, lockdown_floods)
            Service.uploads = []
            status, body, kb = scan(args.exe, service_url, tools)
            upload = Service.uploads[0] if Service.uploads else 0
            error = ""
            if status != 200:
                try:
                    error = json.loads(body).get("error", "")
                except ValueError:
                    error = body[:200]
            print(f"{name}: status {status}, peak resident {kb / 1024:.1f} MiB,"
                  f" upload {upload / 1e6:.2f} MB, reply {len(body) / 1e6:.2f}"
                  f" MB {error}")
        finally:
            shutil.rmtree(tools, ignore_errors=True)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
