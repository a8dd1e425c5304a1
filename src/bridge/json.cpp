// JSON codec equal to the host's `json` module (its C accelerator).
//
// Writing walks the value with an explicit stack of open containers, so the
// native stack never grows with the nesting depth; a value nested deeper than
// kMaxDepth is handed to the host's json.dumps, which raises its own
// RecursionError (or succeeds) exactly as a caller of json.dumps would see.
//
// Reading is a non-recursive parser over UTF-8 that builds the Python objects
// directly.  Whatever it does not accept (syntax errors, a byte order mark,
// invalid UTF-8, numbers beyond the int digit limit, very deep nesting) is
// parsed again by the host's json.loads, so every error is the host's own.
#include "bridge/json.h"

#include "core/utf8.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace brivane::bridge {

namespace {

// Counts open containers that hold something: "[]" and "{}" are handled without a frame in both
// directions, so they do not count. With 1000 frames open, the next non-empty container makes
// Writer throw UseHost and Reader throw Fail.
constexpr size_t kMaxDepth = 1000;

// A Python error is set; unwind to the caller.
struct PyErrorSet {};
// The fast path cannot give the host's answer; ask the host.
struct UseHost {};

// Call it only after a host call has failed or an exception has been set: the public functions
// turn PyErrorSet into nb::python_error, which takes over the pending error.
[[noreturn]] void throw_py() { throw PyErrorSet{}; }

// ---------------------------------------------------------------------------
// Writing

const char kHex[] = "0123456789abcdef";

// Escape class of an ASCII byte: 0 plain, else the letter after the backslash
// ('u' for \u00XX).
constexpr std::array<char, 128> make_escape_table() {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 128> kEscape = make_escape_table();

inline void put_u_escape(std::string& out, uint32_t c) {
    char b[6] = {'\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf],
                 kHex[c & 0xf]};
    out.append(b, 6);
}

inline void put_ascii_escaped(std::string& out, uint32_t c) {
    // c must be below 0x7f and have a non-zero escape class. A plain character here would come out
    // as a backslash followed by a NUL, so callers test plain_ascii first.
    char e = kEscape[c];
    if (e == 'u') {
        put_u_escape(out, c);
    } else {
        char b[2] = {'\\', e};
        out.append(b, 2);
    }
}

// True for bytes written as they are by both encoders.
inline bool plain_ascii(uint32_t c) { return c < 0x7f && kEscape[c] == 0; }

// Thrown by put_string when a code point has no UTF-8 form. No Python error is set at that point,
// so json_dumps starts again through the host instead of reporting this directly.
struct LoneSurrogate {};

// The string data of `s` (any str, subclasses included) as a JSON string.
void put_string(std::string& out, PyObject* s, bool ensure_ascii) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out.push_back('"');
    // One-byte strings hold code points up to 0xff, so a byte from 0x80 up is one Latin-1
    // character and not a piece of UTF-8. This branch copies plain runs whole; the wider kinds
    // below go one character at a time.
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1* p = static_cast<const Py_UCS1*>(data);
        const Py_UCS1* e = p + n;
        while (p < e) {
            const Py_UCS1* run = p;
            while (p < e && plain_ascii(*p)) ++p;
            if (p > run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
            if (p == e) break;
            uint32_t c = *p++;
            if (c < 0x7f) {
                put_ascii_escaped(out, c);
            } else if (ensure_ascii) {
                put_u_escape(out, c);
            } else if (c == 0x7f) {
                out.push_back('\x7f');
            } else {
                // Two UTF-8 bytes are enough for 0x80 to 0xff. For 0xe9: 0xc0 | 3 is 0xc3 and 0x80
                // | 0x29 is 0xa9.
                out.push_back(static_cast<char>(0xc0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
            }
        }
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            uint32_t c = PyUnicode_READ(kind, data, i);
            if (c < 0x80) {
                if (plain_ascii(c)) out.push_back(static_cast<char>(c));
                else if (c < 0x7f) put_ascii_escaped(out, c);
                else if (ensure_ascii) put_u_escape(out, c);
                else out.push_back('\x7f');
            } else if (ensure_ascii) {
                if (c >= 0x10000) {
                    uint32_t v = c - 0x10000;
                    put_u_escape(out, 0xd800 | (v >> 10));
                    put_u_escape(out, 0xdc00 | (v & 0x3ff));
                } else {
                    put_u_escape(out, c);
                }
            } else if (!core::append_utf8(out, c)) {
                throw LoneSurrogate{};
            }
        }
    }
    out.push_back('"');
}

// float.__repr__ of a finite double.  The shortest round-trip digits are the
// same as the host's (both pick the nearest shortest string, ties to an even
// digit); the layout is the host's 'r' format: exponent form when the decimal
// point falls before the 4th leading zero or after the 16th digit.
void put_float_repr(std::string& out, double x) {
    // x must be finite: the parsing below expects digits, an 'e' and an exponent. The longest
    // shortest-form double has 17 digits, so both this buffer and `digits` have room to spare.
    char b[40];
    auto r = std::to_chars(b, b + sizeof b, x, std::chars_format::scientific);
    const char* p = b;
    const char* end = r.ptr;
    if (*p == '-') out.push_back(*p++);
    char digits[20];
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int exp = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over by hand.
    std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    // decpt is the number of digits before the decimal point once the digits are written without
    // one. 1234.5 is 1.2345e+03, so the digits are 12345 and decpt is 4; zero gives the digit 0
    // and decpt 1, hence "0.0".
    const int decpt = exp + 1;
    // At the edges: 0.0001 has decpt -3 and stays positional, 0.00001 has decpt -4 and becomes
    // 1e-05; 1e15 has decpt 16 and is written out in full, 1e16 has decpt 17 and becomes 1e+16.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<size_t>(nd - 1));
        }
        char e[8];
        int ae = exp < 0 ? -exp : exp;
        e[0] = 'e';
        e[1] = exp < 0 ? '-' : '+';
        int n = 2;
        // The exponent has at least two digits, as in 1e-05; three-digit ones such as 1e+100 are
        // written as they are.
        if (ae < 10) e[n++] = '0';
        auto er = std::to_chars(e + n, e + sizeof e, ae);
        out.append(e, er.ptr);
    } else if (decpt <= 0) {
        // A decpt of -3 means three zeros between the point and the first digit: 0.00012 has
        // digits 12 and comes out as "0." + "000" + "12".
        out.append("0.", 2);
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, static_cast<size_t>(nd));
    } else if (decpt >= nd) {
        // A whole number is padded up to the point and given ".0", so that it reads back as a
        // float: 1500.0 has digits 15 and decpt 4, giving "15" + "00" + ".0".
        out.append(digits, static_cast<size_t>(nd));
        out.append(static_cast<size_t>(decpt - nd), '0');
        out.append(".0", 2);
    } else {
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, static_cast<size_t>(nd - decpt));
    }
}

