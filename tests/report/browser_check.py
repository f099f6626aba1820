#!/usr/bin/env python3
"""The run report in headless Chromium, driven through chromium-driver.

Usage: browser_check.py REPORT.html CALLS.csv MESSAGES.jsonl ARTEFACT_DIR

Loads the report of a star run and checks, against the call table and the message log that the
same run wrote: no script errors; the call table comes first; clicking call 42 shows exactly its
parties' lifelines and its messages and none of another call; an arrow takes a click 5 px off
its line; the command filter leaves only that command, the node filter that node's messages and
the time window those sent in it; the time-proportional layout keeps the heads; the lifeline
heads stay in view after scrolling down 10,000 px. Saves screenshots of the call table and of
the call's flow in ARTEFACT_DIR. Exits 77 when Chromium, its driver or
Selenium is missing.
"""
import csv
import json
import os
import shutil
import sys
import tempfile

SKIP = 77


def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("python3-selenium is not installed", file=sys.stderr)
        sys.exit(SKIP)
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not binary or not driver:
        print("chromium or chromium-driver is not installed", file=sys.stderr)
        sys.exit(SKIP)
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary
    profile = tempfile.mkdtemp(prefix="kv-chromium-")
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1400,1000", "--user-data-dir=" + profile]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=opts), profile


def first_command(text):
    best, found = len(text) + 1, None
    for c in ["ServiceChange", "Notify", "Modify", "AuditValue", "AuditCapabilities", "Add",
              "Subtract", "Move"]:
        at = text.find("\n" + c + " = ")
        if 0 <= at < best:
            best, found = at, c
    return found


def header_ip(text):
    start = text.find("[")
    end = text.find("]", start)
    return text[start + 1:end] if start >= 0 and end > start else None


