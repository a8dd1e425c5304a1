// The clean-up of the scratch folder and the whole run.
#include "grisby.h"

#include <exception>
#include <optional>

#include "bridge/py.h"

namespace brivane::grisby {

namespace br = brivane::bridge;

namespace {

// The process's shared embedding client writes its unsaved cache entries when
// the interpreter exits; when its cache folder lies inside the scratch folder
// (the scratch store made it), that write would make the removed folder again.
// Such a client is dropped before the removal: its entries are written at
// once, into the folder about to go, and nothing writes there afterwards.
void drop_scratch_client(nb::handle folder) {
    nb::object modules = nb::module_::import_("sys").attr("modules");
    nb::object embedding = modules.attr("get")("brivane_mcp.kelmora.embedding");
    if (embedding.is_none()) return;
    nb::object client = nb::getattr(embedding, "_embedding_client_singleton", nb::none());
    if (client.is_none()) return;
    nb::object cache = nb::getattr(client, "_cache_path", nb::none());
    if (cache.is_none()) return;
    nb::object os_path = nb::module_::import_("os.path");
    nb::object scratch = os_path.attr("abspath")(folder);
    nb::object where = os_path.attr("abspath")(cache);
    nb::object inside = br::add(scratch, os_path.attr("sep"));
    if (br::compare(where, scratch, Py_EQ) || br::truthy(where.attr("startswith")(inside)))
        embedding.attr("reset_embedding_client")();
}

void cleanup(nb::handle g) {
    nb::object os_path = nb::module_::import_("os.path");
    nb::str folder = str_of(kScratch);
    if (!br::truthy(os_path.attr("exists")(folder))) return;
    // A link in the scratch folder's place is never followed: what it points
    // to is not the script's to remove.
    if (br::truthy(os_path.attr("islink")(folder))) {
        complain(g, "Not removing ./.kelmora_test_data: it is a symbolic link");
        return;
    }
    drop_scratch_client(folder);
    nb::module_::import_("shutil").attr("rmtree")(folder);
    say(g, str_of("\n✓ Test data cleaned up"));
}

}  // namespace

void run_main(nb::handle g) {
    banner(g, "  Kelmora Local - Vector Storage Engine Tests");

    // The checks; an ordinary error ends them with its line and traceback.
    // Anything else (an interruption, an exit, or an error of that report)
    // waits until the prompt has been answered.
    std::optional<nb::python_error> pending;
    try {
        nb::object failure = br::catch_ordinary([&] {
            nb::object store = lookup(g, "test_wendrel_with_vectors")();
            lookup(g, "test_keyword_search")(store);
            lookup(g, "test_hybrid_search")(store);
            lookup(g, "test_vector_stats")(store);
            banner(g, "  All tests completed!");
        });
        if (failure.is_valid()) {
            Handling handling(failure);
            say(g, {str_of("\n✗ Test failed with error: "), br::text_form(failure)});
            nb::module_::import_("traceback").attr("print_exception")(failure);
        }
    } catch (...) {
        pending.emplace(br::current_python_error());
    }

    {
        std::optional<Handling> handling;
        if (pending) handling.emplace(pending->value());
        say(g, str_of("\n[Note: Test data is in .kelmora_test_data/]"));
        nb::object answer = lookup(g, "input")(str_of("Clean up test data? (y/n): "));
        nb::object word = br::lower(answer.attr("strip")());
        if (br::compare(word, str_of("y"), Py_EQ)) lookup(g, "cleanup_test_data")();
    }
    if (pending) throw *pending;
}

void bind_run(nb::module_& m) {
    using namespace nb::literals;
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    m.def(
        "cleanup_test_data", [g]() { cleanup(g); }, nb::sig("def cleanup_test_data() -> None"),
        "Remove the scratch folder ./.kelmora_test_data when it exists (never through a symbolic link).");
    m.def(
        "main", [g]() { run_main(g); }, nb::sig("def main() -> None"),
        "Run the four checks, then offer to remove the scratch data.");
}

}  // namespace brivane::grisby
