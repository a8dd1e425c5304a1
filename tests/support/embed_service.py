"""A loopback embedding service for the tests.

It runs in the test process on 127.0.0.1 (an ephemeral port) and speaks both
remote protocols:

- the two-step hosted-app call: POST ``GRADIO_PATH`` with {"data": [text]}
  answers {"event_id": ID}; GET ``GRADIO_PATH/ID`` answers an event stream
  ("event: complete" and "data: [[...]]");
- the REST call: POST to any other path with {"inputs": text, ...} answers
  the vector as a JSON array.

Vectors are derived from the text, so every answer is deterministic.  Two
kinds, chosen when the service is made:

- ``EmbedService()`` (the tests): ``vector_for``, numbers from a hash of the
  whole text, so any change of the text gives an unrelated vector;
- ``EmbedService(mode="words")`` (the main job and the examples):
  ``word_vector_for``, hashed word features (each word, each part of an
  identifier such as ``load_file`` or ``JSONDecoder``), normalised, so that
  the cosine of two vectors follows the words their texts share.  These are
  stand-in vectors: they know no synonyms, only shared words.  ``dim`` sets
  their length (768 by default, the embedding client's default dimension).

``port`` chooses the port (default: any free one).  ``tools/embedder`` runs
the "words" service on its own for one's scripts.

Switches, all reset by ``reset()``:

- ``delay``: seconds to wait before answering any request;
- ``trickle``: seconds to wait before each byte of a reply body (the
  headers go out at once), so the reply keeps moving but never ends soon;
- ``gate``: a threading.Event every request waits for (at most 10 s) before
  it is answered, to hold several requests in flight at once;
- ``status`` / ``poll_status``: answer POSTs / polls with this HTTP status;
- ``error_event``: polls answer "event: error";
- ``pending_polls``: this many polls answer without a result first;
- ``call_reply`` / ``poll_reply``: a fixed reply for POSTs / polls, or a
  callable taking the text; bytes go out as they are, str as UTF-8, anything
  else as JSON;
- ``event_id``: the value sent as "event_id" (any JSON value);
- ``redirects``: {path: (status, location)} answered before anything else;
- ``dim``: the length of the vectors.

``requests`` records every request received, in order.
"""

from __future__ import annotations

import hashlib
import json
import re
import ssl
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GRADIO_PATH = "/gradio_api/call/embed_dense"
REST_PATH = "/embed"


@dataclass
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


def vector_for(text: str, dim: int = 8) -> list[float]:
    """Deterministic numbers from the text: multiples of 1/256 in [-0.5, 0.5)."""
    out: list[float] = []
    counter = 0
    seed = text.encode("utf-8", "surrogatepass")
    while len(out) < dim:
        digest = hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        out.extend((b - 128) / 256 for b in digest)
        counter += 1
    return [x if x else 1 / 256 for x in out[:dim]]


# Words that say nothing about what a text is about.
_STOP_WORDS = frozenset("""
a an and are as at be by can do does for from has have how i in is it its of on or that the this to was
what when where which who why will with you your self none true false return def
""".split())
_WORD = re.compile(r"[A-Za-z][A-Za-z0-9]*|[0-9]+")
_PART = re.compile(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z]+|[A-Z]+|[0-9]+")


_SUFFIXES = ("ing", "ed", "er", "es", "e", "s")


def _stem(word: str) -> str:
    """The word without one common ending, when at least three letters stay
    ("escaped", "escapes" and "escape" all give "escap")."""
    for suffix in _SUFFIXES:
        if word.endswith(suffix) and len(word) - len(suffix) >= 3 and not word.endswith("ss"):
            return word[: -len(suffix)]
    return word


def word_features(text: str) -> list[str]:
    """The features of a text: its words lower-cased, and the parts of each
    identifier (``JSONDecoder`` -> jsondecoder, json, decoder; ``parse_object``
    is two words), stop words and one-letter words left out, each reduced by
    ``_stem`` so that "encoding" meets "encode"."""
    out: list[str] = []
    for word in _WORD.findall(text):
        parts = [p.lower() for p in _PART.findall(word)]
        lowered = word.lower()
        for feature in ([lowered] if len(parts) > 1 else []) + parts:
            if len(feature) < 2 or feature in _STOP_WORDS:
                continue
            out.append(_stem(feature))
    return out


def word_vector_for(text: str, dim: int = 768) -> list[float]:
    """Hashed word features of the text, normalised to length 1: each feature
    adds 1 or -1 (from its hash) at a position given by its hash.  A text
    without features gets the hash vector of ``vector_for``, normalised."""
    acc = [0.0] * dim
    for feature in word_features(text):
        digest = hashlib.blake2b(feature.encode("utf-8", "surrogatepass"), digest_size=8).digest()
        value = int.from_bytes(digest, "big")
        acc[value % dim] += 1.0 if value >> 63 else -1.0
    norm = sum(x * x for x in acc) ** 0.5
    if not norm:
        acc = vector_for(text, dim)
        norm = sum(x * x for x in acc) ** 0.5
    return [x / norm for x in acc]


@dataclass
class _State:
    dim: int = 8
    delay: float = 0.0
    trickle: float = 0.0
    gate: threading.Event | None = None
    status: int | None = None
    poll_status: int | None = None
    error_event: bool = False
    pending_polls: int = 0
    call_reply: object = None
    poll_reply: object = None
    event_id: object = None
    redirects: dict = field(default_factory=dict)


class _Server(ThreadingHTTPServer):
    request_queue_size = 256  # batches open many connections at once


