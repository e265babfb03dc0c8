#!/usr/bin/env python3
"""A simulated usbmux service with simulated iPhones behind it.

The libimobiledevice tools follow USBMUXD_SOCKET_ADDRESS, so pointing them at
this process lets the real ideviceinfo, idevicediagnostics, idevicecrashreport
and idevice_id read a device that exists only in a JSON file:

  python3 device_sim.py --listen UNIX:/path|HOST:PORT --device DEVICE.json
                        [--state DIR] [--ready-file FILE] [--trace FILE]

Once it listens it writes the value for USBMUXD_SOCKET_ADDRESS to the ready
file. Every connection is served on a thread of its own; SIGTERM (or SIGINT)
ends every connection and the process. The trace file gets one line per
protocol message, received (">") or sent ("<").

Layers served: the usbmux protocol (plist messages), the lockdown service on
port 62078 with its TLS session, the diagnostics relay, the crash-report mover
and the crash-report copy service (AFC). The device file format is described in
README.md beside this file.

Python 3 standard library only; certificates for the pair records are made once
with the openssl command line and kept in --state DIR (a temporary folder,
removed at exit, when none is given).
"""

import argparse
import base64
import contextlib
import copy
import datetime
import json
import os
import plistlib
import select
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
import uuid
import warnings

# TLS 1.0 is deprecated, and still what the tools offer an iOS 9 device.
warnings.filterwarnings("ignore", category=DeprecationWarning,
                        message=".*TLSv1.*")

LOCKDOWN_PORT = 62078
USBMUX_HEADER = struct.Struct("<IIII")  # length, version, message, tag
USBMUX_PLIST_MESSAGE = 8
AFC_MAGIC = b"CFA6LPAA"
AFC_HEADER = struct.Struct("<8sQQQQ")  # magic, entire, this, packet, operation

# AFC operations and status codes the crash-report copy uses.
AFC_OP_STATUS = 1
AFC_OP_DATA = 2
AFC_OP_READ_DIR = 3
AFC_OP_REMOVE_PATH = 8
AFC_OP_GET_FILE_INFO = 10
AFC_OP_FILE_OPEN = 13
AFC_OP_FILE_OPEN_RES = 14
AFC_OP_FILE_READ = 15
AFC_OP_FILE_CLOSE = 20
AFC_E_SUCCESS = 0
AFC_E_OP_NOT_SUPPORTED = 4
AFC_E_OBJECT_NOT_FOUND = 8
AFC_E_PERM_DENIED = 10

# usbmux result numbers.
MUX_OK = 0
MUX_BAD_COMMAND = 1
MUX_BAD_DEVICE = 2
MUX_CONNECTION_REFUSED = 3

SERVICE_DIAGNOSTICS = "com.apple.mobile.diagnostics_relay"
SERVICE_MOVER = "com.apple.crashreportmover"
SERVICE_COPY = "com.apple.crashreportcopymobile"
SERVICES = (SERVICE_DIAGNOSTICS, SERVICE_MOVER, SERVICE_COPY)

DEFAULT_MTIME_NS = 1700000000 * 1000000000

# The longest message a peer may announce (a usbmux packet, a lockdown or
# relay plist, an AFC packet), as usbmuxd caps its own packets: a longer one
# ends the connection instead of being waited for.
MAX_MESSAGE = 4 * 1024 * 1024


class Closed(Exception):
    """The peer closed the connection, or the simulator is stopping."""


class Stop(Exception):
    """SIGTERM or SIGINT: the simulator ends, undoing what it made."""


class Signals:
    """SIGTERM and SIGINT turned into Stop, raised only where the main thread
    waits: for an openssl run, or for the end once serving.

    Installed before anything is made that the exit has to undo (the state
    folder, the openssl runs, the socket). Anywhere else a signal is only
    noted and raised at the next wait, so that no step is cut in half (a
    child started whose id is lost, a folder made whose name is lost), and a
    second signal never cuts the clean-up short.
    """

    def __init__(self):
        self.requested = False
        self._waiting = False

    def install(self):
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)

    def _on_signal(self, *_):
        self.requested = True
        if self._waiting:
            self._waiting = False
            raise Stop()

    @contextlib.contextmanager
    def waiting(self):
        """A wait that a signal ends with Stop (at once if one came before)."""
        self._waiting = True
        try:
            # Checked once waiting is set: a signal now raises either here
            # or in the handler.
            if self.requested:
                raise Stop()
            yield
        finally:
            self._waiting = False


SIGNALS = Signals()


# ---------------------------------------------------------------- device file


