#!/usr/bin/python3
"""A stand-in for the Agones SDK server's REST API, for tests on one machine.

It serves exactly the paths and methods of the published swagger files of
one Agones version (the stable calls, and the Counters and Lists of that
version's alpha or beta API), checks each request body against the
swagger's schema, and keeps one in-memory GameServer the way the real SDK
server in local mode does: its state moves with Ready, Allocate, Reserve and
Shutdown, labels and annotations land under agones.dev/sdk-, every change is
pushed to the watchers of /watch/gameserver, and every call is logged as a
JSON line with the real server's messages ("Health Ping Received!", ...).

Beyond local mode, it does what the cluster would, so the tests can see it:
- with --health-period, the sidecar's health check: after the initial delay
  a failure for each period without a ping, Unhealthy after the threshold;
- POST /_standin/allocate, the allocator's side (not an SDK path): the
  GameServer is allocated when it is Ready (or Allocated, if the request
  allows it) and its Counter has room, and the Counter is incremented in the
  same step, as a GameServerAllocation with counters does.

usage: sdk_standin.py --api DIR --version 1.56.0 --http-port PORT
                      [-f gameserver.yaml] [--health-period S
                      [--failure-threshold N] [--initial-delay S]]
                      [--counters off] [--counter NAME=CAPACITY]
"""
import argparse
import copy
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Condition()
GS = {}
VERSION = [0]  # bumped on every change; the watchers wait on it
ARGS = None
LAST_PING = [0.0]

# gRPC codes as the REST gateway maps them.
NOT_FOUND, INVALID_ARGUMENT, OUT_OF_RANGE, FAILED_PRECONDITION, UNIMPLEMENTED = 5, 3, 11, 9, 12
HTTP_OF = {NOT_FOUND: 404, INVALID_ARGUMENT: 400, OUT_OF_RANGE: 400, FAILED_PRECONDITION: 400,
           UNIMPLEMENTED: 501}


