// Host operations on text and maps that the folder views spell out, each the
// host's own: s.strip(ch), s.split(ch), s.rpartition / partition, obj.get(key,
// default), a + b and str(obj).
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/py.h"  // add(a, b) and the other host helpers

namespace brivane::bridge {

namespace nb = nanobind;

// s.strip(ch) for an exact str (ch one ASCII character); the same object when
// nothing is removed.
nb::str strip_char(nb::handle s, char ch);
// s.split(ch): empty pieces stay in place ("" gives [""]).
nb::list split_char(nb::handle s, char ch);
// s.rpartition(ch)[2] (the whole text when ch is absent).
nb::str after_last(nb::handle s, char ch);
// s.partition(ch)[0] (the whole text when ch is absent).
nb::str before_first(nb::handle s, char ch);
// obj.get(key, dflt): exact dicts directly, anything else through the host
// (an object without `get` fails with the host's AttributeError).
nb::object map_get(nb::handle obj, const char* key, nb::handle dflt);
nb::object map_get(nb::handle obj, nb::handle key, nb::handle dflt);
// An interned str that lives as long as the process (for keys used on every call).
nb::handle interned(const char* s);
// str(obj) (an exact str is itself).
nb::str text_form(nb::handle obj);
// len(str(obj)).
Py_ssize_t text_length(nb::handle obj);

}  // namespace brivane::bridge