// int.__repr__ of an int (subclasses included); the host's digit limit applies.
void put_int(std::string& out, PyObject* v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
        // -1 is both a valid value and the error result, so the pending error decides between
        // them.
        if (x == -1 && PyErr_Occurred()) throw_py();
        char b[24];
        auto r = std::to_chars(b, b + sizeof b, x);
        out.append(b, r.ptr);
        return;
    }
    // The int type's own repr is called directly, so a subclass that overrides __repr__ (an enum
    // member, say) is still written as its number. Only values outside the long long range get
    // here.
    PyObject* s = PyLong_Type.tp_repr(v);
    if (!s) throw_py();
    Py_ssize_t len = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &len);
    if (!u) {
        Py_DECREF(s);
        throw_py();
    }
    out.append(u, static_cast<size_t>(len));
    Py_DECREF(s);
}

// Serializes one value into out_. value() writes a scalar at once or opens a container as a Frame;
// step() then writes one item of the innermost frame or closes it, until no frame is left. Use an
// object for one run: the output is moved out at the end, and the frames of a failed run stay
// until destruction.
class Writer {
public:
    explicit Writer(const DumpOptions& o) : opt_(o) {
        const bool indented = o.indent >= 0;
        // With indentation a line break follows each separator, so the default loses its trailing
        // space. host_dumps fills in the same defaults and has to change together with these.
        item_sep_ = o.item_sep ? o.item_sep : (indented ? "," : ", ");
        key_sep_ = o.key_sep ? o.key_sep : ": ";
        out_.reserve(1 << 12);
    }
    ~Writer() {
        // A run that ends in an exception leaves its open frames on the stack, each still owning
        // references; a completed run has already popped them all.
        for (Frame& f : stack_) f.release();
    }

    std::string run(PyObject* root) {
        try {
            // A scalar root leaves the stack empty and the loop does nothing. Only PyErrorSet is
            // caught, because notes need a Python exception to be attached to; UseHost and
            // LoneSurrogate pass straight through to json_dumps.
            value(root);
            while (!stack_.empty()) step();
        } catch (PyErrorSet&) {
            add_notes();
            throw;
        }
        return std::move(out_);
    }

private:
    // Seq walks by index, DictNext walks an exact dict in place with PyDict_Next, and Items walks
    // a list of (key, value) pairs made beforehand, for sorted output and for dict subclasses.
    enum class Kind : uint8_t { Seq, DictNext, Items };

    // Holds raw owning pointers and has no destructor, so copying a frame, or the vector moving it
    // when it grows, changes no reference count. Whoever holds the last live copy must call
    // release() exactly once.
    struct Frame {
        PyObject* obj = nullptr;    // the container (strong)
        PyObject* items = nullptr;  // Items: the (sorted) item list; Seq: a subclass's items (strong)
        PyObject* key = nullptr;    // dicts: key of the item being written (strong)
        Py_ssize_t pos = 0;         // next index, or PyDict_Next position
        Py_ssize_t index = -1;      // sequences: index of the item being written
        Kind kind = Kind::Seq;
        bool first = true;
        void release() {
            Py_XDECREF(obj);
            Py_XDECREF(items);
            Py_XDECREF(key);
            obj = items = key = nullptr;
        }
    };

    void newline() {
        out_.push_back('\n');
        // The indent follows the number of open containers, so call this after the stack has
        // changed: with indent 2 and two containers open it writes four spaces.
        out_.append(static_cast<size_t>(opt_.indent) * stack_.size(), ' ');
    }

    void separator() {
        out_.append(item_sep_);
        if (opt_.indent >= 0) newline();
    }

    void check_circular(PyObject* c) {
        const size_t n = stack_.size();
        const size_t near = std::min<size_t>(n, 32);
        for (size_t i = n - near; i < n; ++i)
            if (stack_[i].obj == c) goto circular;
        if (n > 32 && deep_.count(c)) goto circular;
        return;
    circular:
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw_py();
    }

