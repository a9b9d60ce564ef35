#!/usr/bin/env python3
"""A tablet app's pool of kept-alive connections, with Python's own client.

Usage: kept_pool.py PORT TOKEN CONNECTIONS SECONDS

Each of CONNECTIONS threads keeps one http.client connection to 127.0.0.1
and, for SECONDS, opens a tab and adds items to it one at a time, each add
with an operation identifier of its own, moving to a new tab every 40 items.
A request that fails in transport, or is answered 4xx or 5xx, is counted and
not sent again: the point is whether the till ever leaves one unanswered.
Prints one JSON object: requests, failures, the first few failures, and for
each tab the number of adds the till acknowledged.
"""
import http.client
import json
import sys
import threading
import time
import uuid

ITEMS_PER_TAB = 40


def main():
    port, token, connections, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    totals = {"requests": 0, "failures": 0, "examples": [], "acknowledged": {}}

    def fail(what):
        with lock:
            totals["failures"] += 1
            if len(totals["examples"]) < 10:
                totals["examples"].append(what)

    def send(conn, method, path, body):
        with lock:
            totals["requests"] += 1
        try:
            conn.request(method, path, body=json.dumps(body), headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        except (OSError, http.client.HTTPException) as error:
            conn.close()
            fail("%s %s: %s: %s" % (method, path, type(error).__name__, error))
            return None
        if reply.status >= 400:
            fail("%s %s: %d %s" % (method, path, reply.status, data[:200].decode("utf-8", "replace")))
            return None
        return data

    def tablet():
        conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
        tab = None
        added = 0
        while time.monotonic() < deadline:
            if tab is None or added == ITEMS_PER_TAB:
                data = send(conn, "POST", "/api/tabs", {"staffName": "Pool"})
                if data is None:
                    continue
                tab = json.loads(data)["id"]
                added = 0
                with lock:
                    totals["acknowledged"][tab] = 0
            item = {"clientOpId": str(uuid.uuid4()), "productId": "latte", "quantity": 1,
                    "unitPrice": 4.0, "extrasTotal": 0, "lineTotal": 4.0}
            if send(conn, "POST", "/api/tabs/%s/items" % tab, item) is not None:
                added += 1
                with lock:
                    totals["acknowledged"][tab] += 1
        conn.close()

    threads = [threading.Thread(target=tablet) for _ in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(totals))


if __name__ == "__main__":
    main()
