#!/usr/bin/env python3
"""Measures one report page in headless Chromium (driven by bench/report.sh).

Usage: report_bench.py REPORT.html [REPS]

For each of REPS fresh browser sessions: loads the page and reads when the call table was drawn
(the page's performance mark "kv-calls-drawn") and the first contentful paint, clicks the middle
call's row and times until the next frame after its flow is drawn (then the whole network's flow
and a scroll of 10,000 px down it, for information), and reads the page's memory:
the resident memory of the renderer process that shows the page (with its anonymous part, the
rest being shared library files) and the JavaScript heap in use.
Prints the median of each figure beside its target; exits 1 when a target is missed.
"""
import os
import shutil
import statistics
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def session():
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    profile = tempfile.mkdtemp(prefix="kv-bench-")
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1400,1000", "--enable-precise-memory-info",
              "--user-data-dir=" + profile]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts), profile


def renderers(profile):
    """The renderer processes of the browser that uses this profile, as pid -> (resident kB,
    anonymous resident kB). A child process shows its whole command line as one argument."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ")
            if b"--type=renderer" not in cmd or profile.encode() not in cmd:
                continue
            status = {}
            for line in open("/proc/%s/status" % pid):
                key, _, value = line.partition(":")
                status[key] = value.split()
            found[int(pid)] = (int(status["VmRSS"][0]), int(status["RssAnon"][0]))
        except (OSError, KeyError, IndexError, ValueError):
            continue
    return found


def measure(page):
    driver, profile = session()
    try:
        driver.get("file://" + os.path.abspath(page))
        errors = driver.execute_script("return window.kvErrors")
        if errors:
            raise SystemExit("script errors: %s" % errors)
        calls_ms = driver.execute_script(
            "var m=performance.getEntriesByName('kv-calls-drawn');return m.length?m[0].startTime:null")
        fcp = driver.execute_script(
            "var p=performance.getEntriesByName('first-contentful-paint');"
            "return p.length?p[0].startTime:null")
        rows = driver.execute_script("return document.querySelectorAll('#calls-table tbody tr').length")
        click_ms = driver.execute_async_script(
            "var done=arguments[arguments.length-1];"
            "var rows=document.querySelectorAll('#calls-table tbody tr');"
            "var row=rows[Math.floor(rows.length/2)];var t0=performance.now();row.click();"
            "requestAnimationFrame(function(){setTimeout(function(){"
            "done(performance.now()-t0)},0)})")
        shown = driver.execute_script("return kvReport.view().messages.length")
        # Back to the whole network, then a scroll of 10,000 px down its ladder: each until the
        # next frame after it is drawn.
        network_ms = driver.execute_async_script(
            "var done=arguments[arguments.length-1];var t0=performance.now();"
            "document.getElementById('show-network').click();"
            "requestAnimationFrame(function(){setTimeout(function(){"
            "done(performance.now()-t0)},0)})")
        scroll_ms = driver.execute_async_script(
            "var done=arguments[arguments.length-1];var box=document.getElementById('ladder');"
            "var t0=performance.now();box.scrollTop+=10000;"
            "requestAnimationFrame(function(){requestAnimationFrame(function(){"
            "done(performance.now()-t0)})})")
        heap = driver.execute_script("return performance.memory.usedJSHeapSize") / 2**20
        # The page's renderer is taken to be the largest one (an upper bound: the browser's own
        # pages have renderers of their own).
        now = renderers(profile)
        rss, anon = max(now.values()) if now else (0, 0)
        return {"calls": max(calls_ms or 0, fcp or 0), "click": click_ms, "heap": heap,
                "rss": rss / 1024.0, "anon": anon / 1024.0, "rows": rows, "shown": shown,
                "network": network_ms, "scroll": scroll_ms}
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    page = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    runs = [measure(page) for _ in range(reps)]
    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    size = os.path.getsize(page) / 1e6
    ok = True

    def line(what, value, unit, target):
        nonlocal ok
        good = value < target
        ok = ok and good
        print("%-44s %9.1f %-3s (target < %g %s)%s" % (what, value, unit, target, unit,
                                                     "" if good else "  MISSED"))

    print("report of %d calls; median of %d loads" % (med["rows"], reps))
    line("file size", size, "MB", 5)
    line("call table's first screen drawn after", med["calls"], "ms", 1000)
    line("one call's flow (%d messages) after its click" % med["shown"], med["click"], "ms", 500)
    print("%-44s %9.1f ms" % ("the whole network's flow after its button", med["network"]))
    print("%-44s %9.1f ms" % ("a scroll of 10,000 px down it", med["scroll"]))
    line("page memory: its renderer's resident set", med["rss"], "MB", 300)
    print("%-44s %9.1f MB" % ("  of which anonymous (not shared files)", med["anon"]))
    print("%-44s %9.1f MB" % ("page memory: JavaScript heap in use", med["heap"]))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
