// A read after another writer replaced an agent's file, when the new file
// differs from the one the cached map was read from or written to in a few
// members or not at all (what a second process's save does to every member
// it did not change): the new file is compared with the image of the old one
// kept as pieces (FileImage), in small buffers on several threads, and only
// the stretch that differs is read and parsed.  The same bytes keep the map;
// otherwise a new map holds every list of an unchanged member and the
// changed members.
#include "nimbrel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "bridge/errors.h"
#include "bridge/json.h"
#include "core/fileio.h"
#include "shared/tasks.h"

namespace brivane::nimbrel {

namespace br = brivane::bridge;

namespace {

// The pieces of `img` that cover its bytes [from, to), cut to that range.
void append_range(const FileImage& img, size_t from, size_t to, std::vector<Piece>& out) {
    size_t at = 0;
    for (const Piece& p : img.pieces) {
        const size_t end = at + p.text.size();
        if (end > from && at < to) {
            const size_t a = std::max(at, from) - at, b = std::min(end, to) - at;
            out.push_back(Piece{p.owner, p.text.substr(a, b - a), p.block});
        }
        at = end;
        if (at >= to) break;
    }
}

// True when `m` holds exactly the image's members, in its order, each the
// kept list with the items it was read or written with: then the map is what
// a read of the image's bytes gives.  The items are compared on native
// threads while this thread holds the GIL.
bool holds_image(const AgentState& st, const FileImage& img, PyObject* m) {
    if (size_t(PyDict_GET_SIZE(m)) != img.members.size()) return false;
    std::vector<std::pair<const shared::HeldItems*, PyObject*>> lists;
    lists.reserve(img.members.size());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    size_t i = 0;
    while (PyDict_Next(m, &pos, &k, &v)) {
        if (k != img.members[i++].key.ptr()) return false;
        auto it = st.kept.find(k);
        if (it == st.kept.end() || it->second.list.ptr() != v) return false;
        lists.emplace_back(it->second.items.get(), v);
    }
    std::atomic<bool> bad{false};
    shared::run_blocks(lists.size(), 256, shared::core_helpers(), [&](size_t begin, size_t e) {
        for (size_t j = begin; j < e && !bad.load(std::memory_order_relaxed); ++j)
            if (!lists[j].first->same(lists[j].second)) bad.store(true, std::memory_order_relaxed);
    });
    return !bad.load();
}

// A new member read from the stretch that changed.
struct NewMember {
    nb::object key, value;
    std::shared_ptr<const shared::HeldItems> items;  // a list of floats: kept with its texts
    Piece key_json, value_json;
    size_t at = 0, end = 0;  // in the new file
};

}  // namespace

std::shared_ptr<FileImage> image_of_read(std::shared_ptr<const void> owner, std::string_view bytes,
                                         const shared::NumberMap& scan, nb::handle map) {
    auto img = std::make_shared<FileImage>();
    const size_t open = bytes.find_first_not_of(" \t\n\r");
    const size_t close = bytes.find_last_not_of(" \t\n\r");
    if (open == std::string_view::npos || bytes[open] != '{' || bytes[close] != '}') return nullptr;
    img->open_end = open + 1;
    img->close_at = close;
    img->size = bytes.size();
    img->pieces.push_back(Piece{std::move(owner), bytes, bytes.size()});
    img->members.reserve(scan.size());
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (const auto& part : scan.parts)
        for (const auto& mem : part.members) {
            if (!PyDict_Next(map.ptr(), &pos, &k, &v)) return nullptr;
            img->members.push_back({nb::borrow(k), mem.key_at, mem.value_at + mem.value_len});
        }
    return img;
}

std::shared_ptr<FileImage> image_of_write(std::vector<FileImage::Member> members,
                                          const std::vector<std::pair<Piece, Piece>>& texts) {
    static const auto seps = std::make_shared<const std::string>("{}: , ");
    const std::string_view s = *seps;
    auto sep = [&](size_t at, size_t n) { return Piece{seps, s.substr(at, n), 0}; };
    auto img = std::make_shared<FileImage>();
    img->pieces.reserve(4 * texts.size() + 2);
    img->pieces.push_back(sep(0, 1));
    size_t at = 1;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) {
            img->pieces.push_back(sep(4, 2));
            at += 2;
        }
        members[i].at = at;
        img->pieces.push_back(texts[i].first);
        img->pieces.push_back(sep(2, 2));
        img->pieces.push_back(texts[i].second);
        at += texts[i].first.text.size() + 2 + texts[i].second.text.size();
        members[i].end = at;
    }
    img->pieces.push_back(sep(1, 1));
    img->open_end = 1;
    img->close_at = at;
    img->size = at + 1;
    img->members = std::move(members);
    return img;
}

