"""Generated queries, chunks and vectors for the differential tests and the benchmark."""

import random

WORDS = [
    # concept and synonym keys, their terms, stop words, type words, broad signals
    "auth", "security", "cache", "database", "api", "json", "memoize", "forgot", "change", "manage",
    "login", "token", "session", "redis", "ttl", "rate_limit", "throttle", "schema", "migration",
    "the", "is", "which", "show", "me", "all", "list", "how", "where", "use", "call", "calls", "interact",
    "class", "classes", "function", "methods", "module", "block", "import", "overview", "related",
    "user", "service", "getUserName", "get_user_by_id", "UserService", "XMLParser", "k8s", "x", "__init__",
    "@app.route", "save", "handler", "rate", "limit", "middleware", "health", "flask-login", "who", "why",
    # non-ASCII and odd letters
    "café", "İstanbul", "ΣΟΦΟΣ", "ſtream", "Kelvin\u212a", "naïve_Name", "straße", "ǅungla", "日本語",
    # punctuation and path-like tokens
    "(main.py)", "auth.py", "src/auth.py", "api/users", "/api/users/", "config.yaml:12", "..py", "a.b.c",
    "'quoted'", "x,", "--flag", "lib.d/users",
]
LINE_BITS = ["line 45", "lines 10-20", "Line: 7", "line1200", "LİNE 3", "lines ٤٢", "at 300", "2024",
             "50000", "line  120", "lineS 9", "ſ 12", "underline 5", "line\u00a042", "line 99999"]
SEPARATORS = [" ", " ", " ", "  ", "\t", "\u3000", "\n"]


def query(rng):
    parts = []
    for _ in range(rng.randint(0, 7)):
        r = rng.random()
        parts.append(rng.choice(LINE_BITS) if r < 0.15 else rng.choice(WORDS))
    out = ""
    for i, p in enumerate(parts):
        if i:
            out += rng.choice(SEPARATORS)
        out += p
    return out


def _text(rng, n):
    return " ".join(rng.choice(WORDS + ["def", "return", "x_1", "self", "API/Users", "rate limit"])
                    for _ in range(n))


def chunk(rng, i, with_extras=True):
    start = rng.choice([0, 1, 40, 40, 50, 56, 100, rng.randint(0, 400)])
    end = start + rng.choice([0, 5, 10, 20, 60, -3])
    c = {}
    if rng.random() < 0.9:
        c["hash_id"] = f"h{rng.randint(0, 40)}"
    elif rng.random() < 0.5:
        c["embedding_id"] = f"h{rng.randint(0, 40)}"
    c["content"] = " ".join(f"line:{start + k} {_text(rng, rng.randint(0, 6))}" for k in range(rng.randint(0, 4)))
    c["type"] = rng.choice(["function", "method", "class", "Class", "module", "block", "import", ""])
    c["name"] = rng.choice(["UserService.get_user", "getUserName", "save", "", "rate_limit", "api.users",
                            "Cache.memoize", "İd", "handler", "XMLParser", "user"])
    c["start_line"] = start
    c["end_line"] = end
    if rng.random() < 0.8:
        c["summary"] = _text(rng, rng.randint(0, 8))
    c["keywords"] = [rng.choice(WORDS) for _ in range(rng.randint(0, 4))]
    if with_extras:
        c["calls"] = [{"target": "f", "line": start}]
        c["token_count"] = 12
        c["language"] = "python"
        if rng.random() < 0.1:
            c["vector"] = [0.1]
    rng.shuffle_keys = None
    return c


def contexts(rng, files=6, per_file=8):
    out = []
    for f in range(files):
        path = rng.choice(["src/auth.py", "src/oauth.py", "lib/cache.py", "api/users.py", "src/./a.py",
                           "/abs/src/a.py", "SRC/Main.PY", "src/db/models.py", "docs/README.md"])
        out.append({"file_path": path, "chunks": [chunk(rng, f * 100 + k) for k in range(rng.randint(0, per_file))]})
    return out


def vectors(rng, dim=8):
    out = {}
    for h in range(41):
        r = rng.random()
        if r < 0.1:
            continue
        n = dim if r > 0.2 else rng.choice([1, dim - 3, dim + 2])
        v = [rng.uniform(-1, 1) for _ in range(n)]
        if r > 0.95:
            v = [0.0] * n
        out[f"h{h}"] = v
    return out