class Refusal(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def log(message, **values):
    entry = {"message": message, "severity": "info", "source": "sdk_standin",
             "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
    if values:
        entry["values"] = values
    print(json.dumps(entry, separators=(",", ":")), flush=True)


def changed():
    VERSION[0] += 1
    LOCK.notify_all()


# --- the API, from the swagger ---------------------------------------------

def load_routes(api_dir, version):
    """(method, compiled path, operationId, body schema, file) for every path
    of the version's sdk, alpha and beta files."""
    routes = []
    for part in ("sdk", "beta", "alpha"):
        name = os.path.join(api_dir, "v%s-%s.swagger.json" % (version, part))
        if not os.path.exists(name):
            continue
        with open(name) as f:
            doc = json.load(f)
        for path, methods in doc["paths"].items():
            params = {}
            for method, op in methods.items():
                for p in op.get("parameters", []):
                    if p["in"] == "path":
                        params[p["name"]] = p.get("pattern", "[^/]+")
            for method, op in methods.items():
                regex = ""
                pos = 0
                for m in re.finditer(r"\{([^}]+)\}", path):
                    regex += re.escape(path[pos:m.start()])
                    regex += "(?P<%s>%s)" % (m.group(1).replace(".", "_"), params.get(m.group(1), "[^/]+"))
                    pos = m.end()
                regex += re.escape(path[pos:])
                body = None
                for p in op.get("parameters", []):
                    if p["in"] == "body":
                        body = p["schema"]
                        if "$ref" in body:
                            body = doc["definitions"][body["$ref"].split("/")[-1]]
                routes.append((method.upper(), re.compile(regex + "$"), op["operationId"], body, part))
    return routes


def check_body(schema, body):
    """The body against the swagger's schema, as the gateway reads it: known
    fields only, int64 as a string or a number."""
    if schema is None:
        return
    if not isinstance(body, dict):
        raise Refusal(INVALID_ARGUMENT, "the body is not a JSON object")
    props = schema.get("properties", {})
    for key, value in body.items():
        if key not in props:
            raise Refusal(INVALID_ARGUMENT, "unknown field %r in the body" % key)
        want = props[key]
        kind = want.get("type")
        if want.get("format") == "int64":
            if not (isinstance(value, int) or (isinstance(value, str) and re.fullmatch(r"-?\d+", value))):
                raise Refusal(INVALID_ARGUMENT, "%s is not an int64" % key)
        elif kind == "string" and not isinstance(value, str):
            raise Refusal(INVALID_ARGUMENT, "%s is not a string" % key)
        elif kind == "array" and not isinstance(value, list):
            raise Refusal(INVALID_ARGUMENT, "%s is not an array" % key)
        elif kind == "boolean" and not isinstance(value, bool):
            raise Refusal(INVALID_ARGUMENT, "%s is not a boolean" % key)
    for key in schema.get("required", []):
        if key not in body and key in props:
            raise Refusal(INVALID_ARGUMENT, "%s is required" % key)


# --- the GameServer --------------------------------------------------------

def initial_gameserver(path):
    gs = {"object_meta": {"name": "local", "namespace": "default", "uid": "1234", "resource_version": "v1",
                          "generation": "1", "creation_timestamp": str(int(time.time())),
                          "annotations": {}, "labels": {}},
          "spec": {"health": {"disabled": False, "period_seconds": 5, "failure_threshold": 3,
                              "initial_delay_seconds": 5}},
          "status": {"state": "Ready", "address": "127.0.0.1", "ports": [{"name": "default", "port": 7777}],
                     "counters": {}, "lists": {}}}
    if path:
        import yaml  # python3-yaml, only for -f
        with open(path) as f:
            doc = yaml.safe_load(f)
        meta = doc.get("metadata", {})
        gs["object_meta"]["name"] = meta.get("name", "local")
        gs["object_meta"]["labels"].update(meta.get("labels", {}))
        spec = doc.get("spec", {})
        for name, c in (spec.get("counters") or {}).items():
            gs["status"]["counters"][name] = {"count": str(c.get("count", 0)), "capacity": str(c.get("capacity", 1000))}
        for name, l in (spec.get("lists") or {}).items():
            gs["status"]["lists"][name] = {"capacity": str(l.get("capacity", 1000)), "values": list(l.get("values", []))}
        state = (doc.get("status") or {}).get("state")
        if state:
            gs["status"]["state"] = state
    return gs


def set_state(state):
    GS["status"]["state"] = state
    changed()


def counter(name):
    counters = GS["status"]["counters"]
    if ARGS.counters == "off":
        raise Refusal(FAILED_PRECONDITION, "the CountsAndLists feature is off")
    if name not in counters:
        raise Refusal(NOT_FOUND, "counter not found: %s" % name)
    return counters[name]


def counter_answer(name):
    c = GS["status"]["counters"][name]
    return {"name": name, "count": c["count"], "capacity": c["capacity"]}


def update_counter(name, body, part):
    c = counter(name)
    count, capacity = int(c["count"]), int(c["capacity"])
    if "capacity" in body:
        capacity = int(body["capacity"])
        if capacity < 0:
            raise Refusal(OUT_OF_RANGE, "capacity below 0")
    if "count" in body:
        count = int(body["count"])
    if "countDiff" in body:
        if part != "beta":
            raise Refusal(INVALID_ARGUMENT, "countDiff")
        count += int(body["countDiff"])
    if count < 0 or count > capacity:
        raise Refusal(OUT_OF_RANGE, "count %d out of range [0,%d]" % (count, capacity))
    c["count"], c["capacity"] = str(count), str(capacity)
    log("Updating counter", name=name, count=c["count"], capacity=c["capacity"])
    changed()
    return counter_answer(name)


def the_list(name):
    if ARGS.counters == "off":
        raise Refusal(FAILED_PRECONDITION, "the CountsAndLists feature is off")
    if name not in GS["status"]["lists"]:
        raise Refusal(NOT_FOUND, "list not found: %s" % name)
    return GS["status"]["lists"][name]


def list_answer(name):
    l = GS["status"]["lists"][name]
    return {"name": name, "capacity": l["capacity"], "values": list(l["values"])}


def handle(op, params, body, part):
    """One SDK call under the lock; returns the answer's JSON."""
    if op == "Ready":
        log("Ready request has been received!")
        set_state("Ready")
    elif op == "Allocate":
        log("Allocate request has been received!")
        set_state("Allocated")
    elif op == "Reserve":
        log("Reserve request has been received!", body=body)
        set_state("Reserved")
    elif op == "Shutdown":
        log("Shutdown request has been received!")
        set_state("Shutdown")
    elif op == "Health":
        log("Health Ping Received!")
        LAST_PING[0] = time.monotonic()
    elif op in ("SetLabel", "SetAnnotation"):
        key, value = body.get("key", ""), body.get("value", "")
        if op == "SetLabel" and not re.fullmatch(r"([A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?)?", value):
            raise Refusal(INVALID_ARGUMENT, "not a label value: %r" % value)
        log("Setting label" if op == "SetLabel" else "Setting annotation", key=key, value=value)
        where = "labels" if op == "SetLabel" else "annotations"
        GS["object_meta"][where]["agones.dev/sdk-" + key] = value
        changed()
    elif op == "GetGameServer":
        log("Getting GameServer details")
    elif op == "GetCounter":
        name = params["name"].split("/")[-1]
        counter(name)
        return counter_answer(name)
    elif op == "UpdateCounter":
        name = (params.get("counterUpdateRequest_name") or params.get("counter_name")).split("/")[-1]
        return update_counter(name, body, part)
    elif op == "GetList":
        name = (params.get("name") or params.get("name_1")).split("/")[-1]
        the_list(name)
        return list_answer(name)
    elif op == "UpdateList":
        name = params["list_name"].split("/")[-1]
        l = the_list(name)
        if "capacity" in body:
            l["capacity"] = str(int(body["capacity"]))
        if "values" in body:
            l["values"] = list(body["values"])
        changed()
        return list_answer(name)
    elif op in ("AddListValue", "RemoveListValue"):
        name = params["name"].split("/")[-1]
        l = the_list(name)
        value = body.get("value", "")
        if op == "AddListValue":
            if value in l["values"]:
                raise Refusal(6, "already exists")
            if len(l["values"]) >= int(l["capacity"]):
                raise Refusal(OUT_OF_RANGE, "the list is full")
            l["values"].append(value)
        else:
            if value not in l["values"]:
                raise Refusal(NOT_FOUND, "no such value")
            l["values"].remove(value)
        changed()
        return list_answer(name)
    else:
        raise Refusal(UNIMPLEMENTED, "%s is not served by the stand-in" % op)
    if op == "GetGameServer":
        return copy.deepcopy(GS)
    return {}


def allocate(body):
    """The allocator: Ready (or Allocated when allowed) and room on the
    Counter, then Allocated and the Counter incremented, in one step."""
    allowed = ("Ready", "Allocated") if body.get("allocated") else ("Ready",)
    if GS["status"]["state"] not in allowed:
        return 409, {"message": "no GameServer: it is %s" % GS["status"]["state"]}
    name = body.get("counter")
    if name:
        c = GS["status"]["counters"].get(name)
        if c is None:
            return 409, {"message": "no counter %s" % name}
        room = int(c["capacity"]) - int(c["count"])
        if room < int(body.get("minAvailable", 1)):
            return 409, {"message": "no room on %s" % name}
        c["count"] = str(min(int(c["capacity"]), int(c["count"]) + int(body.get("increment", 1))))
    GS["status"]["state"] = "Allocated"
    log("GameServer allocated", counter=name or "")
    changed()
    return 200, copy.deepcopy(GS)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, doc):
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def refuse(self, code, message):
        self.answer(HTTP_OF.get(code, 500), {"code": code, "message": message, "details": []})

    def dispatch(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if path == "/_standin/allocate" and method == "POST":
            with LOCK:
                status, doc = allocate(json.loads(raw or b"{}"))
            return self.answer(status, doc)
        if path == "/_standin/health" and method == "GET":
            with LOCK:
                return self.answer(200, {"last_ping_age": time.monotonic() - LAST_PING[0]})
        for route_method, regex, op, schema, part in ROUTES:
            m = regex.match(path)
            if not m or route_method != method:
                continue
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                return self.refuse(INVALID_ARGUMENT, "the body is not JSON")
            if op == "WatchGameServer":
                return self.watch()
            try:
                check_body(schema, body)
                with LOCK:
                    doc = handle(op, m.groupdict(), body, part)
            except Refusal as r:
                log("Request refused", call=op, reason=r.message)
                return self.refuse(r.code, r.message)
            return self.answer(200, doc)
        self.refuse(NOT_FOUND, "Not Found")

    def watch(self):
        log("Connected to watch GameServer...")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        with LOCK:
            seen = VERSION[0]
        try:
            while True:
                with LOCK:
                    LOCK.wait_for(lambda: VERSION[0] != seen, timeout=30)
                    if VERSION[0] == seen:
                        continue
                    seen = VERSION[0]
                    line = (json.dumps({"result": GS}, separators=(",", ":")) + "\n").encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_PATCH(self):
        self.dispatch("PATCH")


def health_checker():
    """The sidecar's check in a pod: after the initial delay, each period
    without a ping is a failure; the threshold of them in a row, Unhealthy."""
    time.sleep(ARGS.initial_delay)
    failures = 0
    while True:
        time.sleep(ARGS.health_period)
        with LOCK:
            if GS["status"]["state"] in ("Shutdown", "Unhealthy"):
                continue
            if time.monotonic() - LAST_PING[0] > ARGS.health_period:
                failures += 1
                log("Health check failed", failures=failures)
                if failures >= ARGS.failure_threshold:
                    log("GameServer Unhealthy")
                    set_state("Unhealthy")
            else:
                failures = 0


def main():
    global ARGS, ROUTES
    parser = argparse.ArgumentParser()
    parser.add_argument("--api", required=True)
    parser.add_argument("--version", required=True, help="1.31.0 or 1.56.0")
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("-f", dest="file")
    parser.add_argument("--health-period", type=float, default=0)
    parser.add_argument("--failure-threshold", type=int, default=3)
    parser.add_argument("--initial-delay", type=float, default=0)
    parser.add_argument("--counters", choices=("on", "off"), default="on")
    parser.add_argument("--counter", action="append", default=[], metavar="NAME=CAPACITY",
                        help="declare a Counter, as a GameServer's counters field does")
    ARGS = parser.parse_args()
    ROUTES = load_routes(ARGS.api, ARGS.version)
    if not ROUTES:
        print("sdk_standin: no swagger files for %s in %s" % (ARGS.version, ARGS.api), file=sys.stderr)
        return 2
    GS.update(initial_gameserver(ARGS.file))
    for declared in ARGS.counter:
        name, _, capacity = declared.partition("=")
        GS["status"]["counters"][name] = {"count": "0", "capacity": str(int(capacity or 1000))}
    LAST_PING[0] = time.monotonic()
    if ARGS.health_period > 0:
        threading.Thread(target=health_checker, daemon=True).start()
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.http_port), Handler)
    server.daemon_threads = True
    log("Starting SDKServer http API", port=ARGS.http_port, version=ARGS.version)
    server.serve_forever()
    return 0


ROUTES = []

if __name__ == "__main__":
    sys.exit(main())