    // Takes over the references in f even when it throws, so callers must not release the frame
    // after calling it.
    void push(Frame f) {
        if (stack_.size() >= kMaxDepth) {
            f.release();
            throw UseHost{};
        }
        if (stack_.size() >= 32) deep_.insert(f.obj);
        stack_.push_back(f);
        out_.push_back(f.kind == Kind::Seq ? '[' : '{');
        if (opt_.indent >= 0) newline();
    }

    void pop() {
        Frame& f = stack_.back();
        // The kind is read before pop_back(), which ends the life of the frame that f refers to.
        const bool seq = f.kind == Kind::Seq;
        if (stack_.size() > 32) deep_.erase(f.obj);
        f.release();
        stack_.pop_back();
        // By now the container is off the stack, so the closing bracket lands at its parent's
        // indent. Empty containers are written by value() and never get here, which keeps "[]" and
        // "{}" on one line.
        if (opt_.indent >= 0) newline();
        out_.push_back(seq ? ']' : '}');
    }

    // Write one value, or open its container on the stack.
    void value(PyObject* v) {
        // The singletons are compared before the type checks because True and False are ints too:
        // put_int would write them as 1 and 0.
        if (v == Py_None) {
            out_.append("null", 4);
        } else if (v == Py_True) {
            out_.append("true", 4);
        } else if (v == Py_False) {
            out_.append("false", 5);
        } else if (PyUnicode_Check(v)) {
            put_string(out_, v, opt_.ensure_ascii);
        } else if (PyLong_Check(v)) {
            put_int(out_, v);
        } else if (PyFloat_Check(v)) {
            put_float(v);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            // Subclasses are read through their iterator, as the host does.
            PyObject* seq = nullptr;
            if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) {
                seq = PySequence_Fast(v, "_iterencode_list needs a sequence");
                if (!seq) throw_py();
            }
            // An empty sequence is finished here, with no frame and no circular check, since
            // nothing inside it can lead back.
            if (PySequence_Fast_GET_SIZE(seq ? seq : v) == 0) {
                Py_XDECREF(seq);
                out_.append("[]", 2);
                return;
            }
            Frame f;
            // The frame owns `seq` before the circular check runs, so the handler can drop it.
            // f.obj is still null at that point, which release() accepts.
            f.items = seq;
            try {
                check_circular(v);
            } catch (...) {
                f.release();
                throw;
            }
            f.obj = Py_NewRef(v);
            f.kind = Kind::Seq;
            push(f);
        } else if (PyDict_Check(v)) {
            if (PyDict_GET_SIZE(v) == 0) {
                out_.append("{}", 2);
                return;
            }
            check_circular(v);
            Frame f;
            f.obj = Py_NewRef(v);
            if (opt_.sort_keys || !PyDict_CheckExact(v)) {
                f.kind = Kind::Items;
                // For a dict subclass this calls its own items() method, so an override decides
                // what is written. Sorting compares the pairs, and keys that cannot be ordered (1
                // and "a") fail with the host's TypeError before the frame is pushed.
                f.items = PyMapping_Items(v);
                if (!f.items || (opt_.sort_keys && PyList_Sort(f.items) < 0)) {
                    f.release();
                    throw_py();
                }
            } else {
                f.kind = Kind::DictNext;
            }
            push(f);
        } else {
            other(v);
        }
    }

    void put_float(PyObject* v) {
        double x = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(x)) {
            put_float_repr(out_, x);
            return;
        }
        if (!opt_.allow_nan) {
            PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", v);
            throw_py();
        }
        // NaN compares false both ways and so falls through to the last branch.
        if (x > 0) out_.append("Infinity");
        else if (x < 0) out_.append("-Infinity");
        else out_.append("NaN");
    }

    // Values of no JSON type: str(v) with default=str, else the host's TypeError.
    void other(PyObject* v) {
        if (!opt_.default_str) {
            // The name comes from the __class__ attribute and not from the object's real type, so
            // an object that reports another class is named by that one.
            PyObject* cls = PyObject_GetAttrString(v, "__class__");
            if (!cls) throw_py();
            PyObject* name = PyObject_GetAttrString(cls, "__name__");
            Py_DECREF(cls);
            if (!name) throw_py();
            PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name);
            Py_DECREF(name);
            throw_py();
        }
        // str() runs arbitrary host code, which may drop the container's reference to v; this one
        // keeps v alive through its own __str__.
        Py_INCREF(v);
        PyObject* s = PyObject_Str(v);
        Py_DECREF(v);
        if (!s) throw_py();
        try {
            put_string(out_, s, opt_.ensure_ascii);
        } catch (...) {
            Py_DECREF(s);
            throw;
        }
        Py_DECREF(s);
    }

    // A dict key as the host converts it, or null after setting its TypeError.
    PyObject* key_text(PyObject* k) {
        // Returns a new reference in each successful case. Beyond an unsupported key type, null
        // also comes back for a non-finite float when allow_nan is off, or when making the text
        // fails, with the matching error set.
        if (PyUnicode_Check(k)) return Py_NewRef(k);
        if (PyFloat_Check(k)) {
            double x = PyFloat_AS_DOUBLE(k);
            if (std::isfinite(x)) {
                std::string r;
                put_float_repr(r, x);
                return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
            }
            if (!opt_.allow_nan) {
                PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", k);
                return nullptr;
            }
            return PyUnicode_FromString(x > 0 ? "Infinity" : x < 0 ? "-Infinity" : "NaN");
        }
        // These tests must precede PyLong_Check: True passes it as well and would be written as
        // "1" by a repr that knows only numbers or as "True" by its own, never as "true".
        if (k == Py_True) return PyUnicode_FromString("true");
        if (k == Py_False) return PyUnicode_FromString("false");
        if (k == Py_None) return PyUnicode_FromString("null");
        if (PyLong_Check(k)) return PyLong_Type.tp_repr(k);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k)->tp_name);
        return nullptr;
    }

    // Write the next item of the innermost container, or close it.
    void step() {
        // f refers into stack_, and value() may push a frame and move the whole vector. All
        // updates to f are therefore made before value() is called, and f is not touched
        // afterwards.
        Frame& f = stack_.back();
        PyObject* item = nullptr;  // borrowed, kept alive by the container or f.key's tuple
        if (f.kind == Kind::Seq) {
            PyObject* seq = f.items ? f.items : f.obj;
            // The size is read again at each step because str() on an earlier item can run host
            // code that changes the list.
            if (f.pos >= PySequence_Fast_GET_SIZE(seq)) {
                pop();
                return;
            }
            // Kept apart from pos, which has already moved on when an error rises, so that
            // add_notes names the item that failed.
            f.index = f.pos;
            item = PySequence_Fast_GET_ITEM(seq, f.pos);
            ++f.pos;
            if (!f.first) separator();
            f.first = false;
            // The item is only borrowed from the sequence, and writing it may run host code that
            // removes it from there.
            Py_INCREF(item);
            try {
                value(item);
            } catch (...) {
                Py_DECREF(item);
                throw;
            }
            Py_DECREF(item);
            return;
        }
        PyObject* k = nullptr;
        if (f.kind == Kind::DictNext) {
            if (!PyDict_Next(f.obj, &f.pos, &k, &item)) {
                pop();
                return;
            }
        } else {
            if (f.pos >= PyList_GET_SIZE(f.items)) {
                pop();
                return;
            }
            PyObject* t = PyList_GET_ITEM(f.items, f.pos);
            ++f.pos;
            // The pairs may come from a subclass's own items(), so their shape is checked before
            // being read as tuples.
            if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                // Leaves the innermost container out of the notes: the fault lies in the container
                // itself, not in one of its items.
                note_from_ = stack_.size() - 1;
                throw_py();
            }
            k = PyTuple_GET_ITEM(t, 0);
            item = PyTuple_GET_ITEM(t, 1);
        }
        // Both are borrowed until here. The references are taken before the old key is dropped,
        // because dropping it can run host code. The frame owns k from the next step on and keeps
        // it for the error note; item is released on each path below.
        Py_INCREF(k);
        Py_INCREF(item);
        Py_XSETREF(f.key, k);
        PyObject* text = key_text(k);
        if (!text) {
            Py_DECREF(item);
            note_from_ = stack_.size() - 1;
            throw_py();
        }
        if (!f.first) separator();
        f.first = false;
        try {
            put_string(out_, text, opt_.ensure_ascii);
        } catch (...) {
            Py_DECREF(text);
            Py_DECREF(item);
            throw;
        }
        Py_DECREF(text);
        out_.append(key_sep_);
        try {
            value(item);
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
        Py_DECREF(item);
    }

    // The host notes, innermost first, which item each open container was
    // writing when the error rose.  A container's own failure (a bad key) is
    // noted by its parents only.
    void add_notes() {
        // For {"a": [1, x]} with x not serializable, both frames are open and get "when
        // serializing list item 1", then "when serializing dict item 'a'". A root dict with a bad
        // key has note_from_ 0 and gets no note.
        size_t top = note_from_ != SIZE_MAX ? note_from_ : stack_.size();
        if (top == 0) return;
        // Takes the error out of the thread state while notes are built, since host calls should
        // not be made with one pending. It is put back at the end whatever happens.
        PyObject* exc = PyErr_GetRaisedException();
        for (size_t i = top; i-- > 0;) {
            const Frame& f = stack_[i];
            PyObject* note = f.kind == Kind::Seq
                                 ? PyUnicode_FromFormat("when serializing %T item %zd", f.obj, f.index)
                                 : PyUnicode_FromFormat("when serializing %T item %R", f.obj, f.key);
            PyObject* r = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
            Py_XDECREF(note);
            // Notes are an extra: if one cannot be made or added, that second error is dropped and
            // the original exception still goes out with the notes it has.
            if (!r) {
                PyErr_Clear();
                break;
            }
            Py_DECREF(r);
        }
        PyErr_SetRaisedException(exc);
    }

    // A reference, and the separator pointers may point into strings the options refer to, so the
    // options must outlive the Writer.
    const DumpOptions& opt_;
    const char* item_sep_;
    const char* key_sep_;
    std::string out_;
    std::vector<Frame> stack_;
    std::unordered_set<PyObject*> deep_;  // containers open below the 32 innermost
    // SIZE_MAX means "note all open containers"; step() lowers it when a container fails by
    // itself.
    size_t note_from_ = SIZE_MAX;
};