def main():
    report, calls_csv, log_path, artefacts = sys.argv[1:5]
    os.makedirs(artefacts, exist_ok=True)
    calls = list(csv.DictReader(open(calls_csv)))
    log = [json.loads(line) for line in open(log_path)]
    # The messages delivered to a controller or gateway (the hub relays, it does not receive).
    messages = [p for p in log if p.get("to") != "hub" and "text" in p]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    driver, profile = browser()
    try:
        driver.get("file://" + os.path.abspath(report))
        errors = driver.execute_script("return window.kvErrors")
        check(errors == [], "script errors: %s" % errors)
        severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
        check(not severe, "console errors: %s" % severe)
        check(driver.execute_script("return document.body.getAttribute('data-ready')") == "1",
              "the page did not finish drawing")
        # The call table comes before the call flow and has one row per call.
        order = driver.execute_script(
            "var c=document.getElementById('calls-table'),f=document.getElementById('ladder');"
            "return c&&f?c.compareDocumentPosition(f)&Node.DOCUMENT_POSITION_FOLLOWING:0")
        check(order != 0, "the call table is not above the call flow")
        rows = driver.find_elements("css selector", "#calls-table tbody tr")
        check(len(rows) == len(calls), "call table rows %d, calls %d" % (len(rows), len(calls)))
        driver.save_screenshot(os.path.join(artefacts, "call-table.png"))

        # Call 42: its parties and the controller, and exactly the messages to or from a party.
        call = calls[41]
        parties = {call["caller"], call["callee"]}
        nodes = driver.execute_script("return JSON.parse(document.getElementById('kv-data')"
                                      ".textContent).nodes")
        address = {n[1]: n[0] for n in nodes if n[1]}
        expected = 0
        for p in messages:
            sender = address.get(header_ip(p["text"]), p.get("from"))
            if p["to"] in parties or sender in parties:
                expected += 1
        driver.find_element("css selector", '#calls-table tr[data-call="41"]').click()
        view = driver.execute_script("return kvReport.view()")
        check(view["call"] == 41, "the view is not call 42: %s" % view["call"])
        check(sorted(view["lifelines"]) == sorted(parties | {"mgc"}),
              "lifelines of call 42: %s, parties %s" % (view["lifelines"], sorted(parties)))
        check(len(view["messages"]) == expected,
              "messages of call 42: %d shown, %d in the log" % (len(view["messages"]), expected))
        strangers = []
        for i in view["messages"]:
            m = driver.execute_script("return kvReport.message(arguments[0])", i)
            if not ({m["from"], m["to"]} & parties) or not ({m["from"], m["to"]} <= parties | {"mgc"}):
                strangers.append(m)
        check(not strangers, "messages of another call: %s" % strangers[:3])
        drawn = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('#ladder g.msg'),"
            "function(g){return Number(g.getAttribute('data-i'))})")
        check(drawn and set(drawn) <= set(view["messages"]), "drawn arrows outside the call")
        heads = driver.execute_script(
            "return Array.prototype.map.call(document.querySelectorAll('#heads .lane-head "
            ".head'),function(t){return t.textContent})")
        check(sorted(heads) == sorted(parties | {"mgc"}), "lifeline heads %s" % heads)
        check(view["streams"] >= 1, "no voice stream in call 42")
        # An arrow takes a click 5 px beside its line.
        driver.execute_script("document.getElementById('flow').scrollIntoView()")
        near = driver.execute_script(
            "var box=document.getElementById('ladder').getBoundingClientRect(),g=null,l=null;"
            "var all=document.querySelectorAll('#ladder g.msg');"
            "for(var i=0;i<all.length&&!g;i++){var a=all[i].querySelector('line.arrow');"
            "if(a.getBoundingClientRect().top>box.top+80){g=all[i];l=a;}}"
            "if(!g)return [null,null];"
            "var r=l.getBoundingClientRect(),x=r.left+r.width/2,y=r.top+r.height/2+5;"
            "var hit=document.elementFromPoint(x,y);"
            "return [g.getAttribute('data-i'),hit&&hit.closest('g.msg')?"
            "hit.closest('g.msg').getAttribute('data-i'):null]")
        check(near[0] is not None and near[0] == near[1], "a click 5 px off the arrow: %s" % near)
        # The screenshot from the end of the registration on: the call's set-up and its voice.
        driver.execute_script("document.getElementById('flow').scrollIntoView();"
                              "document.getElementById('ladder').scrollTop=280")
        driver.execute_script("return new Promise(function(r){requestAnimationFrame(function()"
                              "{requestAnimationFrame(r)})})")
        driver.save_screenshot(os.path.join(artefacts, "call-42-flow.png"))

        # The command filter on the whole network.
        driver.find_element("id", "show-network").click()
        total = driver.execute_script("return kvReport.view().messages.length")
        check(total == len(messages), "whole network: %d messages, log %d" % (total, len(messages)))
        # Add requests and their replies.
        found = driver.execute_script(
            "var s=document.getElementById('cmd-filter'),f=false;"
            "for(var i=0;i<s.options.length;i++)if(s.options[i].textContent==='Add'){"
            "s.selectedIndex=i;f=true;}s.dispatchEvent(new Event('change'));return f")
        check(found, "no Add in the command filter")
        view = driver.execute_script("return kvReport.view()")
        adds = sum(1 for p in messages if first_command(p["text"]) == "Add")
        check(adds > 0 and len(view["messages"]) == adds,
              "Add filter: %d shown, %d in the log" % (len(view["messages"]), adds))
        commands = {driver.execute_script("return kvReport.message(arguments[0]).command", i)
                    for i in view["messages"][:50]}
        check(commands == {"Add"}, "filtered commands %s" % commands)
        driver.execute_script(
            "var s=document.getElementById('cmd-filter');s.value='-1';"
            "s.dispatchEvent(new Event('change'))")

        # The node filter and the time window.
        node = call["caller"]
        shown = driver.execute_script(
            "var s=document.getElementById('node-filter');"
            "for(var i=0;i<s.options.length;i++)if(s.options[i].textContent===arguments[0])"
            "s.selectedIndex=i;s.dispatchEvent(new Event('change'));"
            "return kvReport.view().messages.map(kvReport.message)", node)
        check(shown and all(node in (m["from"], m["to"]) for m in shown),
              "node filter %s: %s" % (node, shown[:3]))
        driver.execute_script(
            "var s=document.getElementById('node-filter');s.value='-1';"
            "s.dispatchEvent(new Event('change'));"
            "var a=document.getElementById('time-from'),b=document.getElementById('time-to');"
            "a.value='5';a.dispatchEvent(new Event('change'));"
            "b.value='6';b.dispatchEvent(new Event('change'))")
        shown = driver.execute_script("return kvReport.view().messages.map(kvReport.message)")
        check(shown and all(5 <= m["sent"] <= 6 for m in shown), "time window 5 to 6 s")
        driver.execute_script(
            "['time-from','time-to'].forEach(function(id){var e=document.getElementById(id);"
            "e.value='';e.dispatchEvent(new Event('change'))})")

        # The time-proportional layout draws without errors and keeps the heads.
        driver.execute_script(
            "var s=document.getElementById('layout');s.value='time';"
            "s.dispatchEvent(new Event('change'))")
        heads = driver.execute_script("return document.querySelectorAll('#heads .lane-head').length")
        check(heads > 0, "no lifeline heads in the time-proportional layout")
        driver.execute_script(
            "var s=document.getElementById('layout');s.value='compact';"
            "s.dispatchEvent(new Event('change'))")

        # Heads stay at the top of the ladder after scrolling down 10,000 px.
        driver.execute_script("document.getElementById('ladder').scrollTop=10000")
        driver.execute_script("return new Promise(function(r){requestAnimationFrame(function()"
                              "{requestAnimationFrame(r)})})")
        placed = driver.execute_script(
            "var box=document.getElementById('ladder').getBoundingClientRect();"
            "var h=document.querySelectorAll('#heads .lane-head');"
            "var ok=h.length>0;for(var i=0;i<h.length;i++){var r=h[i].getBoundingClientRect();"
            "if(r.top<box.top-1||r.bottom>box.top+45||r.height===0)ok=false;}"
            "return [document.getElementById('ladder').scrollTop,h.length,ok]")
        check(placed[0] >= 10000 and placed[2], "heads after scrolling: %s" % placed)
        driver.save_screenshot(os.path.join(artefacts, "network-scrolled.png"))
        errors = driver.execute_script("return window.kvErrors")
        check(errors == [], "script errors after the clicks: %s" % errors)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("browser check passed")


if __name__ == "__main__":
    main()
