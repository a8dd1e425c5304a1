// Every use this package makes of the host's private or layout-dependent
// interfaces, and of nanobind's internals, in one place: an upgrade of either
// is this file to read (and its .cpp).  Anything here was written for the
// versions checked below; a build with another version fails here until each
// use has been checked against that version's sources.
//
// What is here, and who uses it:
//   type_lookup            _PyType_Lookup: the attribute a class finds through its MRO (own.cpp)
//   version_tag            a class's version tag, assigned when it has none (own.h, own.cpp)
//   instance_dict_slot     _PyObject_GetDictPtr: where an instance keeps its __dict__ (own.cpp)
//   has_instance_dict      tp_dictoffset: instances of the class may have a __dict__ (own.h)
//   dict_in_object, dict_slot_at  a __dict__ kept at a fixed place in the object (scarvel, classes.h)
//   dict_presized          _PyDict_NewPresized (json_read.cpp, nimbrel's reader)
//   list_items             a list's item array, read in place (held_items.cpp, yarbow's search)
//   prefetch_dict_keys, prefetch_str  a dict's key table and a str's first bytes sent for (yarbow's search)
//   dict_str_keys_only, dict_first_entry  a dict's kind of key table and its first entry, read in place
//                          (yarbow's search)
//   list_allocated         a list's allocated slots (drosk's memory count)
//   incref_while_gil_waits an atomic add on ob_refcnt, immortal objects left alone (held_items.cpp)
//   compact_int            a small int's value read in place (py.h's int64_of)
//   type_short_name        _PyType_Name (args.cpp, text.cpp)
//   object sizes           the allocations of str, float, list and dict (drosk's memory count)
//   module_exec/free       nanobind's module slots (module.h)
//   install_collectable_methods  nanobind's bound-method type made collectable (internals.cpp)
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030E0000 || PY_VERSION_HEX >= 0x030F0000
#error "bridge/internals.h was written for Python 3.14: check each use against this version's sources, then this test"
#endif
#if defined(Py_GIL_DISABLED)
#error "bridge/internals.h was written for the host with the GIL (reference counts and list layout differ)"
#endif
#if NB_VERSION_MAJOR != 2 || NB_VERSION_MINOR != 12
#error "bridge/internals.h was written for nanobind 2.12: check each use against this version's sources, then this test"
#endif

namespace brivane::bridge::internals {

namespace nb = nanobind;

// ---------------------------------------------------------------- classes and instances

// What `tp` finds for `name` through its MRO, borrowed; null when nothing
// (no error set, no descriptor called).
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }
// The class's version tag (changed by the host whenever the class or a base
// is modified); 0 when it has none.
inline unsigned int version_tag(PyTypeObject* tp) { return tp->tp_version_tag; }
// Gives the class a version tag when it has none; false when none can be had.
inline bool assign_version_tag(PyTypeObject* tp) { return PyUnstable_Type_AssignVersionTag(tp) != 0; }
// The instances of `tp` may have a __dict__ of their own.
inline bool has_instance_dict(PyTypeObject* tp) { return tp->tp_dictoffset != 0; }
// Where `obj` keeps its __dict__ (the slot may hold null); null when it has none.
inline PyObject** instance_dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }
// The instances of `tp` keep their __dict__ at a fixed place in the object
// (a positive tp_dictoffset).
inline bool dict_in_object(PyTypeObject* tp) { return tp->tp_dictoffset > 0; }
// The __dict__ slot of `self` at that place of its class `tp` (or a base);
// null for a class that keeps none there.
inline PyObject** dict_slot_at(PyObject* self, PyTypeObject* tp) {
    if (!dict_in_object(tp)) return nullptr;
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + tp->tp_dictoffset);
}
// The class's name without its module (what messages show).
inline const char* type_short_name(PyTypeObject* tp) { return _PyType_Name(tp); }

// ---------------------------------------------------------------- containers