// Returns a new reference to the function. The module is looked up on each call, so a replaced
// json.dumps or json.loads is honoured.
PyObject* host_json(const char* fn) {
    PyObject* mod = PyImport_ImportModule("json");
    if (!mod) throw_py();
    PyObject* f = PyObject_GetAttrString(mod, fn);
    Py_DECREF(mod);
    if (!f) throw_py();
    return f;
}

// json.dumps(obj, ...) of the host with the same options, as a str.
PyObject* host_dumps(PyObject* obj, const DumpOptions& o) {
    PyObject* fn = host_json("dumps");
    PyObject* kw = nullptr;
    PyObject* args = nullptr;
    PyObject* res = nullptr;
    do {
        args = PyTuple_Pack(1, obj);
        kw = PyDict_New();
        if (!args || !kw) break;
        PyObject* indent = o.indent >= 0 ? PyLong_FromLong(o.indent) : Py_NewRef(Py_None);
        PyObject* dflt = o.default_str ? Py_NewRef(reinterpret_cast<PyObject*>(&PyUnicode_Type))
                                       : Py_NewRef(Py_None);
        PyObject* seps = Py_NewRef(Py_None);
        if (o.item_sep || o.key_sep) {
            Py_DECREF(seps);
            // The host takes both separators or neither, so when one is given the other is filled
            // in with the Writer's own default.
            seps = Py_BuildValue("(ss)", o.item_sep ? o.item_sep : (o.indent >= 0 ? "," : ", "),
                                 o.key_sep ? o.key_sep : ": ");
        }
        // The chain stops at the first failure, leaving its error pending and res null, which the
        // check at the end turns into PyErrorSet. The three temporaries are released either way
        // because the dict holds its own references.
        bool ok = indent && seps && PyDict_SetItemString(kw, "indent", indent) == 0 &&
                  PyDict_SetItemString(kw, "ensure_ascii", o.ensure_ascii ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "sort_keys", o.sort_keys ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "allow_nan", o.allow_nan ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "default", dflt) == 0 &&
                  PyDict_SetItemString(kw, "separators", seps) == 0;
        Py_XDECREF(indent);
        Py_XDECREF(dflt);
        Py_XDECREF(seps);
        if (ok) res = PyObject_Call(fn, args, kw);
    } while (false);
    Py_DECREF(fn);
    Py_XDECREF(args);
    Py_XDECREF(kw);
    if (!res) throw_py();
    return res;
}

