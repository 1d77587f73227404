#!/usr/bin/env python3
"""The Kafka REST proxy peer of the Kafka tests: the v2 endpoints the two Kafka kinds use (produce;
consumer instances with subscription, fetch, offset commit and deletion), over
in-memory topics (partitions of records with offsets), consumer groups (committed offsets per
topic partition) and consumer instances, on loopback. Requests are checked as a proxy checks
them: content types, embedded formats (binary keys and values must be base64), the consumer's
format against the fetch's Accept, unknown instances.

A few routes outside the proxy's API let the tests look and steer:
  GET  /_test/state    topics (record counts), live instances, produce requests seen
  POST /_test/reset    forgets everything
  POST /_test/fault    {"method", "path_contains", "status", "body", "times"}: the next matching
                       requests get that answer; {"refuse_last": n, "topic": t} marks the last
                       n records of the next produce request to t as failed in its offsets
Tests of several processes share one peer: each names its own topics and groups.
"""
import argparse
import base64
import binascii
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

V2 = "application/vnd.kafka.v2+json"
JSON_V2 = "application/vnd.kafka.json.v2+json"
BINARY_V2 = "application/vnd.kafka.binary.v2+json"
FORMAT_OF = {JSON_V2: "json", BINARY_V2: "binary"}

NAME = re.compile(r"^[A-Za-z0-9._-]+$")


