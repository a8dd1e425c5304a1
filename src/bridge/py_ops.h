// The host's object operations as modules use them: truthiness, comparison,
// lookup, attributes, calls, items, interned names.  Each is the host's own
// operation, with a null result or negative status raised as the host's
// error.  GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "bridge/py_text.h"

namespace brivane::bridge {

namespace nb = nanobind;

// The object's truth (bool(obj)).
bool truthy(nb::handle obj);

// a + b, as the host adds them.
nb::object add(nb::handle a, nb::handle b);
// The host's rich comparison (`op`: Py_EQ, Py_LT, ...) as a bool.
bool compare(nb::handle a, nb::handle b, int op);
// a == b as the host answers it; two exact str are compared directly.
bool equals(nb::handle a, nb::handle b);
// `needle in hay`.
bool contains(nb::handle hay, nb::handle needle);
// obj.get(key, dflt): exact dicts directly, anything else through the host
// (a record that is not a map fails as a lookup there would).
nb::object get_or(nb::handle obj, const char* key, nb::handle dflt);
nb::object get_or(nb::handle obj, nb::handle key, nb::handle dflt);
// d.get(key) for an exact dict, borrowed from it; null when missing.
PyObject* dict_item(nb::handle d, const char* key);
// The value of `obj`'s own attribute dict under `name` (no descriptor of its
// class, no host code); a null object when it has none.
nb::object instance_attr(nb::handle obj, const char* name);

// A table of key -> position (an exact dict of ints): the position of `key`,
// or -1 when it has none.
Py_ssize_t position_in(nb::handle table, nb::handle key);
// fn(**kw).
nb::object call_kw(nb::handle fn, nb::handle kw);
// An interned str, kept for the life of the process.
PyObject* intern(const char* s);

// getattr(obj, name) for an interned name.
nb::object attr(nb::handle obj, PyObject* name);
// getattr(obj, name, None), for AttributeError only.
nb::object attr_or_none(nb::handle obj, PyObject* name);
// obj.name(*args), one vectorcall.
nb::object call_method(nb::handle obj, PyObject* name, std::initializer_list<nb::handle> args = {});
// fn(*args, **kw) in one vectorcall, the keywords (interned names) in the order given.
nb::object call_with(nb::handle fn, std::initializer_list<nb::handle> args,
                     std::initializer_list<std::pair<PyObject*, nb::handle>> kw = {});
// list.append(item) for a list.
void list_append(nb::handle list, nb::handle item);
// An int.
nb::object new_int(long long v);
// obj[key].
nb::object get_item(nb::handle obj, nb::handle key);
nb::object get_item(nb::handle obj, const char* key);
// obj[key] = value (an exact dict directly).
void set_item(nb::handle obj, nb::handle key, nb::handle value);
void set_item(nb::handle obj, const char* key, nb::handle value);
// obj.append(item): a list directly, anything else through its own method.
void append_to(nb::handle obj, nb::handle item);
// s.lower(), the host's method.
nb::object lower(nb::handle s);
// a + b: two str joined directly, any other pair as the host adds them.
nb::object concat(nb::handle a, nb::handle b);
nb::object concat(const char* a, nb::handle b);
nb::object concat(nb::handle a, const char* b);
// sep.join(items) for a str separator.
nb::object join(nb::handle sep, nb::handle items);
// obj[start:stop] with the host's slice rules (an invalid or None handle for an open end).
nb::object slice(nb::handle obj, nb::handle start, nb::handle stop);
// obj[:n]; a str is cut directly, anything else through its own item access
// (so what cannot be cut fails with the host's own error).
nb::object cut(nb::handle obj, Py_ssize_t n);
// True when `s` is a str equal to the ASCII text `ascii`.
bool str_equals(nb::handle s, const char* ascii);
// datetime.now().isoformat() as a str.
nb::str now_text();
// A random version-4 UUID as a str.
nb::str uuid4_str();

}  // namespace brivane::bridge