def decode_value(value):
    """JSON value of a device file -> property-list value.

    JSON has no bytes or dates, so they are written as one-key objects:
    {"$data": BASE64}, {"$date": "YYYY-MM-DDTHH:MM:SSZ"}; {"$real": N} marks a
    real explicitly (a JSON number with a fraction or exponent is a real too).
    """
    if isinstance(value, dict):
        if len(value) == 1:
            (key, inner), = value.items()
            if key == "$data":
                return base64.b64decode("".join(inner.split()), validate=True)
            if key == "$date":
                return datetime.datetime.strptime(inner, "%Y-%m-%dT%H:%M:%SZ")
            if key == "$real":
                return float(inner)
        return {k: decode_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [decode_value(v) for v in value]
    return value


class CrashEntry:
    """One entry of a device's crash-log folder."""

    def __init__(self, desc, base_dir):
        self.name = desc["name"]
        if "/" in self.name or self.name in ("", ".", ".."):
            raise ValueError("bad crash-log entry name %r" % self.name)
        self.mtime_ns = int(desc.get("mtime_ns", DEFAULT_MTIME_NS))
        self.link = desc.get("link")
        self.unreadable = bool(desc.get("unreadable", False))
        self.children = None
        self.data = b""
        if "dir" in desc:
            self.children = [CrashEntry(c, base_dir) for c in desc["dir"]]
        elif self.link is not None:
            pass
        elif "file" in desc:
            with open(os.path.join(base_dir, desc["file"]), "rb") as f:
                self.data = f.read()
        elif "size" in desc:
            fill = desc.get("fill", "x").encode()
            size = int(desc["size"])
            self.data = (fill * (size // max(len(fill), 1) + 1))[:size]
        else:
            self.data = desc.get("text", "").encode()


class Device:
    """One simulated iPhone: what it answers and its fault switches."""

    def __init__(self, desc, base_dir):
        self.udid = desc["udid"]
        self.device_id = int(desc["device_id"])
        self.product_id = int(desc.get("product_id", 4776))
        self.location_id = int(desc.get("location_id", 0))
        self.domains = {k: decode_value(v)
                        for k, v in desc.get("domains", {}).items()}
        self.domains.setdefault("", {})
        self.ioregistry = {k: decode_value(v)
                           for k, v in desc.get("ioregistry", {}).items()}
        self.crash_logs = [CrashEntry(c, base_dir)
                           for c in desc.get("crash_logs", [])]
        faults = desc.get("faults", {})
        known = {"never_paired", "session_refused", "locked",
                 "gone_after_sessions", "delay_ms", "delay_services",
                 "no_ping", "old_ios"}
        unknown = set(faults) - known
        if unknown:
            raise ValueError("unknown fault switches: %s" % sorted(unknown))
        self.never_paired = bool(faults.get("never_paired", False))
        self.session_refused = bool(faults.get("session_refused", False))
        self.locked = bool(faults.get("locked", False))
        self.gone_after = faults.get("gone_after_sessions")
        self.delay = float(faults.get("delay_ms", 0)) / 1000.0
        self.delay_services = faults.get("delay_services")
        self.no_ping = bool(faults.get("no_ping", False))
        if faults.get("old_ios"):
            self.domains[""]["ProductVersion"] = str(faults["old_ios"])
        if self.locked:
            self.domains[""]["PasswordProtected"] = True
        # Run-time state, guarded by `lock`.
        self.lock = threading.Lock()
        self.sessions = 0
        self.gone = False
        self.ports = {}  # port -> service name
        self.next_port = 49152
        self.connections = set()
        self.host_id = None
        self.system_buid = None

    def product_version(self):
        return str(self.domains[""].get("ProductVersion", ""))

    def old_ios(self):
        try:
            return int(self.product_version().split(".")[0]) < 10
        except ValueError:
            return False

    def delays(self, layer):
        """Whether replies on `layer` ("lockdown" or a service name) wait."""
        if self.delay <= 0:
            return False
        return self.delay_services is None or layer in self.delay_services


def load_device_file(path, seen=()):
    """The devices of a device file, "include" entries resolved."""
    path = os.path.abspath(path)
    if path in seen:
        raise ValueError("device file includes itself: %s" % path)
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    base_dir = os.path.dirname(path)
    descs = []
    for desc in doc["devices"]:
        if "include" in desc:
            included = os.path.join(base_dir, desc["include"])
            base_descs = load_device_file(included, seen + (path,))
            merged = copy.deepcopy(base_descs[0])
            for key, value in desc.items():
                if key != "include":
                    merged[key] = value
            if "crash_logs" in desc:
                merged["_base_dir"] = base_dir
            desc = merged
        else:
            desc = dict(desc)
            # Files named inside are relative to the file that names them.
            desc.setdefault("_base_dir", base_dir)
        descs.append(desc)
    return descs


def make_devices(path):
    devices = []
    for desc in load_device_file(path):
        devices.append(Device(desc, desc.get("_base_dir",
                                             os.path.dirname(path))))
    ids = [d.device_id for d in devices]
    if len(set(ids)) != len(ids):
        raise ValueError("two devices share a device_id")
    return devices


# --------------------------------------------------------------- certificates


OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Simulated Device
[root]
basicConstraints = CA:TRUE
[leaf]
basicConstraints = CA:FALSE
"""


def run_openssl(args, cwd):
    """One openssl step, to its end or until a signal stops the simulator.

    In a session of its own, so that a terminal's Ctrl-C reaches the
    simulator alone, and the simulator kills the step's whole group on its
    way out: nothing it started outlives it.
    """
    proc = subprocess.Popen(["openssl"] + args, cwd=cwd,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        with SIGNALS.waiting():
            _, err = proc.communicate()
    finally:
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        proc.stderr.close()
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(
            proc.returncode, ["openssl"] + args, stderr=err)


def ensure_certificates(state_dir):
    """Root, host and device certificates in state_dir/certs.

    One RSA key serves all three (nobody here checks that they differ, and
    making keys is the slow part). The root certificate carries only
    basicConstraints CA:TRUE: the tools present it as their client
    certificate, and a key usage limited to certificate signing would make a
    TLS server refuse it. Made in a folder of its own and renamed into place,
    so that simulators sharing a state folder never see half a set.
    """
    certs = os.path.join(state_dir, "certs")
    if os.path.exists(os.path.join(certs, "device.pub")):
        return certs
    os.makedirs(state_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="certs-", dir=state_dir)
    try:
        with open(os.path.join(work, "openssl.cnf"), "w") as f:
            f.write(OPENSSL_CONFIG)
        run_openssl(["genrsa", "-out", "key.pem", "2048"], work)
        run_openssl(["req", "-x509", "-new", "-key", "key.pem", "-config",
                     "openssl.cnf", "-extensions", "root", "-days", "3650",
                     "-subj", "/CN=Simulated Root", "-out", "root.pem"], work)
        for serial, name in enumerate(("host", "device"), start=1):
            run_openssl(["req", "-new", "-key", "key.pem", "-config",
                         "openssl.cnf", "-subj", "/CN=Simulated " + name,
                         "-out", name + ".csr"], work)
            run_openssl(["x509", "-req", "-in", name + ".csr", "-CA",
                         "root.pem", "-CAkey", "key.pem", "-set_serial",
                         str(serial), "-days", "3650", "-extfile",
                         "openssl.cnf", "-extensions", "leaf",
                         "-out", name + ".pem"], work)
        run_openssl(["rsa", "-in", "key.pem", "-RSAPublicKey_out",
                     "-out", "device.pub"], work)
        try:
            os.rename(work, certs)
        except OSError:
            if not os.path.exists(os.path.join(certs, "device.pub")):
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return certs


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ------------------------------------------------------------------ transport


class Channel:
    """A connection's byte stream: plain, or TLS once a session starts.

    TLS runs over memory buffers fed with whole records, so that when the
    client ends TLS with its close_notify the plain-text bytes after it are
    still ours to read. No close_notify is ever sent back: the tools do not
    read it and would take it for the next message.
    """

    def __init__(self, sim, sock):
        self.sim = sim
        self.sock = sock
        # Bytes received and not yet consumed: bytearrays, which grow at the
        # end and shrink at the front without copying what they hold.
        self.buf = bytearray()
        self.tls = None
        self.tls_in = None
        self.tls_out = None
        self.plain = bytearray()  # decrypted bytes not yet consumed

    @staticmethod
    def _take(buf, n):
        out = bytes(buf[:n])
        del buf[:n]
        return out

    def _recv_raw(self, n):
        while len(self.buf) < n:
            if self.sim.stopping.is_set():
                raise Closed()
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                raise Closed()
            if not chunk:
                raise Closed()
            self.buf += chunk
        return self._take(self.buf, n)

    def _send_raw(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            raise Closed()

    def _flush_tls(self):
        pending = self.tls_out.read()
        if pending:
            self._send_raw(pending)

    def _tls_record(self):
        head = self._recv_raw(5)
        (length,) = struct.unpack(">H", head[3:5])
        return head + self._recv_raw(length)

    def start_tls(self, context):
        self.tls_in = ssl.MemoryBIO()
        self.tls_out = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.tls_in, self.tls_out,
                                    server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush_tls()
                self.tls_in.write(self._tls_record())
        self._flush_tls()

    def recv(self, n):
        """Exactly n bytes; while TLS is on, a close_notify switches back to
        plain text between messages."""
        while self.tls is not None and len(self.plain) < n:
            try:
                data = self.tls.read(65536)
                if data:
                    self.plain += data
                    continue
                raise ssl.SSLZeroReturnError()
            except ssl.SSLWantReadError:
                self.tls_in.write(self._tls_record())
            except ssl.SSLZeroReturnError:
                self.tls = None
            except ssl.SSLError:
                raise Closed()
        # With TLS still on, `plain` holds all n; after a close_notify it
        # holds what came before it, and the rest is plain text.
        head = self._take(self.plain, min(n, len(self.plain)))
        if len(head) < n:
            head += self._recv_raw(n - len(head))
        return head

    def send(self, data):
        if self.tls is not None:
            try:
                self.tls.write(data)
            except ssl.SSLError:
                raise Closed()
            self._flush_tls()
        else:
            self._send_raw(data)

    def recv_plist(self):
        (length,) = struct.unpack(">I", self.recv(4))
        if length > MAX_MESSAGE:
            raise Closed("plist of %d bytes announced" % length)
        return plistlib.loads(self.recv(length))

    def send_plist(self, value):
        body = plistlib.dumps(value, fmt=plistlib.FMT_XML)
        self.send(struct.pack(">I", len(body)) + body)


# ------------------------------------------------------------------ simulator


def summary(message):
    """A short one-line form of a plist message for the trace."""
    parts = []
    for key in ("MessageType", "Request", "Type", "Domain", "Key", "Service",
                "EntryName", "Port", "PortNumber", "DeviceID", "Number",
                "Error", "Result", "Status", "PairRecordID"):
        if isinstance(message, dict) and key in message:
            value = message[key]
            if key == "PortNumber":
                value = swap16(value)
            parts.append("%s=%s" % (key, value))
    if isinstance(message, dict):
        for key in ("DeviceList", "Value", "Diagnostics"):
            if key in message and isinstance(message[key], (list, dict)):
                parts.append("%s=(%d)" % (key, len(message[key])))
        for key in ("BUID", "PairRecordData", "SessionID"):
            if key in message:
                parts.append(key)
    return " ".join(parts)


def swap16(value):
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF)


class Simulator:
    def __init__(self, devices, state_dir, trace_path):
        self.devices = devices
        self.state_dir = state_dir
        self.stopping = threading.Event()
        self.certs = ensure_certificates(state_dir)
        # The trace file, None once closed; written under trace_lock.
        self.trace_lock = threading.Lock()
        self.trace_file = open(trace_path, "a", buffering=1,
                               encoding="utf-8") if trace_path else None
        self.conn_lock = threading.Lock()
        self.conn_count = 0
        self.open_socks = set()
        self.threads = []
        self.listener = None
        self.acceptor = None
        self.buid = self._load_buid()
        self._contexts = {}
        self.pair_host_id = str(uuid.uuid5(uuid.NAMESPACE_URL,
                                           "host:" + self.buid)).upper()

    def _load_buid(self):
        path = os.path.join(self.state_dir, "buid")
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(str(uuid.uuid4()).upper())
        with open(path) as f:
            return f.read().strip()

    def trace(self, conn_id, layer, direction, text):
        line = "%.3f c%d %s %s %s\n" % (time.time(), conn_id, layer,
                                        direction, text)
        with self.trace_lock:
            # A connection that outlives shutdown() writes nothing.
            if self.trace_file is not None:
                self.trace_file.write(line)

    def tls_context(self, old_ios):
        if old_ios not in self._contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(self.certs, "device.pem"),
                                os.path.join(self.certs, "key.pem"))
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            if old_ios:
                ctx.maximum_version = ssl.TLSVersion.TLSv1
            self._contexts[old_ios] = ctx
        return self._contexts[old_ios]

    def pair_record(self, device):
        certs = self.certs
        record = {
            "DeviceCertificate": read_bytes(os.path.join(certs, "device.pem")),
            "HostCertificate": read_bytes(os.path.join(certs, "host.pem")),
            "HostPrivateKey": read_bytes(os.path.join(certs, "key.pem")),
            "RootCertificate": read_bytes(os.path.join(certs, "root.pem")),
            "RootPrivateKey": read_bytes(os.path.join(certs, "key.pem")),
            "HostID": self.pair_host_id,
            "SystemBUID": self.buid,
            "EscrowBag": b"\x00" * 32,
            "WiFiMACAddress": str(device.domains[""].get("WiFiAddress",
                                                         "00:00:00:00:00:00")),
        }
        return plistlib.dumps(record, fmt=plistlib.FMT_BINARY)

    def find_device(self, udid=None, device_id=None):
        for d in self.devices:
            if udid is not None and d.udid == udid:
                return d
            if device_id is not None and d.device_id == device_id:
                return d
        return None

    # -- serving

    def start(self, listener):
        """Accepts connections on `listener` on a thread of its own."""
        self.listener = listener
        self.acceptor = threading.Thread(target=self.serve, args=(listener,),
                                         daemon=True)
        self.acceptor.start()

    def serve(self, listener):
        listener.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            with self.conn_lock:
                self.conn_count += 1
                conn_id = self.conn_count
                self.open_socks.add(sock)
            t = threading.Thread(target=self.handle, args=(sock, conn_id),
                                 daemon=True)
            self.threads = [x for x in self.threads if x.is_alive()]
            self.threads.append(t)
            t.start()

    def shutdown(self):
        self.stopping.set()
        # Once the acceptor has ended no connection starts, and every open
        # one is in open_socks.
        if self.acceptor is not None:
            self.acceptor.join()
            self.listener.close()
        with self.conn_lock:
            socks = list(self.open_socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=5)
        with self.trace_lock:
            if self.trace_file is not None:
                self.trace_file.close()
                self.trace_file = None

    def handle(self, sock, conn_id):
        try:
            self.serve_usbmux(Channel(self, sock), conn_id)
        except Closed as e:
            if e.args:  # the simulator ended it
                self.trace(conn_id, "sim", "!", e.args[0])
        except Exception as e:  # a fault of the simulator: show it, go on
            self.trace(conn_id, "sim", "!", "error %r" % (e,))
            print("device_sim: connection %d: %r" % (conn_id, e),
                  file=sys.stderr)
        finally:
            self.trace(conn_id, "usbmux", "!", "closed")
            with self.conn_lock:
                self.open_socks.discard(sock)
            for d in self.devices:
                with d.lock:
                    d.connections.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    # -- usbmux

    def send_mux(self, ch, conn_id, tag, message):
        body = plistlib.dumps(message, fmt=plistlib.FMT_XML)
        self.trace(conn_id, "usbmux", "<", summary(message))
        ch.send(USBMUX_HEADER.pack(len(body) + 16, 1, USBMUX_PLIST_MESSAGE,
                                   tag) + body)

    def result(self, ch, conn_id, tag, number):
        self.send_mux(ch, conn_id, tag,
                      {"MessageType": "Result", "Number": number})

    def device_entry(self, d):
        return {
            "DeviceID": d.device_id,
            "MessageType": "Attached",
            "Properties": {
                "ConnectionSpeed": 480000000,
                "ConnectionType": "USB",
                "DeviceID": d.device_id,
                "LocationID": d.location_id,
                "ProductID": d.product_id,
                "SerialNumber": d.udid,
            },
        }

    def present(self):
        out = []
        for d in self.devices:
            with d.lock:
                if not d.gone:
                    out.append(d)
        return out

    def serve_usbmux(self, ch, conn_id):
        while True:
            length, version, message, tag = USBMUX_HEADER.unpack(ch.recv(16))
            if length < 16 or length > MAX_MESSAGE:
                raise Closed("usbmux packet of %d bytes announced" % length)
            payload = ch.recv(length - 16)
            if message != USBMUX_PLIST_MESSAGE:
                self.trace(conn_id, "usbmux", ">", "message type %d" % message)
                self.result(ch, conn_id, tag, MUX_BAD_COMMAND)
                continue
            request = plistlib.loads(payload)
            self.trace(conn_id, "usbmux", ">", summary(request))
            kind = request.get("MessageType")
            if kind == "ListDevices":
                # No top-level MessageType: libusbmuxd would take the reply
                # for an event.
                self.send_mux(ch, conn_id, tag, {"DeviceList": [
                    self.device_entry(d) for d in self.present()]})
            elif kind == "Listen":
                self.result(ch, conn_id, tag, MUX_OK)
                for d in self.present():
                    self.send_mux(ch, conn_id, 0, self.device_entry(d))
                while True:  # events only; held until the client closes
                    ch.recv(1)
            elif kind == "ReadBUID":
                self.send_mux(ch, conn_id, tag, {"BUID": self.buid})
            elif kind == "ReadPairRecord":
                d = self.find_device(udid=request.get("PairRecordID"))
                if d is None or d.never_paired:
                    self.result(ch, conn_id, tag, MUX_BAD_DEVICE)
                else:
                    self.send_mux(ch, conn_id, tag,
                                  {"PairRecordData": self.pair_record(d)})
            elif kind in ("SavePairRecord", "DeletePairRecord"):
                # A real host keeps it; this simulated host keeps nothing, so
                # a device that was never paired stays so.
                self.result(ch, conn_id, tag, MUX_OK)
            elif kind == "Connect":
                self.connect(ch, conn_id, tag, request)
                return
            else:
                self.result(ch, conn_id, tag, MUX_BAD_COMMAND)

    def connect(self, ch, conn_id, tag, request):
        d = self.find_device(device_id=request.get("DeviceID"))
        port = swap16(int(request.get("PortNumber", 0)))
        if d is None:
            self.result(ch, conn_id, tag, MUX_BAD_DEVICE)
            return
        with d.lock:
            gone = d.gone
            service = d.ports.get(port)
            if not gone:
                d.connections.add(ch.sock)
        if gone or (port != LOCKDOWN_PORT and service is None):
            self.result(ch, conn_id, tag, MUX_CONNECTION_REFUSED)
            return
        self.result(ch, conn_id, tag, MUX_OK)
        if port == LOCKDOWN_PORT:
            Lockdown(self, d, ch, conn_id).serve()
        elif service == SERVICE_DIAGNOSTICS:
            Diagnostics(self, d, ch, conn_id).serve()
        elif service == SERVICE_MOVER:
            self.serve_mover(d, ch, conn_id)
        elif service == SERVICE_COPY:
            Afc(self, d, ch, conn_id).serve()

    def unplug(self, d):
        """The device goes away: its connections drop, it leaves the list."""
        with d.lock:
            d.gone = True
            socks = list(d.connections)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve_mover(self, d, ch, conn_id):
        if d.no_ping:
            self.trace(conn_id, "mover", "<", "(no ping)")
            while True:
                ch.recv(1)
        if d.delays(SERVICE_MOVER):
            self.stopping.wait(d.delay)
        self.trace(conn_id, "mover", "<", "ping")
        ch.send(b"ping")
        try:
            while True:
                ch.recv(1)
        except Closed:
            pass


class Lockdown:
    """The lockdown service of one device on one connection."""

    def __init__(self, sim, device, ch, conn_id):
        self.sim = sim
        self.d = device
        self.ch = ch
        self.conn_id = conn_id
        self.session = None

    def reply(self, request, message):
        message = dict(message)
        message.setdefault("Request", request.get("Request", ""))
        if self.d.delays("lockdown"):
            self.sim.stopping.wait(self.d.delay)
        self.sim.trace(self.conn_id, "lockdown", "<", summary(message))
        self.ch.send_plist(message)

    def serve(self):
        while True:
            request = self.ch.recv_plist()
            self.sim.trace(self.conn_id, "lockdown", ">", summary(request))
            name = request.get("Request")
            handler = getattr(self, "do_" + str(name), None)
            if handler is None:
                self.reply(request, {"Error": "UnknownRequest"})
                continue
            if handler(request) is False:
                return

    def do_QueryType(self, request):
        self.reply(request, {"Type": "com.apple.mobile.lockdown"})

    def do_GetValue(self, request):
        domain = request.get("Domain", "")
        key = request.get("Key")
        answer = {}
        if "Domain" in request:
            answer["Domain"] = domain
        if key is not None:
            answer["Key"] = key
        values = self.d.domains.get(domain)
        if key == "DevicePublicKey" and not domain:
            answer["Value"] = read_bytes(os.path.join(self.sim.certs,
                                                      "device.pub"))
        elif values is None or (key is not None and key not in values):
            answer["Error"] = "MissingValue"
        else:
            answer["Value"] = values if key is None else values[key]
        self.reply(request, answer)

    def do_ValidatePair(self, request):
        if self.d.never_paired or self.d.session_refused:
            self.reply(request, {"Error": "InvalidHostID"})
        else:
            self.reply(request, {"Result": "Success"})

    def do_Pair(self, request):
        # The simulated user never answers the trust dialog.
        error = ("PasswordProtected" if self.d.locked
                 else "PairingDialogResponsePending")
        self.reply(request, {"Error": error})

    def do_StartSession(self, request):
        d = self.d
        with d.lock:
            d.sessions += 1
            count = d.sessions
        if d.gone_after is not None and count > int(d.gone_after):
            self.sim.trace(self.conn_id, "lockdown", "!", "device unplugged")
            self.sim.unplug(d)
            return False
        if (d.never_paired or d.session_refused or
                request.get("HostID") != self.sim.pair_host_id):
            self.reply(request, {"Error": "InvalidHostID"})
            return True
        self.session = str(uuid.uuid4()).upper()
        self.reply(request, {"SessionID": self.session,
                             "EnableSessionSSL": True})
        try:
            self.ch.start_tls(self.sim.tls_context(d.old_ios()))
        except ssl.SSLError as e:
            self.sim.trace(self.conn_id, "lockdown", "!", "TLS: %s" % e)
            return False
        self.sim.trace(self.conn_id, "lockdown", "!", "TLS %s %s" % (
            self.ch.tls.version(), self.ch.tls.cipher()[0]))
        return True

    def do_StopSession(self, request):
        self.session = None
        self.reply(request, {"Result": "Success"})

    def do_StartService(self, request):
        service = request.get("Service")
        if self.session is None:
            self.reply(request, {"Error": "NoRunningSession"})
            return
        if service not in SERVICES:
            self.reply(request, {"Error": "InvalidService"})
            return
        with self.d.lock:
            port = self.d.next_port
            self.d.next_port += 1
            self.d.ports[port] = service
        self.reply(request, {"Service": service, "Port": port})

    def do_Goodbye(self, request):
        self.reply(request, {"Result": "Success"})
        return False

    def do_SetValue(self, request):
        self.reply(request, {"Result": "Success"})


class Diagnostics:
    """The diagnostics relay: I/O Registry entries by name."""

    def __init__(self, sim, device, ch, conn_id):
        self.sim = sim
        self.d = device
        self.ch = ch
        self.conn_id = conn_id

    def reply(self, message):
        if self.d.delays(SERVICE_DIAGNOSTICS):
            self.sim.stopping.wait(self.d.delay)
        self.sim.trace(self.conn_id, "diagnostics", "<", summary(message))
        self.ch.send_plist(message)

    def serve(self):
        while True:
            request = self.ch.recv_plist()
            self.sim.trace(self.conn_id, "diagnostics", ">", summary(request))
            name = request.get("Request")
            if name == "IORegistry":
                entry = self.d.ioregistry.get(request.get("EntryName", ""))
                if entry is None:
                    self.reply({"Status": "Failure"})
                else:
                    self.reply({"Status": "Success",
                                "Diagnostics": {"IORegistry": entry}})
            elif name == "Goodbye":
                self.reply({"Status": "Success"})
                return
            else:
                self.reply({"Status": "UnknownRequest"})


class Afc:
    """The crash-report copy service: a read-only AFC file system."""

    def __init__(self, sim, device, ch, conn_id):
        self.sim = sim
        self.d = device
        self.ch = ch
        self.conn_id = conn_id
        self.handles = {}
        self.next_handle = 1

    def lookup(self, path):
        """The entry at `path` ("." is the folder itself: a list)."""
        parts = [p for p in path.split("/") if p not in ("", ".")]
        entries = self.d.crash_logs
        node = None
        for part in parts:
            if entries is None:
                return None
            node = next((e for e in entries if e.name == part), None)
            if node is None:
                return None
            entries = node.children
        return node if parts else entries

    def send(self, packet_num, operation, data=b"", payload=b""):
        if self.d.delays(SERVICE_COPY):
            self.sim.stopping.wait(self.d.delay)
        header_len = AFC_HEADER.size + len(data)
        self.ch.send(AFC_HEADER.pack(AFC_MAGIC, header_len + len(payload),
                                     header_len, packet_num, operation)
                     + data + payload)

    def status(self, packet_num, code):
        self.sim.trace(self.conn_id, "afc", "<", "STATUS %d" % code)
        self.send(packet_num, AFC_OP_STATUS, struct.pack("<Q", code))

    def serve(self):
        while True:
            magic, entire, this, packet_num, op = AFC_HEADER.unpack(
                self.ch.recv(AFC_HEADER.size))
            if magic != AFC_MAGIC or this < AFC_HEADER.size or entire < this:
                raise Closed("bad AFC header")
            if entire > MAX_MESSAGE:
                raise Closed("AFC packet of %d bytes announced" % entire)
            data = self.ch.recv(this - AFC_HEADER.size)
            self.ch.recv(entire - this)  # no operation used here sends one
            self.operation(packet_num, op, data)

    def operation(self, packet_num, op, data):
        trace = lambda text: self.sim.trace(self.conn_id, "afc", ">", text)
        if op == AFC_OP_READ_DIR:
            path = data.rstrip(b"\0").decode("utf-8", "replace")
            trace("READ_DIR %s" % path)
            node = self.lookup(path)
            children = node if isinstance(node, list) else (
                node.children if node is not None else None)
            if children is None:
                self.status(packet_num, AFC_E_OBJECT_NOT_FOUND)
                return
            names = [".", ".."] + [e.name for e in children]
            self.sim.trace(self.conn_id, "afc", "<",
                           "DATA %d names" % len(names))
            self.send(packet_num, AFC_OP_DATA,
                      payload=b"".join(n.encode() + b"\0" for n in names))
        elif op == AFC_OP_GET_FILE_INFO:
            path = data.rstrip(b"\0").decode("utf-8", "replace")
            trace("GET_FILE_INFO %s" % path)
            node = self.lookup(path)
            if node is None or isinstance(node, list):
                self.status(packet_num, AFC_E_OBJECT_NOT_FOUND)
                return
            if node.children is not None:
                info = [("st_size", "%d" % (68 * len(node.children))),
                        ("st_blocks", "0"), ("st_nlink", "2"),
                        ("st_ifmt", "S_IFDIR")]
            elif node.link is not None:
                info = [("st_size", "%d" % len(node.link)),
                        ("st_blocks", "0"), ("st_nlink", "1"),
                        ("st_ifmt", "S_IFLNK"), ("LinkTarget", node.link)]
            else:
                info = [("st_size", "%d" % len(node.data)),
                        ("st_blocks", "%d" % ((len(node.data) + 511) // 512)),
                        ("st_nlink", "1"), ("st_ifmt", "S_IFREG")]
            info += [("st_mtime", "%d" % node.mtime_ns),
                     ("st_birthtime", "%d" % node.mtime_ns)]
            self.sim.trace(self.conn_id, "afc", "<", "DATA file info")
            self.send(packet_num, AFC_OP_DATA, payload=b"".join(
                k.encode() + b"\0" + v.encode() + b"\0" for k, v in info))
        elif op == AFC_OP_FILE_OPEN:
            path = data[8:].rstrip(b"\0").decode("utf-8", "replace")
            trace("FILE_OPEN %s" % path)
            node = self.lookup(path)
            if node is None or isinstance(node, list) or \
                    node.children is not None or node.link is not None:
                self.status(packet_num, AFC_E_OBJECT_NOT_FOUND)
                return
            if node.unreadable:
                self.status(packet_num, AFC_E_PERM_DENIED)
                return
            handle = self.next_handle
            self.next_handle += 1
            self.handles[handle] = [node.data, 0]
            self.sim.trace(self.conn_id, "afc", "<", "FILE_OPEN_RES %d" %
                           handle)
            self.send(packet_num, AFC_OP_FILE_OPEN_RES,
                      struct.pack("<Q", handle))
        elif op == AFC_OP_FILE_READ:
            handle, size = struct.unpack("<QQ", data[:16])
            trace("FILE_READ %d %d" % (handle, size))
            state = self.handles.get(handle)
            if state is None:
                self.status(packet_num, AFC_E_OBJECT_NOT_FOUND)
                return
            chunk = state[0][state[1]:state[1] + size]
            state[1] += len(chunk)
            self.sim.trace(self.conn_id, "afc", "<", "DATA %d bytes" %
                           len(chunk))
            self.send(packet_num, AFC_OP_DATA, payload=chunk)
        elif op == AFC_OP_FILE_CLOSE:
            (handle,) = struct.unpack("<Q", data[:8])
            trace("FILE_CLOSE %d" % handle)
            self.handles.pop(handle, None)
            self.status(packet_num, AFC_E_SUCCESS)
        elif op == AFC_OP_REMOVE_PATH:
            # The copy is read-only here: removal succeeds and changes
            # nothing, so that every run sees the same folder.
            trace("REMOVE_PATH %s" % data.rstrip(b"\0").decode("utf-8",
                                                                "replace"))
            self.status(packet_num, AFC_E_SUCCESS)
        else:
            trace("operation %d" % op)
            self.status(packet_num, AFC_E_OP_NOT_SUPPORTED)


# ----------------------------------------------------------------------- main


def listen(desc):
    """A listening socket for UNIX:/path or HOST:PORT, and the address value
    a client puts in USBMUXD_SOCKET_ADDRESS to reach it."""
    if desc.startswith("UNIX:"):
        path = desc[len("UNIX:"):]
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        os.chmod(path, 0o666)
        s.listen(64)
        return s, "UNIX:" + path, path
    host, _, port = desc.rpartition(":")
    host = host.strip("[]") or "127.0.0.1"
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(port)))
    s.listen(64)
    bound = s.getsockname()[1]
    shown = "[%s]" % host if family == socket.AF_INET6 else host
    return s, "%s:%d" % (shown, bound), None


def write_ready(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(value + "\n")
    os.replace(tmp, path)


def main(argv=None):
    # First of all: from here on a signal ends the simulator through the
    # clean-up below, whatever it is doing.
    SIGNALS.install()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True,
                        help="UNIX:/path or HOST:PORT (port 0 picks one)")
    parser.add_argument("--device", required=True, help="device file (JSON)")
    parser.add_argument("--state", help="folder for certificates and ids")
    parser.add_argument("--ready-file", help="gets the address once listening")
    parser.add_argument("--trace", help="one line per protocol message")
    args = parser.parse_args(argv)

    devices = make_devices(args.device)
    own_state = args.state is None
    state_dir = tempfile.mkdtemp(prefix="device-sim-") if own_state \
        else args.state
    sim = None
    socket_path = None
    try:
        os.makedirs(state_dir, exist_ok=True)
        sim = Simulator(devices, state_dir, args.trace)
        listener, address, socket_path = listen(args.listen)
        sim.start(listener)
        if args.ready_file:
            write_ready(args.ready_file, address)
        with SIGNALS.waiting():
            while True:
                time.sleep(0.5)
    except Stop:
        pass
    finally:
        if sim is not None:
            sim.shutdown()
        if socket_path and os.path.exists(socket_path):
            os.unlink(socket_path)
        if own_state:
            shutil.rmtree(state_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