class State:
    def __init__(self, partitions):
        self.lock = threading.Condition()
        self.partitions = partitions
        self.reset()

    def reset(self):
        self.topics = {}          # name -> list of partitions, each a list of records
        self.round_robin = {}
        self.committed = {}       # (group, topic, partition) -> next offset
        self.instances = {}       # (group, name) -> instance
        self.produce_requests = []
        self.faults = []
        self.refuse_last = {}     # topic -> records to refuse in its next produce request

    def topic(self, name):
        if name not in self.topics:
            self.topics[name] = [[] for _ in range(self.partitions)]
            self.round_robin[name] = 0
        return self.topics[name]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    # -- answers ----------------------------------------------------------------------------
    def answer(self, status, body=None, content_type=V2):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def error(self, status, code, message):
        self.answer(status, {"error_code": code, "message": message})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def read_json(self):
        try:
            return json.loads(self.read_body() or b"null")
        except ValueError:
            return None

    def content_type(self):
        return (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()

    def injected_fault(self, method, path):
        st = self.state
        with st.lock:
            for fault in st.faults:
                if fault.get("method", method) == method and fault.get("path_contains", "") in path:
                    fault["times"] = fault.get("times", 1) - 1
                    if fault["times"] <= 0:
                        st.faults.remove(fault)
                    return fault
        return None

    def route(self, method):
        # The target as sent: the request parser folds a leading "//", which a proxy does not.
        target = self.requestline.split(" ")[1] if self.requestline.count(" ") >= 2 else self.path
        url = urlsplit("http://peer" + target)
        path = url.path
        if path.startswith("/_test/"):
            return self.test_route(method, path)
        fault = self.injected_fault(method, path)
        if fault is not None:
            self.read_body()
            body = fault.get("body", "")
            self.answer(fault.get("status", 500), body.encode(), "text/plain")
            return
        # Segments as the proxy sees them: an empty one ("//") addresses nothing.
        parts = [unquote(p) for p in path.split("/")[1:]]
        if method == "POST" and len(parts) == 2 and parts[0] == "topics":
            return self.produce(parts[1])
        if method == "POST" and len(parts) == 2 and parts[0] == "consumers":
            return self.create_consumer(parts[1])
        if len(parts) >= 4 and parts[0] == "consumers" and parts[2] == "instances":
            group, name, rest = parts[1], parts[3], parts[4:]
            if method == "DELETE" and not rest:
                return self.delete_consumer(group, name)
            if method == "POST" and rest == ["subscription"]:
                return self.subscribe(group, name)
            if method == "GET" and rest == ["records"]:
                return self.fetch(group, name, parse_qs(url.query))
            if method == "POST" and rest == ["offsets"]:
                return self.commit(group, name)
        self.read_body()
        self.error(404, 404, "HTTP 404 Not Found")

    do_GET = lambda self: self.route("GET")
    do_POST = lambda self: self.route("POST")
    do_DELETE = lambda self: self.route("DELETE")

    # -- test routes ------------------------------------------------------------------------
    def test_route(self, method, path):
        st = self.state
        if path == "/_test/state" and method == "GET":
            with st.lock:
                body = {
                    "topics": {t: sum(len(p) for p in parts) for t, parts in st.topics.items()},
                    "instances": [{"group": g, "name": n, "topics": i["topics"], "format": i["format"]}
                                  for (g, n), i in st.instances.items()],
                    "produce_requests": list(st.produce_requests),
                }
            return self.answer(200, body, "application/json")
        if path == "/_test/reset" and method == "POST":
            self.read_body()
            with st.lock:
                st.reset()
            return self.answer(204)
        if path == "/_test/fault" and method == "POST":
            fault = self.read_json() or {}
            with st.lock:
                if "refuse_last" in fault:
                    st.refuse_last[fault.get("topic", "")] = int(fault["refuse_last"])
                else:
                    st.faults.append(fault)
            return self.answer(204)
        self.error(404, 404, "no such test route")

    # -- producing --------------------------------------------------------------------------
    def produce(self, topic):
        st = self.state
        ctype = self.content_type()
        body = self.read_json()
        if ctype not in FORMAT_OF:
            return self.error(415, 415, f"HTTP 415 Unsupported Media Type: {ctype}")
        if not NAME.match(topic):
            return self.error(422, 42200, f"invalid topic name {topic!r}")
        if not isinstance(body, dict) or not isinstance(body.get("records"), list):
            return self.error(422, 42200, "records must be an array")
        fmt = FORMAT_OF[ctype]
        records = body["records"]
        for r in records:
            if not isinstance(r, dict) or "value" not in r:
                return self.error(422, 42200, "each record needs a value")
            if fmt == "binary":
                for member in ("key", "value"):
                    v = r.get(member)
                    if v is None:
                        continue
                    if not isinstance(v, str):
                        return self.error(422, 42205, f"binary {member} must be a base64 string")
                    try:
                        base64.b64decode(v, validate=True)
                    except (binascii.Error, ValueError):
                        return self.error(422, 42205, f"binary {member} is not valid base64")
        offsets = []
        now = int(time.time() * 1000)
        with st.lock:
            parts = st.topic(topic)
            refuse = min(st.refuse_last.pop(topic, 0), len(records))
            for i, r in enumerate(records):
                if i >= len(records) - refuse:
                    offsets.append({"partition": None, "offset": None, "error_code": 50003,
                                    "error": "record refused by the test"})
                    continue
                p = r.get("partition")
                if not isinstance(p, int) or not 0 <= p < len(parts):
                    if r.get("key") is not None:
                        p = sum(json.dumps(r["key"]).encode()) % len(parts)
                    else:
                        p = st.round_robin[topic] % len(parts)
                        st.round_robin[topic] += 1
                stored = {"format": fmt, "key": r.get("key"), "value": r["value"], "timestamp": now}
                parts[p].append(stored)
                offsets.append({"partition": p, "offset": len(parts[p]) - 1, "error_code": None, "error": None})
            st.produce_requests.append({"topic": topic, "content_type": ctype, "count": len(records)})
            st.lock.notify_all()
        self.answer(200, {"key_schema_id": None, "value_schema_id": None, "offsets": offsets})

    # -- consuming --------------------------------------------------------------------------
    def create_consumer(self, group):
        st = self.state
        ctype = self.content_type()
        body = self.read_json()
        if ctype != V2:
            return self.error(415, 415, f"HTTP 415 Unsupported Media Type: {ctype}")
        if not isinstance(body, dict):
            return self.error(422, 42200, "consumer configuration must be an object")
        name = body.get("name") or f"rest-consumer-{time.time_ns()}"
        fmt = body.get("format", "binary")
        if fmt not in ("binary", "json"):
            return self.error(422, 42204, f"unsupported format {fmt!r}")
        reset = body.get("auto.offset.reset", "latest")
        if reset not in ("earliest", "latest"):
            return self.error(422, 42204, f"invalid auto.offset.reset {reset!r}")
        with st.lock:
            if (group, name) in st.instances:
                return self.error(409, 40902, "Consumer instance with the specified name already exists.")
            st.instances[(group, name)] = {
                "format": fmt, "reset": reset, "topics": [], "positions": {},
                "auto_commit": str(body.get("auto.commit.enable", "true")).lower() == "true",
            }
        host = self.headers.get("Host") or "%s:%d" % self.server.server_address[:2]
        self.answer(200, {"instance_id": name, "base_uri": f"http://{host}/consumers/{quote(group, safe='')}/instances/{quote(name, safe='')}"})

    def instance(self, group, name):
        inst = self.state.instances.get((group, name))
        if inst is None:
            self.error(404, 40403, "Consumer instance not found.")
        return inst

    def delete_consumer(self, group, name):
        self.read_body()
        st = self.state
        with st.lock:
            if self.instance(group, name) is None:
                return
            del st.instances[(group, name)]
        self.answer(204)

    def subscribe(self, group, name):
        st = self.state
        ctype = self.content_type()
        body = self.read_json()
        if ctype != V2:
            return self.error(415, 415, f"HTTP 415 Unsupported Media Type: {ctype}")
        topics = body.get("topics") if isinstance(body, dict) else None
        if not isinstance(topics, list) or not topics or not all(isinstance(t, str) for t in topics):
            return self.error(422, 42200, "topics must be a non-empty array of names")
        with st.lock:
            inst = self.instance(group, name)
            if inst is None:
                return
            inst["topics"] = list(topics)
            for t in topics:
                parts = st.topic(t)
                for p, records in enumerate(parts):
                    start = st.committed.get((group, t, p))
                    if start is None:
                        start = 0 if inst["reset"] == "earliest" else len(records)
                    inst["positions"][(t, p)] = start
        self.answer(204)

    def commit(self, group, name):
        st = self.state
        ctype = self.content_type()
        body = self.read_json()
        if ctype != V2:
            return self.error(415, 415, f"HTTP 415 Unsupported Media Type: {ctype}")
        offsets = body.get("offsets") if isinstance(body, dict) else None
        if not isinstance(offsets, list):
            return self.error(422, 42200, "offsets must be an array")
        with st.lock:
            if self.instance(group, name) is None:
                return
            for o in offsets:
                if not isinstance(o, dict) or not isinstance(o.get("topic"), str) \
                        or not isinstance(o.get("partition"), int) or not isinstance(o.get("offset"), int):
                    return self.error(422, 42200, "each offset needs topic, partition and offset")
            # As the proxy does: the committed position is the one after the offset given.
            for o in offsets:
                st.committed[(group, o["topic"], o["partition"])] = o["offset"] + 1
        self.answer(204)

    def fetch(self, group, name, query):
        st = self.state
        accept = (self.headers.get("Accept") or "").split(";")[0].strip().lower()
        try:
            timeout_ms = int(query.get("timeout", ["0"])[0])
            max_bytes = int(query.get("max_bytes", ["67108864"])[0])
        except ValueError:
            return self.error(400, 400, "timeout and max_bytes must be integers")
        deadline = time.monotonic() + min(timeout_ms, 30000) / 1000.0
        with st.lock:
            inst = self.instance(group, name)
            if inst is None:
                return
            if FORMAT_OF.get(accept) != inst["format"]:
                return self.error(406, 40601, "The requested embedded data format does not match the "
                                  "deserializer for this consumer instance")
            while True:
                out, size = [], 0
                for (t, p), pos in sorted(inst["positions"].items()):
                    records = st.topics[t][p]
                    while pos < len(records):
                        rec = self.as_consumed(records[pos], inst["format"])
                        if rec is None:
                            return self.error(500, 50002, f"record {t}/{p}/{pos} cannot be read as {inst['format']}")
                        rec.update({"topic": t, "partition": p, "offset": pos})
                        size += len(json.dumps(rec))
                        if out and size > max_bytes:
                            break
                        out.append(rec)
                        pos += 1
                    inst["positions"][(t, p)] = pos
                    if inst["auto_commit"]:
                        st.committed[(group, t, p)] = pos
                remaining = deadline - time.monotonic()
                if out or remaining <= 0:
                    break
                st.lock.wait(remaining)
        self.answer(200, out, accept)

    @staticmethod
    def as_consumed(stored, fmt):
        key, value = stored["key"], stored["value"]
        if stored["format"] != fmt:
            if fmt == "binary":
                # A JSON record read as bytes: its JSON text.
                enc = lambda v: None if v is None else base64.b64encode(json.dumps(v).encode()).decode()
                key, value = enc(key), enc(value)
            else:
                try:
                    dec = lambda v: None if v is None else json.loads(base64.b64decode(v))
                    key, value = dec(key), dec(value)
                except ValueError:
                    return None
        return {"key": key, "value": value, "timestamp": stored["timestamp"]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--partitions", type=int, default=1)
    a = p.parse_args()
    Handler.state = State(a.partitions)
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