// The host's answer as UTF-8 bytes; a lone surrogate raises the host's
// UnicodeEncodeError, as writing that text to a UTF-8 file would.
std::string dumps_by_host(PyObject* obj, const DumpOptions& o) {
    PyObject* s = host_dumps(obj, o);
    PyObject* b = PyUnicode_AsUTF8String(s);
    Py_DECREF(s);
    if (!b) throw_py();
    std::string r(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return r;
}

// ---------------------------------------------------------------------------
// Reading

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds A-F onto a-f: 'B' (0x42) becomes 0x62 and gives 11. Digits have to be
    // handled first, and -1 tells hex4 to give up.
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Means "not accepted here" with no reason attached. A Python error may or may not be pending when
// it is thrown; Reader::run clears it and returns null.
struct Fail {};

// Short ASCII keys seen in one document share one str object.
class KeyCache {
public:
    ~KeyCache() {
        for (PyObject* o : slots_) Py_XDECREF(o);
    }
    // Returns a new reference. The table is direct-mapped: a hash of the bytes picks one of 1024
    // slots, and a different key landing there replaces the old one. A collision costs a new str
    // but never gives a wrong key, because length and bytes are both compared.
    PyObject* get(const unsigned char* s, size_t n) {
        if (n > kMaxLen) return make(s, n);
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 16777619u;
        PyObject*& slot = slots_[h & (kSlots - 1)];
        if (slot && static_cast<size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
            std::memcmp(PyUnicode_1BYTE_DATA(slot), s, n) == 0)
            return Py_NewRef(slot);
        PyObject* o = make(s, n);
        // The slot takes a reference of its own, so a key stays valid for its dict after being
        // replaced here or after the cache is destroyed.
        Py_XSETREF(slot, Py_NewRef(o));
        return o;
    }
    static PyObject* make(const unsigned char* s, size_t n) {
        // The bytes must be ASCII, since 127 is declared as the highest character; string()
        // guarantees it by scanning first.
        PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!o) throw Fail{};
        std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
        return o;
    }

private:
    static constexpr size_t kMaxLen = 40;
    static constexpr size_t kSlots = 1024;
    std::array<PyObject*, kSlots> slots_{};
};

// Parses one document. Open containers are frames; finished array items wait in vals_, shared by
// all open arrays, while dict members go straight into their dict. It keeps only pointers into the
// text, which must outlive it, and is good for one run.
class Reader {
public:
    Reader(const char* s, size_t n)
        : p_(reinterpret_cast<const unsigned char*>(s)), end_(p_ + n) {}
    ~Reader() {
        // After a failure these hold what was half built: array items not yet in a list, open
        // dicts, and a key still waiting for its value. After success both vectors are empty.
        for (PyObject* v : vals_) Py_DECREF(v);
        for (Frame& f : frames_) {
            Py_XDECREF(f.dict);
            Py_XDECREF(f.key);
        }
    }

