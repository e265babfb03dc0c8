#!/usr/bin/env python3
"""Turns one scripts/bench run into the results table.

    results_table.py RUN_FOLDER RESULTS_MD

RUN_FOLDER holds the Google Benchmark JSON of each *_bench program (NAME.json)
and status_bench.json. Prints the table and writes it, with the machine's core
count and load, to RESULTS_MD.
"""

import datetime
import json
import os
import platform
import sys


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def bench(doc, prefix):
    """The first benchmark entry whose name starts with `prefix`."""
    if not doc:
        return None
    for entry in doc.get("benchmarks", []):
        if entry.get("name", "").startswith(prefix) and not entry.get(
                "error_occurred"):
            return entry
    return None


def median_or_only(doc, name):
    """The benchmark `name`: the median of its repetitions when it was
    repeated, else its one entry."""
    if not doc:
        return None
    only = None
    for entry in doc.get("benchmarks", []):
        if entry.get("run_name", entry.get("name")) != name or entry.get(
                "error_occurred"):
            continue
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                return entry
        elif only is None:
            only = entry
    return only


def mbps(entry):
    return entry["bytes_per_second"] / 1e6 if entry else None


def fmt(value, unit=""):
    if value is None:
        return "n/a"
    if abs(value) >= 100:
        text = f"{value:,.0f}"
    elif abs(value) >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return f"{text} {unit}".strip()


def main():
    folder, results_md = sys.argv[1], sys.argv[2]
    rows = []  # figure, ours, peer, ratio, goal, met

    def add(figure, ours, peer, ratio, goal, met):
        verdict = "n/a" if met is None else ("yes" if met else "**no**")
        rows.append((figure, ours, peer, ratio, goal, verdict))

    plist = load(folder, "plist_bench")
    for name in ("lockdown_info", "ioreg", "ioreg_big"):
        reader = mbps(median_or_only(plist, "ParsePlistBytes/" + name))
        expat = mbps(median_or_only(plist, "expat_empty_handlers/" + name))
        libplist = mbps(median_or_only(plist, "libplist_from_xml/" + name))
        if reader and expat:
            add(f"plist reading, {name}: reader vs raw expat",
                fmt(reader, "MB/s"), fmt(expat, "MB/s"),
                f"{reader / expat:.2f}x", ">= 1x", reader / expat >= 1)
        if reader and libplist:
            add(f"plist reading, {name}: reader vs libplist",
                fmt(reader, "MB/s"), fmt(libplist, "MB/s"),
                f"{reader / libplist:.2f}x", ">= 2x",
                reader / libplist >= 2)

    listing = bench(load(folder, "usbmux_bench"),
                    "BM_ListingBesideBareExchange")
    ours_listing = None
    if listing:
        ours_listing = listing["ours_median_us"]
        add("usbmux listing (median): ours vs bare socket exchange",
            fmt(ours_listing, "µs"), fmt(listing["bare_median_us"], "µs"),
            f"{listing['median_ratio']:.3f}x", "<= 1.05x",
            listing["median_ratio"] <= 1.05)
        add("usbmux listing (p99): ours vs bare socket exchange",
            fmt(listing["ours_p99_us"], "µs"),
            fmt(listing["bare_p99_us"], "µs"),
            f"{listing['ours_p99_us'] / listing['bare_p99_us']:.2f}x", "",
            None)
    lib = bench(load(folder, "libusbmuxd_bench"), "BM_ListingBesideLibusbmuxd")
    if lib:
        add("usbmux listing (median): ours vs libusbmuxd "
            "usbmuxd_get_device_list", fmt(lib["ours_median_us"], "µs"),
            fmt(lib["libusbmuxd_median_us"], "µs"),
            f"{lib['median_ratio']:.2f}x", "", None)

    status = load(folder, "status_bench") or {}
    if status:
        p50 = status["statusP50Us"]
        add("status endpoint p50 (real binary) vs one usbmux listing",
            fmt(p50, "µs"), fmt(ours_listing, "µs"),
            f"{p50 / ours_listing:.2f}x" if ours_listing else "n/a",
            "<= 2x", p50 <= 2 * ours_listing if ours_listing else None)
        add("status endpoint p99", fmt(status["statusP99Us"], "µs"), "", "",
            "", None)
        overhead = status["demoScanOverheadUs"]
        add("demo scan p50 vs the service's own upload time",
            fmt(status["demoScanP50Us"], "µs"),
            fmt(status["serviceUploadP50Us"], "µs"),
            f"overhead {fmt(overhead / 1000, 'ms')}", "overhead <= 2 ms",
            overhead <= 2000)

    tools = load(folder, "real_tool_scan_bench")
    if tools:
        add("real-tool scan of the simulated iPhone (median): through "
            "velmora-pc vs the same tool runs bare",
            fmt(tools["realToolScanP50Us"] / 1000, "ms"),
            fmt(tools["bareToolRunsP50Us"] / 1000, "ms"),
            f"{tools['ratio']:.3f}x", "<= 1.05x", tools["ratio"] <= 1.05)

    payload = load(folder, "payload_bench")
    write = mbps(bench(payload, "BM_WriteCableLog"))
    boost = mbps(bench(payload, "BM_PeerBoostJsonSerialize"))
    both = mbps(bench(payload, "BM_BuildAndWriteCableLog"))
    if write:
        add("writing a maximal cable log: ours vs Boost.JSON serialize",
            fmt(write, "MB/s"), fmt(boost, "MB/s"),
            f"{write / boost:.2f}x" if boost else "n/a", "", None)
    if both:
        add("building and writing a maximal cable log", fmt(both, "MB/s"), "",
            "", "", None)

    if status:
        idle = status["idleRssKb"] / 1024
        peak = status["peakRssKb"] / 1024
        if "idleBeforeSignInRssKb" in status:
            before = status["idleBeforeSignInRssKb"] / 1024
            add("idle resident memory, before any service exchange",
                fmt(before, "MB"), "", "", "<= 5 MB", before <= 5)
        add("idle resident memory, after sign-in (TLS stack loaded)",
            fmt(idle, "MB"), "", "", "<= 5 MB", idle <= 5)
        add("peak resident memory, maximal cable log scan", fmt(peak, "MB"),
            "", "", "<= 25 MB", peak <= 25)
        add("start-up to the first answered request",
            fmt(status["startupUs"] / 1000, "ms"), "", "", "", None)

    headers = ("Figure", "Ours", "Peer (same run)", "Ratio", "Goal", "Met")
    table = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---" for _ in headers) + "|"]
    for row in rows:
        table.append("| " + " | ".join(row) + " |")

    cores = os.cpu_count()
    load1, load5, _ = os.getloadavg()
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    when = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M UTC")
    missed = sum(1 for r in rows if r[5] == "**no**")
    text = "\n".join([
        "# Benchmark results",
        "",
        "Written by `scripts/bench` (Release build, one run; every figure "
        "beside its peer measured in the same run).",
        "",
        f"- Machine: {cores} cores, {cpu}",
        f"- Load average at the end of the run: {load1:.1f} (1 min), "
        f"{load5:.1f} (5 min)",
        f"- Run: {when}",
        f"- Goals missed: {missed}",
        "",
        *table,
        "",
    ])
    print(text)
    # Sections below the table ("## ...") hold figures this script does not
    # measure (the connection flood); they stay as they are.
    kept = ""
    try:
        with open(results_md) as f:
            old = f.read()
        start = old.find("\n## ")
        if start >= 0:
            kept = old[start:]
    except OSError:
        pass
    with open(results_md, "w") as f:
        f.write(text + kept)


if __name__ == "__main__":
    main()