// A new dict with room for `n` items.
inline PyObject* dict_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }
// The item array of the exact list `list`, read in place.
inline PyObject* const* list_items(PyObject* list) { return reinterpret_cast<PyListObject*>(list)->ob_item; }
// Sends for (prefetches) an exact dict's key table, never reading it.
inline void prefetch_dict_keys(PyObject* dict) {
    const char* keys = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    __builtin_prefetch(keys);
    __builtin_prefetch(keys + 64);
}
// Sends for an exact str's header and first code units (ids are short).
inline void prefetch_str(PyObject* s) {
    __builtin_prefetch(reinterpret_cast<const char*>(s) + sizeof(PyObject));
    __builtin_prefetch(reinterpret_cast<const char*>(s) + sizeof(PyASCIIObject) + 16);
}

// The head of a dict's key table (the host's PyDictKeysObject of 3.14, whose
// definition is private); its index of 2^index_bytes_log2 bytes follows, then
// the entries: for a table of str keys (kind other than kGeneralKeys), a key
// and a value pointer each.
struct DictKeysHead {
    Py_ssize_t refcnt;
    uint8_t size_log2, index_bytes_log2, kind;
    uint32_t version;
    Py_ssize_t usable, nentries;
};
static_assert(sizeof(DictKeysHead) == 32);
inline constexpr uint8_t kGeneralKeys = 0, kStrKeys = 1;
inline const DictKeysHead* dict_keys_head(PyObject* dict) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
// True when every key of the exact dict `dict` is a str (the host's str-keyed
// tables, combined or split): looking a str up in it compares str with str
// only, so no host code runs.
inline bool dict_str_keys_only(PyObject* dict) { return dict_keys_head(dict)->kind != kGeneralKeys; }
// The first entry of the exact dict `dict` (key and value, borrowed; both null
// for a deleted entry) when its keys are str and kept with their values;
// false for any other dict (general or split tables, no entry).
inline bool dict_first_entry(PyObject* dict, PyObject*& key, PyObject*& value) {
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return false;
    const DictKeysHead* k = dict_keys_head(dict);
    if (k->kind != kStrKeys || k->nentries <= 0) return false;
    const auto* e = reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(k) + sizeof(DictKeysHead) +
                                                        (size_t(1) << k->index_bytes_log2));
    key = e[0];
    value = e[1];
    return true;
}
// The slots the list has allocated.
inline size_t list_allocated(PyObject* list) {
    return static_cast<size_t>(reinterpret_cast<PyListObject*>(list)->allocated);
}

// ---------------------------------------------------------------- reference counts and values

// Takes a reference to `o` from a native thread while the thread holding the
// GIL waits (several such threads may add at once); immortal objects are left
// alone, as Py_INCREF leaves them.
inline void incref_while_gil_waits(PyObject* o) {
    if (o->ob_refcnt >= _Py_IMMORTAL_INITIAL_REFCNT) return;
    __atomic_fetch_add(&o->ob_refcnt, 1, __ATOMIC_RELAXED);
}
// The value of an int that the host keeps in compact form; false for others.
inline bool compact_int(PyObject* v, long long& out) {
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) return false;
    out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
    return true;
}

// ---------------------------------------------------------------- object sizes

// The allocations the host makes for parsed values (before the allocator's rounding).
inline constexpr size_t kAsciiStrHead = sizeof(PyASCIIObject);                  // plus the characters and a NUL
inline constexpr size_t kCompactStrExtra = sizeof(PyCompactUnicodeObject) - sizeof(PyASCIIObject);  // non-ASCII
inline constexpr size_t kFloatSize = sizeof(PyFloatObject);
inline constexpr size_t kListHead = sizeof(PyListObject);  // plus the item array
inline constexpr size_t kDictHead = sizeof(PyDictObject);  // plus the keys table

// ---------------------------------------------------------------- nanobind

// nanobind's module slots, for the module definition of bridge/module.h.
inline void module_exec(PyObject* m) { nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m); }
inline constexpr auto module_free = nanobind::detail::nb_module_free;

// Makes the bound methods of nanobind classes (read as `obj.method`) objects
// the cyclic collector follows, so a bound method kept on its own instance
// does not keep the instance alive; `some_method` is any method of a nanobind
// class.  Called once per module load (later calls find it done).
void install_collectable_methods(nb::handle some_method);

}  // namespace brivane::bridge::internals