    // The parsed value, or null when the text is not accepted here (no
    // Python error left set).
    PyObject* run() {
        try {
            return parse();
        } catch (Fail&) {
            PyErr_Clear();
            return nullptr;
        }
    }

private:
    struct Frame {
        PyObject* dict;  // null for an array
        PyObject* key;   // dicts: key of the value being read
        size_t base;     // arrays: first item in vals_
    };

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    void expect(unsigned char c) {
        if (p_ >= end_ || *p_ != c) throw Fail{};
        ++p_;
    }

    void literal(const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) throw Fail{};
        p_ += n;
    }

    static PyObject* checked(PyObject* o) {
        if (!o) throw Fail{};
        return o;
    }

    // `"key" :` of an object member, leaving the key on the innermost frame.
    void member_key() {
        if (p_ >= end_ || *p_ != '"') throw Fail{};
        // The key is stored on the frame at once, so a missing ':' or a bad value later still
        // releases it through the destructor.
        frames_.back().key = string(true);
        skip_ws();
        expect(':');
        skip_ws();
    }

    PyObject* parse() {
        skip_ws();
        for (;;) {
            // Each round of this loop reads the start of one value. Opening a non-empty container
            // continues straight to its first value; anything else leaves a finished v for the
            // inner loop to place.
            if (p_ >= end_) throw Fail{};
            PyObject* v = nullptr;
            switch (*p_) {
                case '{':
                    ++p_;
                    skip_ws();
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        v = checked(PyDict_New());
                        break;
                    }
                    if (frames_.size() >= kMaxDepth) throw Fail{};
                    frames_.push_back({checked(PyDict_New()), nullptr, 0});
                    member_key();
                    continue;
                case '[':
                    ++p_;
                    skip_ws();
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        v = checked(PyList_New(0));
                        break;
                    }
                    if (frames_.size() >= kMaxDepth) throw Fail{};
                    // base marks where this array's items begin in vals_. For [1,[2,3]] the outer
                    // base is 0 and the inner one is 1, because the 1 is already waiting there.
                    frames_.push_back({nullptr, nullptr, vals_.size()});
                    continue;
                case '"':
                    v = string(false);
                    break;
                case 't':
                    literal("true", 4);
                    v = Py_NewRef(Py_True);
                    break;
                case 'f':
                    literal("false", 5);
                    v = Py_NewRef(Py_False);
                    break;
                case 'n':
                    literal("null", 4);
                    v = Py_NewRef(Py_None);
                    break;
                case 'N':
                    literal("NaN", 3);
                    v = checked(PyFloat_FromDouble(Py_NAN));
                    break;
                case 'I':
                    literal("Infinity", 8);
                    v = checked(PyFloat_FromDouble(Py_INFINITY));
                    break;
                case '-':
                    // '-' begins either -Infinity or a number; the second character decides.
                    if (end_ - p_ > 1 && p_[1] == 'I') {
                        literal("-Infinity", 9);
                        v = checked(PyFloat_FromDouble(-Py_INFINITY));
                        break;
                    }
                    v = number();
                    break;
                default:
                    // This also refuses the ']' after a trailing comma: "[1,]" comes back here
                    // expecting a value.
                    if (!is_digit(*p_)) throw Fail{};
                    v = number();
                    break;
            }
            // Hand the value to its container, closing every container that ends here.
            for (;;) {
                if (frames_.empty()) {
                    skip_ws();
                    // One value must fill the whole text, apart from white space. v belongs to no
                    // container yet, so it is released by hand before failing.
                    if (p_ != end_) {
                        Py_DECREF(v);
                        throw Fail{};
                    }
                    return v;
                }
                Frame& f = frames_.back();
                if (f.dict) {
                    // With a repeated key the last value wins: {"a":1,"a":2} gives {"a": 2}.
                    int r = PyDict_SetItem(f.dict, f.key, v);
                    Py_DECREF(v);
                    // The dict has its own reference by now, and an empty key slot is what
                    // member_key relies on when it stores the next key without releasing anything.
                    Py_CLEAR(f.key);
                    if (r < 0) throw Fail{};
                } else {
                    vals_.push_back(v);
                }
                skip_ws();
                if (p_ >= end_) throw Fail{};
                if (*p_ == ',') {
                    ++p_;
                    skip_ws();
                    // The next key is read right here, so "{"a":1,}" fails on the missing quote.
                    // An array needs nothing more: the outer loop reads its next value.
                    if (f.dict) member_key();
                    break;
                }
                if (f.dict) {
                    if (*p_ != '}') throw Fail{};
                    ++p_;
                    // The frame's reference passes to v, and pop_back() below releases nothing.
                    // The closed container then goes round this loop as an ordinary value for its
                    // parent.
                    v = f.dict;
                } else {
                    if (*p_ != ']') throw Fail{};
                    ++p_;
                    // In [1,[2,3]] the inner ']' finds three waiting values and base 1, so n is 2
                    // and the list takes the 2 and the 3; vals_ shrinks back to the 1 and then
                    // receives the inner list.
                    const size_t n = vals_.size() - f.base;
                    v = checked(PyList_New(static_cast<Py_ssize_t>(n)));
                    for (size_t i = 0; i < n; ++i)
                        PyList_SET_ITEM(v, static_cast<Py_ssize_t>(i), vals_[f.base + i]);
                    // The new list took over these references, so the entries are only forgotten,
                    // not released. Releasing them here, or leaving them for the destructor, would
                    // drop them twice.
                    vals_.resize(f.base);
                }
                frames_.pop_back();
            }
        }
    }

    PyObject* number() {
        const unsigned char* s = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_) throw Fail{};
        // A leading zero stands alone: for "01" the number ends after the 0, and the 1 is then
        // refused by whatever follows the value.
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            throw Fail{};
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw Fail{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw Fail{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        const char* b = reinterpret_cast<const char*>(s);
        const size_t n = static_cast<size_t>(p_ - s);
        if (!is_float) {
            const bool neg = *s == '-';
            // Any 18 digits fit a long long (the limit is about 9.2e18), so the loop below cannot
            // overflow; from 19 digits on the host converts. neg counts as 1 here and leaves the
            // sign out of the digit count.
            if (n - neg <= 18) {
                long long x = 0;
                for (const unsigned char* q = s + neg; q < p_; ++q) x = x * 10 + (*q - '0');
                return checked(PyLong_FromLongLong(neg ? -x : x));
            }
            // The copy gives the conversion a terminating NUL, which the text at the end of the
            // number does not have.
            std::string t(b, n);
            // Past the host's digit limit this fails and the host raises its ValueError.
            return checked(PyLong_FromString(t.c_str(), nullptr, 10));
        }
        double d = 0;
        auto r = std::from_chars(b, b + n, d);
        if (r.ec != std::errc() || r.ptr != b + n) {
            // Overflow and underflow: float(text) gives inf or a (signed) zero.
            std::string t(b, n);
            d = PyOS_string_to_double(t.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw Fail{};
        }
        return checked(PyFloat_FromDouble(d));
    }

    // Bytes of a run that need no care: ASCII, not '"', '\\' or a control character.
    // (plain_text_word: the same, non-ASCII bytes allowed.)  A false "no" only
    // sends the caller to its byte loop.
    static bool plain_text_word(uint64_t w) {
        // Subtracting 1 from a zero byte sets its top bit, while ~x rules out bytes that had it
        // set already. XOR with a repeated quote or backslash turns a matching byte into zero, so
        // the same test finds it.
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
        // A byte such as 0x0a minus 0x20 gives 0xea, whose top bit is set, and is caught. 0xc3
        // minus 0x20 also has the bit set, but ~w clears it, so non-ASCII bytes pass.
        if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a byte < 0x20
        return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
    }
    static bool plain_word(uint64_t w) { return (w & 0x8080808080808080ull) == 0 && plain_text_word(w); }

    // Tries the cheapest way first: plain ASCII is copied as it is, non-ASCII without escapes goes
    // to the host's decoder, and the rest goes to string_slow. Only keys on the first way are
    // shared through the cache; `key` has no effect on the others.
    PyObject* string(bool key) {
        ++p_;  // opening quote
        const unsigned char* s = p_;
        // The loop needs eight readable bytes, so it never reads past end_. It stops at a word
        // with anything special in it, and the byte loop then finds the exact place.
        while (end_ - p_ >= 8) {
            uint64_t w;
            std::memcpy(&w, p_, 8);
            if (!plain_word(w)) break;
            p_ += 8;
        }
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        if (p_ >= end_) throw Fail{};
        if (*p_ == '"') {
            const size_t n = static_cast<size_t>(p_ - s);
            ++p_;
            return key ? keys_.get(s, n) : KeyCache::make(s, n);
        }
        if (*p_ >= 0x80) {
            // Non-ASCII text without escapes: the host's own UTF-8 decoder.
            const unsigned char* first = p_;
            while (end_ - p_ >= 8) {
                uint64_t w;
                std::memcpy(&w, p_, 8);
                if (!plain_text_word(w)) break;
                p_ += 8;
            }
            while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
            if (p_ < end_ && *p_ == '"') {
                // Decodes from the opening quote's next byte, including the ASCII part already
                // scanned. Invalid UTF-8 gives null, which checked() turns into Fail.
                PyObject* o = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), p_ - s, "strict");
                ++p_;
                return checked(o);
            }
            // An escape, a control character or the end of text stopped the scan. string_slow
            // expects everything before p_ to be ASCII, so it must restart at the first non-ASCII
            // byte.
            p_ = first;
        }
        return string_slow(s);
    }

    uint32_t hex4() {
        if (end_ - p_ < 4) throw Fail{};
        uint32_t c = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) throw Fail{};
            c = (c << 4) | static_cast<uint32_t>(h);
        }
        p_ += 4;
        return c;
    }

    // A string with escapes or non-ASCII text; p_ is at the first such byte
    // and `s` at the start of the string's text.
    PyObject* string_slow(const unsigned char* s) {
        // Each byte widens to one code point, which is right only because all bytes before p_ are
        // ASCII. The buffer is reused between strings to save allocations.
        buf_.assign(s, p_);
        uint32_t maxc = 0x7f;
        for (;;) {
            if (p_ >= end_) throw Fail{};
            uint32_t c = *p_;
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) throw Fail{};  // strict: raw control characters refused
            if (c == '\\') {
                if (end_ - p_ < 2) throw Fail{};
                unsigned char e = p_[1];
                p_ += 2;
                switch (e) {
                    case '"': c = '"'; break;
                    case '\\': c = '\\'; break;
                    case '/': c = '/'; break;
                    case 'b': c = '\b'; break;
                    case 'f': c = '\f'; break;
                    case 'n': c = '\n'; break;
                    case 'r': c = '\r'; break;
                    case 't': c = '\t'; break;
                    case 'u': {
                        c = hex4();
                        // A high surrogate joins a following escaped low one; any
                        // other surrogate stays as it is.
                        if (c >= 0xd800 && c <= 0xdbff && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            // The position is kept because the second escape may not be a low
                            // surrogate. It is then read again on the next round as a character of
                            // its own, where it may begin a pair itself.
                            const unsigned char* save = p_;
                            p_ += 2;
                            uint32_t c2 = hex4();
                            if (c2 >= 0xdc00 && c2 <= 0xdfff) c = 0x10000 + ((c - 0xd800) << 10) + (c2 - 0xdc00);
                            else p_ = save;
                        }
                        break;
                    }
                    default:
                        throw Fail{};
                }
            } else if (c < 0x80) {
                ++p_;
            } else {
                c = utf8_char();
            }
            // This must be the true maximum: it fixes the storage width of the new str, and the
            // host's string comparison relies on each str using the narrowest width that fits.
            if (c > maxc) maxc = c;
            buf_.push_back(c);
        }
        const Py_ssize_t n = static_cast<Py_ssize_t>(buf_.size());
        PyObject* o = checked(PyUnicode_New(n, maxc));
        switch (PyUnicode_KIND(o)) {
            case PyUnicode_1BYTE_KIND: {
                Py_UCS1* d = PyUnicode_1BYTE_DATA(o);
                for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(buf_[i]);
                break;
            }
            case PyUnicode_2BYTE_KIND: {
                Py_UCS2* d = PyUnicode_2BYTE_DATA(o);
                for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS2>(buf_[i]);
                break;
            }
            default:
                std::memcpy(PyUnicode_4BYTE_DATA(o), buf_.data(), static_cast<size_t>(n) * 4);
                break;
        }
        return o;
    }

    // One UTF-8 encoded character (strict: no overlong forms, no surrogates).
    uint32_t utf8_char() {
        const unsigned char c = *p_;
        size_t len;
        uint32_t cp;
        // lo and hi bound the second byte, and only there do the strict rules differ by lead byte:
        // 0xe0 needs 0xa0 up (else overlong), 0xed stops at 0x9f (surrogates follow), 0xf0 needs
        // 0x90 up, and 0xf4 stops at 0x8f (U+10FFFF).
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            throw Fail{};
        }
        if (static_cast<size_t>(end_ - p_) < len) throw Fail{};
        if (p_[1] < lo || p_[1] > hi) throw Fail{};
        // Each further byte adds six bits: for 0xc3 0xa9, cp starts as 3 and becomes (3 << 6) |
        // 0x29, which is 0xe9.
        cp = (cp << 6) | (p_[1] & 0x3f);
        for (size_t i = 2; i < len; ++i) {
            if ((p_[i] & 0xc0) != 0x80) throw Fail{};
            cp = (cp << 6) | (p_[i] & 0x3f);
        }
        p_ += len;
        return cp;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    std::vector<PyObject*> vals_;
    std::vector<Frame> frames_;
    std::vector<uint32_t> buf_;
    KeyCache keys_;
};

