"""nanobind's stub generator, taught the call layer's method objects.

    python stubgen.py NANOBIND_STUBGEN [stub generator arguments]

Loads nanobind's stubgen.py from the path given (the one nanobind's CMake
support found) and runs it with the remaining arguments, with two changes:

- a function or method made by the call layer (bridge/call.h, type
  `brivane_mcp.function`) is written from its `__signature__` and `__doc__`,
  like a Python function; so is a function wrapped to bind
  as a method (bridge/records.h `as_method`, the host's `instancemethod`),
  from the function it wraps;
- an enumeration member is written with its value's repr
  (`EPISODIC = 'context/episodic'`, not the bare text), and without repeating
  the class's docstring under every member;
- a record class (a dataclass made by bridge/records.h) is written as a
  dataclass: its fields with their annotations and defaults, then its
  methods, without the generated members (`__init__`, `__eq__`,
  `__dataclass_fields__`, ...) that a type checker derives from the
  decorator;
- a constructor whose class carries `__signature__` is written from it;
- a read-only property whose getter is a plain nanobind function is written
  as `@property def name(self) -> T`, not as a static method.
"""

import dataclasses
import importlib.util
import inspect
import sys

# What @dataclass adds to a class, which the decorator in the stub stands for.
DATACLASS_MEMBERS = {
    "__dataclass_params__", "__dataclass_fields__", "__annotations_cache__", "__annotations__", "__annotate__",
    "__annotate_func__", "__match_args__", "__hash__", "__init__", "__repr__", "__eq__", "__doc__", "__module__",
    "__dict__", "__weakref__", "__firstlineno__", "__static_attributes__", "__qualname__",
}


def load(path):
    spec = importlib.util.spec_from_file_location("nanobind_stubgen", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


def is_call_layer_method(tp):
    return tp.__module__ == "brivane_mcp" and tp.__name__ == "function"


def is_instancemethod(tp):
    return tp.__module__ == "builtins" and tp.__name__ == "instancemethod"


def main():
    stubgen = load(sys.argv[1])
    base = stubgen.StubGen

    class StubGen(base):
        def is_function(self, tp):
            return is_call_layer_method(tp) or is_instancemethod(tp) or super().is_function(tp)

        def put_function(self, fn, name=None, parent=None):
            # nanobind methods are put without their class (parent None).
            owner = self.stack[-2] if parent is None and len(self.stack) > 1 else parent
            if name == "__init__" and isinstance(owner, type) and "__signature__" in owner.__dict__:
                # A constructor parsed from *args, **kwargs shows its parameters
                # through the class's __signature__ (bridge/call.h).
                sig = owner.__signature__
                self_param = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
                sig = sig.replace(parameters=[self_param, *sig.parameters.values()], return_annotation="None")
                self.write_ln(f"def __init__{self.signature_str(sig)}: ...")
                self.write("\n")
                return
            if is_instancemethod(type(fn)):
                self.put_from_signature(fn.__func__, name or fn.__func__.__name__)
                return
            super().put_function(fn, name, parent)

        def own_doc(self, fn):
            overloads = getattr(fn, "__nb_signature__", None)
            if overloads:
                return overloads[0][1]  # a nanobind function's __doc__ starts with its signature
            return fn.__doc__

        def put_from_signature(self, fn, name, returns_only=False):
            """`def name(...)` from inspect.signature, with the function's own docstring."""
            sig = inspect.signature(fn)
            if returns_only:
                text = "(self)"
                if sig.return_annotation is not inspect.Signature.empty:
                    text += " -> " + self.type_str(sig.return_annotation)
            else:
                text = self.signature_str(sig)
            doc = self.own_doc(fn)
            if not doc or not self.include_docstrings:
                self.write_ln(f"def {name}{text}: ...")
            else:
                self.write_ln(f"def {name}{text}:")
                self.depth += 1
                self.put_docstr(doc)
                self.depth -= 1
            self.write("\n")

        def put_property(self, prop, name):
            fget = prop.fget
            if prop.fset is None and type(fget).__name__ == "nb_func" and type(fget).__module__ == "nanobind":
                self.write_ln("@property")
                self.put_from_signature(fget, name, returns_only=True)
                return
            super().put_property(prop, name)

        def put_type(self, tp, name):
            if not (dataclasses.is_dataclass(tp) and name == tp.__name__ and tp.__module__ == self.module.__name__
                    and "__nb_signature__" not in tp.__dict__):
                super().put_type(tp, name)
                return
            decorator = self.import_object("dataclasses", "dataclass")
            params = tp.__dataclass_params__
            options = [f"{k}=True" for k in ("frozen", "order") if getattr(params, k, False)]
            if not params.eq:
                options.append("eq=False")
            self.write_ln(f"@{decorator}" + (f"({', '.join(options)})" if options else ""))
            bases = [self.type_str(b) for b in tp.__bases__ if b is not object]
            self.write_ln(f"class {tp.__name__}" + (f"({', '.join(bases)})" if bases else "") + ":")
            self.depth += 1
            if tp.__doc__ and self.include_docstrings:
                self.put_docstr(tp.__doc__)
                self.write("\n")
            fields = dataclasses.fields(tp)
            for f in fields:
                line = f"{f.name}: {self.type_str(f.type)}"
                if f.default is not dataclasses.MISSING:
                    line += f" = {self.expr_str(f.default, abbrev=True) or '...'}"
                elif f.default_factory is not dataclasses.MISSING:
                    line += " = ..."
                self.write_ln(line)
            self.write("\n")
            names = {f.name for f in fields}
            for k, v in tp.__dict__.items():
                if k not in DATACLASS_MEMBERS and k not in names:
                    self.put(v, k, tp)
            self.depth -= 1

        def put(self, value, name=None, parent=None):
            if name == "__signature__" and isinstance(parent, type):
                return  # the constructor's parameters, written as __init__ below
            super().put(value, name, parent)

        def put_value(self, value, name, parent=None, abbrev=True):
            tp = type(value)
            if isinstance(parent, type) and issubclass(tp, parent) and hasattr(value, "_value_"):
                self.write_ln(f"{name} = {value._value_!r}")
                doc = value.__doc__
                if doc and doc != parent.__doc__ and self.include_docstrings:
                    self.put_docstr(doc)
                self.write("\n")
                return
            super().put_value(value, name, parent, abbrev)

    stubgen.StubGen = StubGen
    sys.argv = [sys.argv[1], *sys.argv[2:]]
    stubgen.main()


if __name__ == "__main__":
    main()
