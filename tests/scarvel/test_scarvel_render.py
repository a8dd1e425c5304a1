"""Definition headers, annotations and call parts: the chunker's texts against the host's ast.unparse."""

import ast
import glob
import itertools
import os
import sysconfig

import pytest

from brivane_mcp.kelmora_coding.scarvel import PythonChunker

DEFS = (ast.FunctionDef, ast.AsyncFunctionDef)


def _unparse(node):
    try:
        return ast.unparse(node)
    except Exception:
        return None


def _signature(fn):
    """The definition's first line as ast.unparse writes it (its body rendered as `pass`)."""
    body = fn.body
    fn.body = [ast.Pass()]
    try:
        text = ast.unparse(fn)
    except Exception:
        return fn.name
    finally:
        fn.body = body
    return text.split("\n")[0].rstrip(":")


def _call_parts(call, memo):
    if id(call) not in memo:
        target = _unparse(call.func)
        parts = [_unparse(a) for a in call.args]
        parts += [None if (v := _unparse(k.value)) is None else f"{k.arg}={v}" for k in call.keywords if k.arg]
        memo[id(call)] = None if target is None or None in parts else (target, ", ".join(parts))
    return memo[id(call)]


def _calls(node, memo):
    out = []
    for n in ast.walk(node):
        if isinstance(n, ast.Call) and (p := _call_parts(n, memo)) is not None:
            out.append({"target": p[0], "line": getattr(n, "lineno", node.lineno), "parameters_passed": p[1]})
    return out


def mismatches(source):
    """Where the chunker's texts differ from the host's: per definition chunk, its
    signature, parameters, return type and calls."""
    tree = ast.parse(source)
    by_line = {}
    for n in ast.walk(tree):
        if isinstance(n, (*DEFS, ast.ClassDef)):
            by_line.setdefault(n.lineno, []).append(n)
    memo = {}
    out = []
    for c in PythonChunker().chunk_file(source, "m.py"):
        if c.type not in ("function", "method", "class"):
            continue
        (n,) = [d for d in by_line[c.start_line] if c.name.split(".")[-1] == d.name]
        want = {"calls": _calls(n, memo)}
        if isinstance(n, DEFS):
            want["signature"] = _signature(n)
            want["parameters"] = [{"name": a.arg} | ({"type": t} if a.annotation and (t := _unparse(a.annotation))
                                                     is not None else {}) for a in n.args.args]
            want["return_type"] = "" if n.returns is None else (_unparse(n.returns) or "")
        got = {k: getattr(c, k) for k in want}
        if got != want:
            out.append((c.name, c.start_line, {k: (got[k], want[k]) for k in want if got[k] != want[k]}))
    return out


def _library_files():
    root = sysconfig.get_paths()["stdlib"]
    return sorted(glob.glob(os.path.join(root, "**", "*.py"), recursive=True))


def test_every_header_and_call_of_the_standard_library():
    bad = []
    for path in _library_files():
        try:
            with open(path, encoding="utf-8", newline="") as f:
                bad += [(path, m) for m in mismatches(f.read())]
        except (UnicodeDecodeError, OSError, SyntaxError):
            continue
    assert bad == []


# Every pair of forms, each inside the other, in every place a header or a
# call gives an expression: the parentheses the precedences call for, and the
# forms left to the host next to the ones written natively.
FORMS = [
    "{} + {}", "{} - {}", "{} * {}", "{} @ {}", "{} / {}", "{} % {}", "{} // {}", "{} ** {}", "{} << {}",
    "{} >> {}", "{} | {}", "{} ^ {}", "{} & {}", "-{}", "+{}", "~{}", "not {}", "{} and {}", "{} or {}",
    "{} and {} and {}", "{} < {}", "{} is not {} in {}", "{} not in {}", "{} if {} else {}", "{}.real",
    "{}(k={})", "{}(*{}, **{})", "{}[{}]", "{}[{}, {}]", "{}[{}:]", "{}[::{}]", "({},)", "({}, {})", "[{}, *{}]",
    "{{{}}}", "{{{}: {}, **{}}}", "({} := 1)", "lambda: {}", "f'{{{}!r:>{{{}}}}}'", "[{} for _ in {}]",
]
ATOMS = ["a", "a.b", "1", "-1", "1.5", "1e400", "2j", "'s'", "\"it's\"", "b'\\x00'", "None", "...", "u'x'", "()", "x[()]"]


def _expressions():
    out = list(ATOMS)
    for outer, inner in itertools.product(FORMS, FORMS + ["x"]):
        args = [inner.format(*["y"] * inner.count("{}")) if i == 0 else ATOMS[i % len(ATOMS)]
                for i in range(outer.count("{}"))]
        out.append(outer.format(*args))
    return [e for e in out if _parses(f"x = {e}")]