nb::object host_loads(PyObject* text) {
    PyObject* fn = host_json("loads");
    PyObject* r = PyObject_CallOneArg(fn, text);
    Py_DECREF(fn);
    if (!r) throw_py();
    return nb::steal(r);
}

}  // namespace

void append_float_repr(std::string& out, double x) { put_float_repr(out, x); }

std::string json_dumps(nb::handle obj, const DumpOptions& opt) {
    try {
        // Two levels are needed because the host fallback runs inside the inner handlers and can
        // itself throw PyErrorSet, which only an outer try catches. The Writer and its references
        // are gone by then, and the host serializes from the root again, calling str() anew where
        // default_str applies.
        try {
            Writer w(opt);
            return w.run(obj.ptr());
        } catch (LoneSurrogate&) {
            return dumps_by_host(obj.ptr(), opt);
        } catch (UseHost&) {
            return dumps_by_host(obj.ptr(), opt);
        }
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

nb::object json_loads(std::string_view text) {
    try {
        Reader r(text.data(), text.size());
        // Null here is not yet an error: the text may be valid but nested too deeply for the
        // Reader, in which case the host's parser gets its chance below.
        if (PyObject* v = r.run()) return nb::steal(v);
        // Decode as a UTF-8 file would be read (strict), then let the host raise.
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!s) throw_py();
        nb::object str = nb::steal(s);
        return host_loads(str.ptr());
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

nb::object json_loads_str(nb::handle str) {
    try {
        PyObject* s = str.ptr();
        // Anything that is not a str, bytes for instance, goes straight to the host, which accepts
        // it or raises its own error.
        if (PyUnicode_Check(s)) {
            if (PyUnicode_IS_ASCII(s)) {
                // An ASCII str is its own UTF-8 form, so it is read in place without a copy; the
                // caller's reference keeps the characters alive meanwhile.
                Reader r(static_cast<const char*>(PyUnicode_DATA(s)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
                if (PyObject* v = r.run()) return nb::steal(v);
            } else if (PyObject* b = PyUnicode_AsUTF8String(s)) {
                // Owns the encoded copy for the length of this branch, since the Reader only
                // points into it. The parsed value keeps nothing of it.
                nb::object bytes = nb::steal(b);
                Reader r(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
                if (PyObject* v = r.run()) return nb::steal(v);
            } else {
                PyErr_Clear();  // lone surrogates: the host reads them
            }
        }
        return host_loads(s);
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

}  // namespace brivane::bridge