def _encode(value) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    return json.dumps(value).encode("utf-8")


class EmbedService:
    def __init__(self, tls: tuple[str, str] | None = None, mode: str = "hash", dim: int | None = None,
                 port: int = 0):
        if mode not in ("hash", "words"):
            raise ValueError(f"unknown mode {mode!r}: 'hash' or 'words'")
        self._make_vector = word_vector_for if mode == "words" else vector_for
        self._initial = {"dim": dim if dim is not None else 768 if mode == "words" else 8}
        self.mode = mode
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._events: dict[str, tuple[str, int]] = {}
        self._next_id = 0
        self.requests: list[Recorded] = []
        self._state = _State(**self._initial)
        handler = self._make_handler()
        self._server = _Server(("127.0.0.1", port), handler)
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None  # peers that hang up are expected
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
        self.scheme = "https" if tls else "http"
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    # -- switches ---------------------------------------------------------
    def reset(self) -> None:
        self._wake.set()  # release handlers still sleeping in a delay
        with self._lock:
            self._state = _State(**self._initial)
            self.requests = []
            self._events.clear()
            self._next_id = 0
        self._wake = threading.Event()

    def __getattr__(self, name):
        state = self.__dict__.get("_state")
        if state is not None and name in state.__dataclass_fields__:
            return getattr(state, name)
        raise AttributeError(name)

    def __setattr__(self, name, value):
        state = self.__dict__.get("_state")
        if state is not None and name in state.__dataclass_fields__:
            setattr(state, name, value)
        else:
            super().__setattr__(name, value)

    # -- addresses --------------------------------------------------------
    @property
    def base(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path: str) -> str:
        return self.base + path

    @property
    def gradio_url(self) -> str:
        return self.url(GRADIO_PATH)

    @property
    def rest_url(self) -> str:
        return self.url(REST_PATH)

    def vector_for(self, text: str) -> list[float]:
        return self._make_vector(text, self._state.dim)

    def unit_vector_for(self, text: str) -> list[float]:
        v = self.vector_for(text)
        n = sum(x * x for x in v) ** 0.5
        return [x / n for x in v]

    def close(self) -> None:
        self._wake.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- the protocol -----------------------------------------------------
    def _make_handler(self):
        svc = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def _record(self, body: bytes) -> _State:
                with svc._lock:
                    svc.requests.append(Recorded(self.command, self.path, list(self.headers.items()), body))
                    return svc._state

            def _send(self, status: int, payload: bytes, ctype="application/json", extra=()):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                for k, v in extra:
                    self.send_header(k, v)
                self.end_headers()
                pause = svc._state.trickle
                try:
                    if not pause:
                        self.wfile.write(payload)
                        return
                    self.wfile.flush()
                    wake = svc._wake
                    for i in range(len(payload)):
                        if wake.wait(pause):
                            return  # reset or closed: stop trickling
                        self.wfile.write(payload[i:i + 1])
                        self.wfile.flush()
                except OSError:
                    pass

            def _common(self, body: bytes) -> _State | None:
                st = self._record(body)
                if st.delay:
                    svc._wake.wait(st.delay)
                if st.gate is not None:
                    st.gate.wait(10)
                if self.path in st.redirects:
                    code, location = st.redirects[self.path]
                    self._send(code, b"", extra=[("Location", location)])
                    return None
                return st

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                st = self._common(body)
                if st is None:
                    return
                if st.status:
                    self._send(st.status, b'{"error": "failed"}')
                    return
                try:
                    req = json.loads(body)
                except ValueError:
                    req = {}
                gradio = self.path == GRADIO_PATH
                text = (req.get("data") or [""])[0] if gradio else req.get("inputs", "")
                if st.call_reply is not None:
                    reply = st.call_reply(text) if callable(st.call_reply) else st.call_reply
                    self._send(200, _encode(reply))
                    return
                if gradio:
                    with svc._lock:
                        svc._next_id += 1
                        eid = f"ev{svc._next_id}"
                        svc._events[eid] = (text, st.pending_polls)
                    sent = eid if st.event_id is None else st.event_id
                    if st.event_id is not None:
                        svc._events[str(sent)] = (text, st.pending_polls)
                    self._send(200, _encode({"event_id": sent}))
                else:
                    self._send(200, _encode(svc._make_vector(text, st.dim)))

            def do_GET(self):
                st = self._common(b"")
                if st is None:
                    return
                if st.poll_status:
                    self._send(st.poll_status, b"")
                    return
                prefix = GRADIO_PATH + "/"
                eid = self.path[len(prefix):] if self.path.startswith(prefix) else None
                with svc._lock:
                    entry = svc._events.get(eid) if eid is not None else None
                    if entry is not None and entry[1] > 0:
                        svc._events[eid] = (entry[0], entry[1] - 1)
                if entry is None:
                    self._send(404, b"")
                    return
                text, pending = entry
                if st.poll_reply is not None:
                    reply = st.poll_reply(text) if callable(st.poll_reply) else st.poll_reply
                    self._send(200, _encode(reply), "text/event-stream")
                elif st.error_event:
                    self._send(200, b"event: error\ndata: null\n\n", "text/event-stream")
                elif pending > 0:
                    self._send(200, b"event: heartbeat\ndata: null\n\n", "text/event-stream")
                else:
                    data = json.dumps([svc._make_vector(text, st.dim)])
                    self._send(200, f"event: complete\ndata: {data}\n\n".encode(), "text/event-stream")

        return Handler