def _parses(source):
    try:
        ast.parse(source)
        return True
    except SyntaxError:
        return False


@pytest.mark.parametrize("place", [
    "def f(p={e}): g({e})",
    "def f(p: {e}, *, k={e}) -> {e}: g(k={e})",
    "def f(*args: {e}, **kw: {e}): ({e})(1)",
    "@{e}\ndef f(): pass",
    "async def f[T: {e} = {e}](p, /, q={e}): await g(p, *{e})",
])
def test_generated_forms_in_every_place(place):
    expressions = [e for e in _expressions() if _parses(place.format(e=e))]
    source = "\n\n".join(place.format(e=e) for e in expressions)
    assert mismatches(source) == []


@pytest.mark.parametrize("header", [
    "def f(a, /): pass",
    "def f(a, /, b): pass",
    "def f(a=1, /, b=2, *c, d, e=3, **g): pass",
    "def f(*, a): pass",
    "def f(*args: *Ts): pass",
    "def f(**kw: int) -> None: pass",
    "def f[T: int = str, *Ts = *tuple[int], **P = [int]](): pass",
    "def f(a='\\t\\n\\r\\x7f\\\\', b='\"\\'', c='\\'', d='\\u2028é', e=u'x', f=b'\\'\"', g=-0.0, h=1e400j): pass",
    "def f(a=True.real, b=3 .real, c=(1).real, d=1.0.real, e=x[1:2, ::3], f=x[()], g=x[(1,)]): pass",
    "def f(a={}, b=set(), c={*()}, d={**m}, e=[*(), *[]], f=(yield)) -> (a := 1): pass",
    "@a.b[c](d)\n@(lambda f: f)\ndef f(): pass",
    "@x if y else z\ndef f(): pass",
    "async def f(a=lambda: (yield)): pass",
    "def f(a=f'{x!r:{w}}', b=f'{ {1} }' f'\"', c=t'{x}'): pass",
])
def test_header_forms(header):
    assert mismatches(header) == []


# f-strings: the quote the unparser picks as parts narrow the choice, the
# escapes of their text and of format specs, replacement fields of every
# kind; comprehensions, lambdas and assignment expressions in their places.
_FORMS_IN_PLACES = [
    "f'plain'", "f\"it's {x}\"", "f'say \"hi\" {x}'", "f'''both ' and \" {x}'''", "f'{x!r} {y!s} {z!a}'",
    "f'{x:>{w}.{p}f}'", "f'{d[\"k\"]}'", "f\"{d['k']}\"", "f'{x}\\n{y}'", "f'tab\\there'", "f'back\\\\slash {x}'",
    "f'{{literal}} {x}'", "f'{ {1, 2} }'", "f'{ {1: 2} }'", "f'{x=}'", "f'{x = !r:^10}'",
    "f'\\x00\\x7f\\u200b\\U0001f600\\xe9\\xa0'", "f'end quote\\''", "f\"end dquote\\\"\"", "f'{\"\"\"triple\"\"\"}'",
    "f'{f\"{x}\"}'", "f'{x:{y}}'", "f\"{'a' if x else 'b'}\"", "f'''{x}\nline'''", "f'{(lambda: 1)}'",
    "f'\\'\"\\'\\'\\'\"\"\"'", "f'{x:\\'}'", "f'{x:\"}'", "f'{x:{\"a\"}}'", "f'\\'\\'\\'{x}'", "f'{x}\\''",
    "f'{x!r:\\n}'", "f'a' 'b' f'{c}'", "f''", "f'{x}' f'{y}'", "f'{a}{b}{c}'", "f'{x:%Y-%m-%d {y}}'",
    "[x for x in y if x if z]", "(x for x in y)", "{x for x in (y if z else w)}", "{k: v for k, v in items}",
    "[x for x in lambda: y]", "[x for x in a or b]", "[a for a, in c]", "[(a, b) for a, b in c for d in a]",
    "lambda a, *b, c=1, **d: a", "lambda: (yield)", "lambda x: x if y else z", "lambda: lambda: 1", "(y := 5)",
    "[y := 5, z]", "lambda a=(b := 1): a",
]
_PLACES = ["def f():\n    g({e})\n", "def f():\n    g(k={e})\n", "def f(a={e}): pass\n",
           "async def f():\n    g({e}, [v async for v in w])\n"]


@pytest.mark.parametrize("source", [p.format(e=e) for e in _FORMS_IN_PLACES for p in _PLACES
                                    if _parses(p.format(e=e))])
def test_fstring_and_comprehension_forms(source):
    assert mismatches(source) == []
