#!/usr/bin/env python3
"""The study report in headless Chromium, driven through chromium-driver.

Usage: study_report_check.py STUDY_DIR ARTEFACT_DIR

Loads STUDY_DIR/report.html and checks it against STUDY_DIR/points.csv: no script or console
errors; one plot per swept numeric key (two or more numeric values) and main figure that
points.csv has; in each plot both axis labels with their units, one legend entry per line, a
point (or a cross for a point without a value) for every point of the study, each linking to an
existing row of the table of points; the failed and model-ended marks where points.csv counts
such runs; one table row per point whose run links name existing run folders; clicking a point
shows its row. Saves a screenshot in ARTEFACT_DIR. Exits 77 when Chromium, its driver or
Selenium is missing.
"""
import csv
import os
import shutil
import sys

# The run report's check starts Chromium the same way; its browser() is shared.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report"))
from browser_check import SKIP, browser  # noqa: E402
MAIN = ["call_completion_ratio", "mos_mean", "mos_stream_mean", "post_dial_delay_mean_s", "setup_delay_mean_s",
        "loss_mean_pct", "delay_p95_ms", "jitter_ms"]


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def main():
    study, artefacts = sys.argv[1:3]
    os.makedirs(artefacts, exist_ok=True)
    with open(os.path.join(study, "points.csv"), newline="") as f:
        rows = list(csv.reader(f))
    header, points = rows[0], rows[1:]
    keys = header[:header.index("runs")]
    numeric = [k for i, k in enumerate(keys)
               if all(number(p[i]) is not None for p in points) and len({p[i] for p in points}) > 1]
    figures = [m for m in MAIN if m in header]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    check(numeric and figures, "the study has nothing to plot: keys %s, figures %s" % (numeric, figures))
    driver, profile = browser()
    try:
        driver.get("file://" + os.path.abspath(os.path.join(study, "report.html")))
        check(driver.execute_script("return window.kvErrors") == [], "script errors")
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        check(not severe, "console errors: %s" % severe)
        check(driver.execute_script("return document.body.getAttribute('data-ready')") == "1",
              "the page did not finish")
        plots = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('svg.plot'),function(s){"
            "return {key:s.getAttribute('data-key'),figure:s.getAttribute('data-figure'),"
            "lines:Number(s.getAttribute('data-lines')),"
            "legend:s.querySelectorAll('g.legend').length,"
            "x:(s.querySelector('text.x-label')||{}).textContent,"
            "y:(s.querySelector('text.y-label')||{}).textContent,"
            "points:Array.prototype.map.call(s.querySelectorAll('a.point'),function(a){"
            "return a.getAttribute('href')}),"
            "failed:s.querySelectorAll('circle.failed').length,"
            "ended:s.querySelectorAll('rect.model-ended').length,"
            "box:s.getBoundingClientRect().width}})")
        wanted = sorted((k, f) for k in numeric for f in figures
                        if any(p[header.index(f)] for p in points))
        check(sorted((p["key"], p["figure"]) for p in plots) == wanted,
              "plots %s, wanted %s" % ([(p["key"], p["figure"]) for p in plots], wanted))
        for p in plots:
            what = "plot of %s against %s" % (p["figure"], p["key"])
            check(p["box"] > 100, what + ": not laid out")
            check(p["lines"] >= 1 and p["legend"] == p["lines"], what + ": legend %d, lines %d"
                  % (p["legend"], p["lines"]))
            check(p["x"] and p["x"].startswith(p["key"]), what + ": x label %r" % p["x"])
            check(p["y"] and p["y"].endswith(")"), what + ": y label without a unit %r" % p["y"])
            check(len(p["points"]) == len(points),
                  what + ": %d points drawn, %d in points.csv" % (len(p["points"]), len(points)))
            column = header.index(p["figure"])
            valued = [r for r in points if r[column]]
            check(p["failed"] == sum(1 for r in valued if int(r[header.index("runs_failed")]) > 0),
                  what + ": failed marks %d" % p["failed"])
            check(p["ended"] == sum(1 for r in valued
                                    if int(r[header.index("runs_ended_by_model")]) > 0),
                  what + ": model-ended marks %d" % p["ended"])
            for href in p["points"]:
                check(driver.execute_script("return !!document.getElementById(arguments[0])",
                                            href[1:]), what + ": %s leads nowhere" % href)
        table = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('#points tbody tr'),"
            "function(r){return Array.prototype.map.call(r.querySelectorAll('.runs a'),"
            "function(a){return a.getAttribute('href')})})")
        check(len(table) == len(points), "table rows %d, points %d" % (len(table), len(points)))
        for i, links in enumerate(table):
            check(len(links) == int(points[i][header.index("runs")]),
                  "point %d: %d run links" % (i, len(links)))
            for href in links:
                check(os.path.isdir(os.path.join(study, href)), "point %d: no folder %s" % (i, href))
        driver.save_screenshot(os.path.join(artefacts, "study-report.png"))
        # A click on a point shows its row of the table.
        driver.execute_script("document.querySelector('svg.plot a.point').dispatchEvent("
                              "new MouseEvent('click',{bubbles:true}))")
        check(driver.execute_script("return location.hash") == plots[0]["points"][0],
              "a click on a point did not lead to its row")
        check(driver.execute_script("return window.kvErrors") == [], "script errors after a click")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("study report check passed: %d plots" % len(plots))


if __name__ == "__main__":
    main()
