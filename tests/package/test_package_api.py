"""Discoverable from Python: every public class and function of every built module
shows its real signature, carries a docstring, and is named by the module's stub."""

import ast
import importlib
import inspect
import os
import pydoc

import pytest

from package_util import PKG_DIR, extension_modules

# Modules not yet up to the rule, by name.  The marks are strict: a module that
# starts passing fails here until its name is taken off the list.
SIGNATURES_NOT_YET_REAL = set()
DOCSTRINGS_NOT_YET_WRITTEN = set()
# Operations whose help text is fixed as none.
WITHOUT_HELP_TEXT = {"fennock": {"BSTIndex.insert", "FlowNode.add_child", "FlowNode.to_dict"}}

MODULES = extension_modules()


def load(sub, name):
    return importlib.import_module(f"brivane_mcp.{sub}.{name}")


def modules_marked(known_failing):
    return [pytest.param(sub, name, id=name,
                         marks=[pytest.mark.xfail(strict=True, reason="not yet done")] if name in known_failing else [])
            for sub, name, _ in MODULES]


def public_api(mod):
    """(dotted name, object) of the module's public classes and functions, and of the
    public methods of its classes (properties, constants and enum members are no methods)."""
    for name in sorted(dir(mod)):
        if name.startswith("_"):
            continue
        obj = getattr(mod, name)
        if inspect.ismodule(obj) or not callable(obj):
            continue
        yield name, obj
        if not isinstance(obj, type):
            continue
        for attr, raw in vars(obj).items():
            if attr.startswith("_") or isinstance(raw, property):
                continue
            member = getattr(obj, attr)
            if callable(member) and not isinstance(member, type):
                yield f"{name}.{attr}", member


def docstring(obj):
    # A nanobind function's __doc__ starts with its generated signature; its own
    # docstrings are in __nb_signature__, one (signature, doc, defaults) per overload.
    overloads = getattr(obj, "__nb_signature__", None)
    if overloads is not None:
        return "\n".join(doc or "" for _, doc, _ in overloads).strip()
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str) or (not isinstance(obj, type) and doc == type(obj).__doc__):
        return ""  # none, or the generic text of the object's type (a functools.partial)
    return doc.strip()


def test_every_module_is_found():
    assert ("kelmora_coding", "scarvel") in {(sub, name) for sub, name, _ in MODULES}


@pytest.mark.parametrize("sub,name", modules_marked(SIGNATURES_NOT_YET_REAL))
def test_public_callables_show_their_signature(sub, name):
    bad = []
    for qualname, obj in public_api(load(sub, name)):
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError) as e:
            bad.append(f"{qualname}: {e}")
            continue
        # (*args, **kwargs) is what inspect falls back to for a callable it
        # cannot read, and it hides the parameters from help().
        kinds = [p.kind for p in sig.parameters.values() if p.name != "self"]
        if kinds == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]:
            bad.append(f"{qualname}: {sig}")
    assert not bad, "no real signature:\n" + "\n".join(bad)


def one_method_of_each_class():
    """The first public method (by name) of every class a module defines, with
    the signature help() heads it with."""
    rows = []
    for sub, name, _ in MODULES:
        mod = load(sub, name)
        for cname in sorted(dir(mod)):
            cls = getattr(mod, cname)
            if cname.startswith("_") or not isinstance(cls, type) or cls.__module__ != mod.__name__:
                continue
            for attr in sorted(vars(cls)):
                raw = vars(cls)[attr]
                member = getattr(cls, attr)
                if (attr.startswith("_") or isinstance(raw, (property, staticmethod, classmethod))
                        or not callable(member) or isinstance(member, type)):
                    continue
                sig = inspect.signature(member).format(quote_annotation_strings=False)
                rows.append(pytest.param(member, attr + sig, id=f"{cname}.{attr}"))
                break
    return rows


METHODS = one_method_of_each_class()


def test_the_table_of_methods_covers_the_facades():
    classes = {row.id.partition(".")[0] for row in METHODS}
    assert {"Pelvane", "Halvick", "CodingContextStore", "Quembly", "LocalYarbow"} <= classes


@pytest.mark.parametrize("method,signature", METHODS)
def test_help_shows_a_methods_signature_once(method, signature):
    text = pydoc.render_doc(method, renderer=pydoc.plaintext)
    # (help() spreads a long signature over several lines.)
    assert "".join(text.split()).count("".join(signature.split())) == 1, text


@pytest.mark.parametrize("sub,name", modules_marked(DOCSTRINGS_NOT_YET_WRITTEN))
def test_module_and_public_callables_have_a_docstring(sub, name):
    mod = load(sub, name)
    exempt = WITHOUT_HELP_TEXT.get(name, set())
    missing = [qualname for qualname, obj in [("<module>", mod), *public_api(mod)]
               if not docstring(obj) and qualname not in exempt]
    assert not missing, "no docstring: " + ", ".join(missing)


def stub_names(path):
    """Names the stub defines at its top level: a class maps to the functions and
    classes of its body (a method written as `name: T = ...` has no signature)."""
    with open(path, encoding="utf-8") as fh:
        tree = ast.parse(fh.read(), path)

    def assigned(node):
        if isinstance(node, ast.Assign):
            return [t.id for t in node.targets if isinstance(t, ast.Name)]
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            return [node.target.id]
        return []

    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((a.asname or a.name.split(".")[0], None) for a in node.names)
        else:
            names.update((name, None) for name in assigned(node))
    return names


@pytest.mark.parametrize("sub,name,path", MODULES, ids=[n for _, n, _ in MODULES])
def test_stub_beside_the_module_names_every_public_callable(sub, name, path):
    stub = os.path.join(os.path.dirname(path), name + ".pyi")
    assert os.path.isfile(stub), f"no stub beside {path}"
    names = stub_names(stub)
    mod = load(sub, name)
    missing = []
    for qualname, obj in public_api(mod):
        top, _, attr = qualname.partition(".")
        if top not in names:
            missing.append(qualname)
        elif attr:
            owner = getattr(mod, top)
            # A class re-exported from another module is described by that module's stub.
            if owner.__module__ == mod.__name__ and attr not in (names[top] or ()):
                missing.append(qualname)
    assert not missing, f"not in {stub}: " + ", ".join(missing)


def test_package_is_marked_typed():
    assert os.path.isfile(os.path.join(PKG_DIR, "py.typed"))
