#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <string>
#include <vector>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/lock.h"
#include "bridge/py.h"
#include "bridge/text.h"
#include "core/fileio.h"
#include "shared/store_files.h"

namespace nb = nanobind;
using namespace brivane;
using bridge::StoreLock;

namespace {

std::string path_arg(nb::handle v, const char* name) { return bridge::utf8_of(bridge::arg_str(v, name)); }

nb::object bytes_or_none(const std::optional<std::string>& s) {
    if (!s) return nb::none();
    return nb::bytes(s->data(), s->size());
}

}  // namespace

void register_probe_files(nb::module_& m) {
    bridge::install_exception_translators();

    m.def("install_exception_translators", [] { bridge::install_exception_translators(); });
    m.def("raise_os_error", [](int err, const std::string& path) {
        throw core::OsError(err, path, "probe");
    });
    m.def("raise_bad_alloc", [] { throw std::bad_alloc(); });
    // bridge::report_ordinary over a body that throws the C++ error of `kind`
    // ("os" with `err` and `path`, "value", "python": calls `fn`): the host
    // error handed to the report, or None when the body finished.
    m.def("report_ordinary", [](const std::string& kind, int err, const std::string& path, nb::handle fn) {
        nb::object reported = nb::none();
        bridge::report_ordinary(
            [&] {
                if (kind == "os") throw core::OsError(err, path, "probe");
                if (kind == "value") throw std::invalid_argument("bad value");
                if (kind == "python") fn();
            },
            [&](nb::python_error& e) { reported = nb::borrow(e.value()); });
        return reported;
    }, nb::arg("kind"), nb::arg("err"), nb::arg("path"), nb::arg("fn").none());

    m.def("write_file_durable", [](nb::handle p, nb::bytes data) {
        std::string path = path_arg(p, "path");
        std::string buf(data.c_str(), data.size());
        nb::gil_scoped_release unlocked;
        core::write_file_durable(path, buf);
    });
    m.def("read_file", [](nb::handle p) {
        std::string path = path_arg(p, "path");
        std::optional<std::string> r;
        {
            nb::gil_scoped_release unlocked;
            r = core::read_file(path);
        }
        return bytes_or_none(r);
    });
    // A store's object file rewritten from its serialised members, through
    // one joined string or straight from the members; the seconds it took
    // (for the benchmark of the coding store).
    m.def("store_object_rewrite", [](nb::handle p, nb::list members, bool joined) {
        std::string path = path_arg(p, "path");
        std::vector<std::string> items;
        for (nb::handle b : members) items.emplace_back(nb::borrow<nb::bytes>(b).c_str(), nb::borrow<nb::bytes>(b).size());
        auto t0 = std::chrono::steady_clock::now();
        if (joined) shared::write_file(path, shared::join_object(items));
        else shared::write_object(path, items);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    m.def("make_dirs", [](nb::handle p) { core::make_dirs(path_arg(p, "path")); });
    m.def("move_aside_corrupt", [](nb::handle p) { return core::move_aside_corrupt(path_arg(p, "path")); });
    m.def("sha256_file", [](nb::handle p) {
        std::string path = path_arg(p, "path");
        nb::gil_scoped_release unlocked;
        return core::sha256_file_hex(path);
    });

    if (nb::type<StoreLock>().is_valid()) {
        m.attr("StoreLock") = nb::type<StoreLock>();
    } else {
        nb::class_<StoreLock>(m, "StoreLock")
            .def("__init__", [](StoreLock* self, nb::handle p) { new (self) StoreLock(path_arg(p, "lock_path")); })
            .def_prop_ro("path", [](StoreLock& l) { return l.path(); })
            .def("acquire", &StoreLock::acquire)
            .def("release", &StoreLock::release)
            .def("__enter__", [](StoreLock& l) { l.acquire(); })
            .def("__exit__", [](StoreLock& l, nb::args) { l.release(); });
    }

    // `n` read-increment-write rounds of a counter file under `lock`, run
    // entirely without the GIL (the lock must cope with not holding it).
    m.def("bump_counter_nogil", [](StoreLock& lock, nb::handle p, int n) {
        std::string path = path_arg(p, "path");
        nb::gil_scoped_release unlocked;
        for (int i = 0; i < n; ++i) {
            StoreLock::Guard g(lock);
            auto cur = core::read_file(path);
            long v = cur && !cur->empty() ? std::stol(*cur) : 0;
            core::write_file_durable(path, std::to_string(v + 1));
        }
    });
}