nb::object reread_in_place(nb::handle self, Agent& a, nb::dict m) {
    AgentState& st = *a.st;
    if (!st.image || !st.stamp.known() || !st.stamped.is(m)) return nb::object();
    const FileImage& img = *st.image;
    if (!holds_image(st, img, m.ptr())) return nb::object();
    std::vector<std::string_view> views;
    views.reserve(img.pieces.size());
    for (const Piece& p : img.pieces) views.push_back(p.text);
    const std::string path = a.file;
    FileStamp probe;
    shared::FileDiff d;
    size_t i = 0, j1 = 0, A = 0, B = 0;
    std::shared_ptr<std::string> doc;
    bool changed = false;
    const size_t n = img.members.size();
    const std::string head_dummy = "{\"\":[]", tail_dummy = "\"\":[]}";
    try {
        const bool go = without_gil([&]() -> bool {
            struct stat sb;
            int fd = core::open_regular(path, sb);
            if (fd < 0) return false;  // gone: the ordinary read says what that means
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            probe.adopt(sb);
            d = shared::diff_file_nogil(fd, path, size_t(sb.st_size), views);
            if (d.same()) return true;
            changed = true;
            const size_t O = d.kept, N = d.size, head = d.head, old_end = O - d.tail;
            // The members the changed stretch touches: [i, j1).
            i = size_t(std::partition_point(img.members.begin(), img.members.end(),
                                            [&](const FileImage::Member& x) { return x.end <= head; }) -
                       img.members.begin());
            j1 = size_t(std::partition_point(img.members.begin(), img.members.end(),
                                             [&](const FileImage::Member& x) { return x.at < old_end; }) -
                        img.members.begin());
            if (i == 0 && j1 == n) return false;
            A = i == 0 ? img.open_end : img.members[i - 1].end;
            B = j1 == n ? img.close_at : img.members[j1].at;
            if (A > head || B < old_end || B - A > O / 4 || N < O - B || N - (O - B) < A) return false;
            // The new text of that stretch, between two members of no name
            // where unchanged members stand beside it, so it scans as a map.
            doc = std::make_shared<std::string>(i > 0 ? head_dummy : "{");
            doc->append(shared::read_range_nogil(fd, path, A, N - (O - B)));
            doc->append(j1 < n ? tail_dummy : "}");
            return true;
        });
        if (!go) return nb::object();
    } catch (core::OsError&) {
        return nb::object();  // the ordinary read meets it again and reports it
    }
    if (!changed) {
        st.stamp.swap(probe);
        return m;  // the same members: the map handed out stays
    }
    shared::NumberMap scan;
    if (!without_gil([&] { return shared::scan_number_map(*doc, scan, nullptr); })) return nb::object();
    std::vector<const shared::NumberMap::Member*> found;
    std::vector<const double*> nums;
    for (const auto& part : scan.parts)
        for (const auto& mem : part.members) {
            found.push_back(&mem);
            nums.push_back(part.nums.data() + mem.first);
        }
    const size_t plen = i > 0 ? head_dummy.size() : 1;
    size_t lo = 0, hi = found.size();
    if (i > 0) {
        if (hi == 0 || found[0]->key_at != 1 || found[0]->key_len != 2 || found[0]->value_len != 2) return nb::object();
        ++lo;
    }
    if (j1 < n) {
        if (hi <= lo || found[hi - 1]->key_at != doc->size() - tail_dummy.size() || found[hi - 1]->value_len != 2)
            return nb::object();
        --hi;
    }
    const size_t replaced = j1 - i, given = hi - lo;
    // Only members changed in place, or added after the last one: the map
    // keeps its order as a read of the new file would give it.
    if (given < replaced || (given > replaced && j1 != n)) return nb::object();
    const std::string_view text(*doc);
    auto piece = [&](size_t at, size_t len) { return Piece{doc, text.substr(at, len), doc->size()}; };
    std::vector<NewMember> made;
    made.reserve(given);
    std::unordered_set<std::string_view> added;
    try {
        for (size_t k = lo; k < hi; ++k) {
            const auto& mem = *found[k];
            NewMember x;
            const std::string_view ktext = text.substr(mem.key_at, mem.key_len);
            if (mem.plain_key) {
                PyObject* key = PyUnicode_New(Py_ssize_t(mem.key_len - 2), 127);
                if (!key) throw nb::python_error();
                std::memcpy(PyUnicode_1BYTE_DATA(key), ktext.data() + 1, mem.key_len - 2);
                x.key = nb::steal(key);
            } else {
                x.key = br::json_loads(ktext);
            }
            const size_t at = k - lo;
            if (at < replaced) {
                const nb::object& old = img.members[i + at].key;
                int eq = PyObject_RichCompareBool(old.ptr(), x.key.ptr(), Py_EQ);
                if (eq < 0) throw nb::python_error();
                if (!eq) return nb::object();
                x.key = old;
            } else {
                int in = PyDict_Contains(m.ptr(), x.key.ptr());
                if (in < 0) throw nb::python_error();
                if (in || !added.insert(ktext).second || !mem.plain_key) return nb::object();
            }
            const std::string_view vtext = text.substr(mem.value_at, mem.value_len);
            if (mem.floats) {
                const Py_ssize_t cnt = Py_ssize_t(mem.count);
                PyObject* list = PyList_New(cnt);
                if (!list) throw nb::python_error();
                x.value = nb::steal(list);
                for (Py_ssize_t q = 0; q < cnt; ++q) {
                    PyObject* f = PyFloat_FromDouble(nums[k][q]);
                    if (!f) throw nb::python_error();
                    PyList_SET_ITEM(list, q, f);
                }
                x.items = std::make_shared<const shared::HeldItems>(list);
                x.key_json = mem.plain_key ? piece(mem.key_at, mem.key_len) : own_piece(br::json_dumps(x.key));
                x.value_json = piece(mem.value_at, mem.value_len);
            } else {
                x.value = br::json_loads(vtext);
            }
            x.at = A + mem.key_at - plen;
            x.end = A + mem.value_at + mem.value_len - plen;
            made.push_back(std::move(x));
        }
    } catch (nb::python_error&) {
        PyErr_Clear();
        return nb::object();  // the ordinary read gives the host's own answer
    }
    // The new image: the old one's bytes before and after the stretch, the
    // stretch as read between them.
    auto next = std::make_shared<FileImage>();
    const size_t O = d.kept, N = d.size;
    append_range(img, 0, A, next->pieces);
    next->pieces.push_back(piece(plen, doc->size() - plen - (j1 < n ? tail_dummy.size() : 1)));
    append_range(img, B, O, next->pieces);
    next->members.reserve(n - replaced + given);
    next->members.insert(next->members.end(), img.members.begin(), img.members.begin() + i);
    for (const NewMember& x : made) next->members.push_back({x.key, x.at, x.end});
    for (size_t k = j1; k < n; ++k)
        next->members.push_back({img.members[k].key, img.members[k].at + N - O, img.members[k].end + N - O});
    next->open_end = img.open_end;
    next->close_at = img.close_at + N - O;
    next->size = N;
    // A read never changes a map it handed out: a new one, the unchanged
    // members' lists in it.
    nb::object now = nb::steal(PyDict_Copy(m.ptr()));
    if (!now.is_valid()) throw nb::python_error();
    try {
        for (NewMember& x : made) {
            br::check_status(PyDict_SetItem(now.ptr(), x.key.ptr(), x.value.ptr()));
            if (x.items)
                st.kept.insert_or_assign(x.key.ptr(), KeptText{.key = x.key,
                                                               .list = x.value,
                                                               .items = x.items,
                                                               .key_json = std::move(x.key_json),
                                                               .value_json = std::move(x.value_json),
                                                               .as_read = true,
                                                               .proof = nullptr,
                                                               .index = 0});
            else
                st.kept.erase(x.key.ptr());
        }
    } catch (...) {
        // Part of the change is in the map: the next read reads the whole file.
        st.stamp.reset();
        st.image.reset();
        throw;
    }
    cache_of(self)[a.key] = now;
    st.image = std::move(next);
    st.stamp.swap(probe);
    st.stamped = now;
    return now;
}

}  // namespace brivane::nimbrel
