"""Code flow tree, symbol search tree, skeleton builder and path retrieval."""
import ast
import gc
import importlib.util
import random
import re
import weakref

import pytest

from brivane_mcp.kelmora_coding import fennock as fn

HEX8 = re.compile(r"[0-9a-f]{8}")


class Marker:
    """Weak-referenceable payload to see whether a cycle was collected."""


def reference_preorder(pairs):
    """Plain unbalanced BST in Python: (key, [ids]) in pre-order."""
    root = None
    for key, node_id in pairs:
        if root is None:
            root = [key, [node_id], None, None]
            continue
        node = root
        while True:
            if key < node[0]:
                if node[2] is None:
                    node[2] = [key, [node_id], None, None]
                    break
                node = node[2]
            elif key > node[0]:
                if node[3] is None:
                    node[3] = [key, [node_id], None, None]
                    break
                node = node[3]
            else:
                if node_id not in node[1]:
                    node[1].append(node_id)
                break
    out, stack = [], [root] if root else []
    while stack:
        node = stack.pop()
        out.append((node[0], node[1]))
        stack.extend(n for n in (node[3], node[2]) if n is not None)
    return out


def nested_index(flat):
    """NestedBSTIndex holding the keys of `flat` (inserted in its order)."""
    root = {}
    for key, ids in flat.items():
        if not root:
            root.update(key=key, value=list(ids), left=None, right=None)
            continue
        node = root
        while True:
            side = "left" if key < node["key"] else "right"
            if node[side] is None:
                node[side] = {"key": key, "value": list(ids), "left": None, "right": None}
                break
            node = node[side]
    return root


SOURCE = '''\
import os


class Reader:
    """Reads things."""

    def __init__(self, path):
        self.path = path

    def read(self):
        return open(self.path).read()


class Writer(Reader):
    def write(self, text):
        with open(self.path, "w") as f:
            f.write(text)


def main():
    Writer("x").write(Reader("y").read())
'''


def chunk_maps(source):
    """Chunk maps in the chunker's shape: one per class and function."""
    lines = source.splitlines()
    chunks = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            numbered = " ".join(
                f"line:{n} {lines[n - 1]}" for n in range(node.lineno, node.end_lineno + 1)
            )
            chunks.append({
                "hash_id": "0" * 64,
                "content": numbered,
                "type": "class" if isinstance(node, ast.ClassDef) else "function",
                "name": node.name,
                "start_line": node.lineno,
                "end_line": node.end_lineno,
                "language": "python",
            })
    chunks.sort(key=lambda c: c["start_line"])
    return chunks


def all_nodes(tree):
    out, stack = [], [tree]
    while stack:
        node = stack.pop()
        out.append(node)
        stack.extend(reversed(node["children"]))
    return out


# ---------------------------------------------------------------- FlowNode


def test_flow_node_fields_and_map():
    root = fn.FlowNode("start", "File: a.py", 1)
    kids = [fn.FlowNode("processing", "x", 2), fn.FlowNode("end", "End of File", 3)]
    for k in kids:
        root.add_child(k)
    assert HEX8.fullmatch(root.id) and root.id != kids[0].id
    assert (root.type, root.content, root.line_number, root.parent_id) == ("start", "File: a.py", 1, None)
    assert all(k.parent_id == root.id for k in kids)
    assert root.children == kids

    d = root.to_dict()
    assert list(d) == ["id", "type", "content", "line", "scope", "children"]
    assert d["scope"] is root.scope_variables and d["scope"] == []
    assert [c["content"] for c in d["children"]] == ["x", "End of File"]
    assert d["children"][1]["children"] == []
    assert "parent_id" not in repr(d)
    again = root.to_dict()
    assert again == d and again is not d and again["children"] is not d["children"]


def test_scope_list_is_shared_when_given():
    scope = ["a", "b"]
    node = fn.FlowNode("t", "c", 0, scope)
    assert node.scope_variables is scope and node.to_dict()["scope"] is scope
    empty = []
    assert fn.FlowNode("t", "c", 0, empty).scope_variables is not empty
    assert fn.FlowNode("t", "c", 0, scope_variables=None).to_dict()["scope"] == []


@pytest.mark.parametrize("value, expected", [(12.9, 12), (-3.7, -3), (True, 1), (7, 7)])
def test_line_number_truncates(value, expected):
    line = fn.FlowNode("t", "c", value).line_number
    assert line == expected and type(line) is int


class Str(str):
    pass


@pytest.mark.parametrize("args, name", [
    ((1, "c", 1), "node_type"),
    (("t", Str("c"), 1), "content"),
    (("t", "c", "12"), "line_number"),
    (("t", "c", None), "line_number"),
    (("t", "c", 1, ("a",)), "scope_variables"),
])
def test_flow_node_argument_errors(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        fn.FlowNode(*args)


def test_add_child_twice_and_second_parent():
    a, b, c = (fn.FlowNode("t", s, 0) for s in "abc")
    a.add_child(c)
    a.add_child(c)
    b.add_child(c)
    assert [x["content"] for x in a.to_dict()["children"]] == ["c", "c"]
    assert c.parent_id == b.id and b.children == [c]


def test_cycles_raise_recursion_error_and_are_collectable():
    a, b = fn.FlowNode("t", "a", 0, [Marker()]), fn.FlowNode("t", "b", 0)
    a.add_child(b)
    b.add_child(a)
    with pytest.raises(RecursionError):
        a.to_dict()
    ref = weakref.ref(a.scope_variables[0])

    node = fn.BSTNode("k", [Marker()])
    node.left = node
    ref2 = weakref.ref(node.value[0])
    idx = fn.BSTIndex()
    idx.root = node
    for call in (lambda: idx.search("a"), lambda: idx.insert("a", "x"), idx.to_dict):
        with pytest.raises(RecursionError):
            call()

    builder = fn.ContextTreeBuilder()
    builder.node_map["me"] = builder
    builder.node_map["m"] = Marker()
    ref3 = weakref.ref(builder.node_map["m"])

    del a, b, node, idx, builder, call
    gc.collect()
    assert ref() is None and ref2() is None and ref3() is None


@pytest.mark.fast_paths("the iterative conversion of a 100,000-deep tree (the plain one recurses through each "
                         "node's to_dict, as host code does: a RecursionError)")
def test_deep_flow_tree_converts_and_frees():
    root = node = fn.FlowNode("t", "0", 0)
    for i in range(1, 100_000):
        child = fn.FlowNode("t", str(i), i)
        node.add_child(child)
        node = child
    d = root.to_dict()
    depth = 0
    while d["children"]:
        d = d["children"][0]
        depth += 1
    assert depth == 99_999 and d["line"] == 99_999
    del root, node, child, d
    gc.collect()


def test_children_that_are_not_flow_nodes_convert_themselves():
    class Leaf:
        def to_dict(self):
            return {"leaf": True}

    root = fn.FlowNode("t", "c", 0)
    root.add_child(Leaf())
    assert root.to_dict()["children"] == [{"leaf": True}]
    with pytest.raises(AttributeError):
        root.add_child(5)


# ---------------------------------------------------------------- BSTIndex


@pytest.mark.parametrize("keys, preorder", [
    ("mcxae", ["m", "c", "a", "e", "x"]),
    ("abcd", ["a", "b", "c", "d"]),
    (["b", "B", "a", "A", ""], ["b", "B", "A", "", "a"]),
])
def test_to_dict_is_preorder(keys, preorder):
    idx = fn.BSTIndex()
    for k in keys:
        idx.insert(k, "id-" + k)
    flat = idx.to_dict()
    assert list(flat) == preorder
    assert all(flat[k] == ["id-" + k] for k in keys)


def test_ascending_keys_form_a_right_chain():
    idx = fn.BSTIndex()
    for k in "abcd":
        idx.insert(k, k)
    node, keys = idx.root, []
    while node is not None:
        assert node.left is None
        keys.append(node.key)
        node = node.right
    assert keys == list("abcd")


def test_ids_per_key_are_unique_and_ordered():
    idx = fn.BSTIndex()
    for k, i in [("k", "1"), ("k", "1"), ("k", "2"), ("K", "3"), ("k", "1")]:
        idx.insert(k, i)
    assert idx.search("k") == ["1", "2"] and idx.search("K") == ["3"]
    assert idx.search("K") is idx.to_dict()["K"]


def test_search_returns_the_tree_list():
    idx = fn.BSTIndex()
    assert idx.search("x") == [] and idx.search("x") is not idx.search("x")
    assert idx.to_dict() == {}
    idx.insert("m", "1")
    assert idx.search("absent") == []
    idx.search("m").append("added")
    assert idx.search("m") == ["1", "added"] and idx.to_dict()["m"] == ["1", "added"]


# Sorted keys make the plain insertion (an unbalanced tree's descent, as the
# host's) quadratic.
SORTED_SCALE = pytest.mark.fast_paths("scale: 100,000 sorted keys take the plain insertion over 7 minutes")


@pytest.mark.parametrize("order", [pytest.param("ascending", marks=SORTED_SCALE),
                                   pytest.param("descending", marks=SORTED_SCALE), "random"])
def test_large_trees_match_plain_descent(order):
    keys = [f"sym{i:06d}" for i in range(100_000)]
    if order == "descending":
        keys.reverse()
    elif order == "random":
        random.Random(7).shuffle(keys)
        keys += keys[::50]  # repeated keys register a second id
    pairs = [(k, f"{n:08x}") for n, k in enumerate(keys)]
    idx = fn.BSTIndex()
    for k, i in pairs:
        idx.insert(k, i)
    flat = idx.to_dict()
    if order == "random":
        expected = reference_preorder(pairs)
    else:  # a single chain: pre-order is the insertion order
        expected = [(k, [i]) for k, i in pairs]
    assert list(flat.items()) == expected
    for k, i in pairs[::997]:
        assert i in idx.search(k)
    assert idx.search("sym") == [] and idx.search("zzz") == []


def test_trees_changed_from_outside_are_followed():
    idx = fn.BSTIndex()
    for k in "mcx":
        idx.insert(k, k)
    # Hang a node by hand, then keep using the index.
    idx.root.right.right = fn.BSTNode("z", ["hand"])
    assert idx.search("z") == ["hand"]
    idx.insert("zz", "1")
    assert idx.root.right.right.right.key == "zz"
    # The descent step on its own changes the tree the index walks.
    idx2 = fn.BSTIndex()
    for k in "mc":
        idx2.insert(k, k)
    idx2._insert_recursive(idx2.root, "q", "2")
    assert idx2.search("q") == ["2"] and list(idx2.to_dict()) == ["m", "c", "q"]
    idx2.root.key = "a"  # breaks the order: the plain descent is followed
    assert idx2.search("m") == [] and idx2.search("q") == ["2"]
    # A new root starts over.
    idx2.root = None
    for k in "ba":
        idx2.insert(k, k)
    assert list(idx2.to_dict()) == ["b", "a"]


def test_recursive_steps_and_node_value_checks():
    idx = fn.BSTIndex()
    for k in "bac":
        idx.insert(k, k)
    assert idx._search_recursive(idx.root, "c") == ["c"] and idx._search_recursive(None, "c") == []
    flat = {"pre": 1}
    idx._flatten(idx.root.left, flat)
    assert flat == {"pre": 1, "a": ["a"]}

    hand = fn.BSTIndex()
    hand.root = fn.BSTNode("k", None)
    assert hand.search("k") is None
    hand.root.value = 5
    with pytest.raises(TypeError):
        hand.search("k")


@pytest.mark.parametrize("call, name", [
    (lambda i: i.insert(1, "x"), "key"),
    (lambda i: i.insert("k", None), "node_id"),
    (lambda i: i.search(b"k"), "key"),
    (lambda i: i._flatten(None, []), "flat_index"),
    (lambda i: fn.BSTNode(None, []), "key"),
])
def test_bst_argument_errors(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        call(fn.BSTIndex())


def test_help_texts():
    assert fn.FlowNode.__doc__ == "Represents a node in the Code Flow Tree."
    assert fn.BSTNode.__doc__ == "Node for the Binary Search Tree Index."
    assert fn.BSTIndex.__doc__ == "Binary Search Tree for O(log n) symbol lookup."
    assert fn.ContextTreeBuilder.__doc__ == "Builds a Code Flow Tree and BST Index from pre-chunked data."
    assert "Return list of FlowNode IDs for the given symbol." in fn.BSTIndex.search.__doc__
    assert "Serialize BST to flat dictionary (Symbol -> NodeIDs)." in fn.BSTIndex.to_dict.__doc__
    assert ("Build the Code Flow structure and Index from chunks.\nReturns a dict with 'tree' and 'index'."
            in fn.ContextTreeBuilder.build.__doc__)
    assert fn.__doc__.startswith("Kelmora Coding - Code Flow Logic & Indexing\n\nGenerates a structured")


# ---------------------------------------------------------------- ContextTreeBuilder


def test_skeleton_of_a_multi_class_file():
    chunks = chunk_maps(SOURCE)
    builder = fn.ContextTreeBuilder()
    result = builder.build(chunks, "pkg\\io/mod.py")
    assert list(result) == ["tree", "index"]
    tree = result["tree"]
    assert (tree["type"], tree["content"], tree["line"]) == ("start", "File: mod.py", 1)
    kids = tree["children"]
    assert [k["type"] for k in kids] == ["processing"] * len(chunks) + ["end"]
    assert [k["line"] for k in kids[:-1]] == [c["start_line"] for c in chunks]
    assert [k["content"] for k in kids[:-1]] == [c["content"] for c in chunks]
    assert kids[1]["content"] == "line:7     def __init__(self, path): line:8         self.path = path"
    assert (kids[-1]["content"], kids[-1]["line"]) == ("End of File", chunks[-1]["end_line"])
    nodes = all_nodes(tree)
    ids = [n["id"] for n in nodes]
    assert len(set(ids)) == len(ids) and all(HEX8.fullmatch(i) for i in ids)
    assert all(n["scope"] == [] for n in nodes) and all(k["children"] == [] for k in kids)

    index = result["index"]
    by_name = {c["name"]: k["id"] for c, k in zip(chunks, kids)}
    assert set(index) == set(by_name)
    assert all(index[name] == [by_name[name]] for name in by_name)
    # The index lists symbols in the tree's pre-order, not sorted.
    assert list(index.items()) == reference_preorder([(c["name"], by_name[c["name"]]) for c in chunks])
    assert list(index) != sorted(index)
    assert set(builder.node_map) == set(ids[:-1])
    assert builder.node_map[tree["id"]].content == "File: mod.py"


def test_skeleton_from_the_chunker():
    scarvel = pytest.importorskip("brivane_mcp.kelmora_coding.scarvel")
    chunks = [c.to_dict() for c in scarvel.PythonChunker().chunk_file(SOURCE, "mod.py")]
    result = fn.ContextTreeBuilder().build(chunks, "mod.py")
    kids = result["tree"]["children"]
    assert len(kids) == len(chunks) + 1
    assert [k["line"] for k in kids[:-1]] == [c["start_line"] for c in chunks]
    assert kids[-1]["line"] == chunks[-1]["end_line"]
    for c, k in zip(chunks, kids):
        if c["name"]:
            assert k["id"] in result["index"][c["name"]]


LONG = "x" * 620


@pytest.mark.parametrize("chunk, expected", [
    ({"summary": "S" * 700, "content": "ignored"}, "S" * 700),
    ({"content": "  " + LONG + "  "}, "x" * 500),
    ({"content": "def f():\n    \"\"\"Doc.\"\"\"  \nbody"}, 'def f(): """Doc."""'),
    ({"content": LONG + '\n"""'}, "x" * 500 + "..."),
    ({"content": "first line  \nsecond"}, "first line"),
    ({"content": LONG + "\nsecond"}, "x" * 500 + "..."),
    ({"content": "a\r\n\"\"\"b\rc"}, 'a """b'),
    ({"content": "a\u2028\"\"\" b"}, 'a """ b'),
    ({"content": "   "}, ""),
    ({}, ""),
    ({"summary": "", "content": "c"}, "c"),
])
def test_display_text(chunk, expected):
    result = fn.ContextTreeBuilder().build([chunk])
    assert result["tree"]["children"][0]["content"] == expected


@pytest.mark.parametrize("content, max_length, expected", [
    ("abcdef", 3, "abc"),
    ("abcdef\nx", 3, "abc..."),
    ("abcdef", -2, "abcd"),
    ("abcdef\nx", -2, "abcd..."),
    ("abc\nx", 3.9, "abc"),
    ("", -5, ""),
    ("\n\"\"\"", 10, ' """'),
    ("ab\x85\"\"\"c", 10, 'ab """c'),
    ("ab\x1dc", 10, "ab"),
    ("x" * 40 + "\x0b" + '"""y', 100, "x" * 40 + ' """y'),
])
def test_truncate_content(content, max_length, expected):
    assert fn.ContextTreeBuilder()._truncate_content(content, max_length) == expected


@pytest.mark.parametrize("path, shown", [
    ("", "File: "),
    ("mod.py", "File: mod.py"),
    ("a/b/mod.py", "File: mod.py"),
    ("a\\b\\mod.py", "File: mod.py"),
    ("C:mod.py", "File: mod.py"),
    ("dir/", "File: "),
])
def test_start_node_names_the_file(path, shown):
    assert fn.ContextTreeBuilder().build([], path)["tree"]["content"] == shown


def test_empty_chunk_list_and_missing_lines():
    result = fn.ContextTreeBuilder().build([])
    assert [(c["type"], c["line"]) for c in result["tree"]["children"]] == [("end", 1)]
    assert result["index"] == {}

    result = fn.ContextTreeBuilder().build([{"content": "a", "end_line": 9}, {"start_line": 4.7}])
    assert [c["line"] for c in result["tree"]["children"]] == [0, 4, 0]


def test_symbols_of_chunks():
    chunks = [
        {"name": "f", "keywords": ["f", "shared", ""]},
        {"name": "", "keywords": ("shared",)},
        {"name": None, "keywords": ["g"]},
    ]
    result = fn.ContextTreeBuilder().build(chunks)
    ids = [k["id"] for k in result["tree"]["children"][:-1]]
    assert result["index"] == {"f": [ids[0]], "shared": [ids[0], ids[1]], "": [ids[0]], "g": [ids[2]]}


@pytest.mark.parametrize("chunks", [
    [{"start_line": None}],
    [{"keywords": None}],
    [{"name": "ok"}, 5],
    [{"summary": 7}],
    [{"content": b"bytes"}],
    [{"keywords": ["ok", 3]}],
    [{"name": ["list"]}],
    [{"end_line": "9"}],
])
def test_build_failure_form(chunks):
    result = fn.ContextTreeBuilder().build(chunks, "a.py")
    assert list(result) == ["error", "tree", "index"]
    assert isinstance(result["error"], str) and result["error"]
    assert result["tree"] is None and result["index"] is None


def test_failed_build_keeps_what_it_registered():
    builder = fn.ContextTreeBuilder()
    result = builder.build([{"name": "a"}, {"name": "b", "keywords": [1]}])
    assert "key" in result["error"] and result["tree"] is None
    # The index's argument error, raised in C++, is reported in the host's words.
    assert result["error"] == "Argument 'key' has incorrect type (expected str, got int)"
    assert set(builder.bst.to_dict()) == {"a"} and len(builder.node_map) == 3


@pytest.mark.parametrize("chunks, path, name", [
    ((), "a.py", "chunks"),
    (None, "a.py", "chunks"),
    ([], None, "file_path"),
])
def test_build_argument_errors(chunks, path, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        fn.ContextTreeBuilder().build(chunks, path)


def test_builds_on_one_builder_share_the_index():
    builder = fn.ContextTreeBuilder()
    first = builder.build([{"name": "alpha"}])
    second = builder.build([{"name": "beta"}])
    second_ids = {n["id"] for n in all_nodes(second["tree"])}
    assert set(second["index"]) == {"alpha", "beta"}
    assert second["index"]["alpha"] == first["index"]["alpha"]
    assert not set(second["index"]["alpha"]) & second_ids
    assert len(builder.node_map) == 4


def test_taken_ids_are_drawn_again():
    class Taken(dict):
        """Reports the first three ids asked about as already used."""

        def __init__(self):
            super().__init__()
            self.refused = []

        def __contains__(self, key):
            if len(self.refused) < 3:
                self.refused.append(key)
                return True
            return super().__contains__(key)

    builder = fn.ContextTreeBuilder()
    builder.node_map = Taken()
    result = builder.build([{"name": "f"}])
    ids = {n["id"] for n in all_nodes(result["tree"])}
    assert len(builder.node_map.refused) == 3 and not ids & set(builder.node_map.refused)
    assert all(HEX8.fullmatch(i) for i in ids)


@pytest.mark.fast_paths("scale: a 100,000-chunk build inserts its sorted names through the plain "
                         "insertion (quadratic) for over 7 minutes")
def test_large_file_ids_are_unique():
    # 100,000 random 32-bit ids collide with even odds unless taken ids are redrawn.
    chunks = [{"name": f"f{i:06d}", "start_line": i, "end_line": i} for i in range(100_000)]
    result = fn.ContextTreeBuilder().build(chunks, "big.py")
    ids = [n["id"] for n in result["tree"]["children"]]
    assert len(set(ids)) == len(ids) == 100_001
    assert list(result["index"]) == [c["name"] for c in chunks]


# ---------------------------------------------------------------- path retrieval


@pytest.fixture
def small():
    index = {"key": "foo", "value": ["first", "second"], "left": None, "right": None}
    tree = {"id": "top", "type": "start", "content": "File: a.py", "line": 1, "scope": [],
            "children": [{"id": "first", "type": "processing", "content": "def foo", "line": 3}]}
    return tree, index


def test_retrieve_path(small):
    tree, index = small
    chains = fn.retrieve_path(tree, index, "foo")
    assert chains == [[{"type": "start", "content": "File: a.py", "line": 1},
                       {"type": "processing", "content": "def foo", "line": 3}]]
    assert chains[0][1]["content"] is tree["children"][0]["content"]
    assert fn.retrieve_path(tree, index, "bar") == []
    assert fn.retrieve_path(tree, {}, "foo") == []
    index["value"] = ["top", "first", "top"]
    assert [len(c) for c in fn.retrieve_path(tree, index, "foo")] == [1, 2, 1]
    assert fn._search_bst_dict(index, "foo") is index["value"]
    assert fn._search_bst_dict(None, "foo") == []


def test_first_match_in_preorder_wins():
    tree = {"id": "r", "type": "start", "content": "r", "line": 0, "children": [
        {"id": "a", "type": "p", "content": "a", "line": 1, "children": [
            {"id": "dup", "type": "p", "content": "deep", "line": 2}]},
        {"id": "dup", "type": "p", "content": "shallow", "line": 3},
    ]}
    assert fn._find_path_to_node(tree, "dup")[-1]["content"] == "deep"
    assert fn._find_path_to_node(tree, "nowhere") is None


def test_current_path_prefix_is_kept(small):
    tree, _ = small
    prefix = [{"step": 1}, {"step": 2}]
    chain = fn._find_path_to_node(tree, "first", prefix)
    assert chain[:2] == prefix and len(chain) == 4 and prefix == [{"step": 1}, {"step": 2}]


def test_paths_in_a_built_skeleton():
    chunks = chunk_maps(SOURCE)
    result = fn.ContextTreeBuilder().build(chunks, "mod.py")
    chains = fn.retrieve_path(result["tree"], nested_index(result["index"]), "read")
    assert [[s["type"] for s in c] for c in chains] == [["start", "processing"]]
    assert chains[0][1]["line"] == next(c["start_line"] for c in chunks if c["name"] == "read")


@pytest.mark.parametrize("tree, index, query, error, text", [
    ({}, {"value": []}, "q", KeyError, "key"),
    ({}, {"key": "q"}, "q", KeyError, "value"),
    ({}, {"key": "z", "value": []}, "q", KeyError, "left"),
    ({}, {"key": 5, "value": []}, "q", TypeError, "<"),
    ({}, {"key": "q", "value": 5}, "q", TypeError, "int"),
    ({}, {"key": "q", "value": None}, "q", TypeError, "NoneType"),
    ({}, {"key": "z", "left": ["x"]}, "q", TypeError, "Argument 'node'"),
    ({"type": "t", "content": "c", "line": 1}, {"key": "q", "value": ["x"]}, "q", KeyError, "id"),
    ({"id": "r", "line": 1}, {"key": "q", "value": ["x"]}, "q", KeyError, "type"),
    ({"id": "r", "type": "t", "content": "c", "line": 1, "children": ["x"]},
     {"key": "q", "value": ["x"]}, "q", TypeError, "Argument 'current_node'"),
    ({"id": "r", "type": "t", "content": "c", "line": 1, "children": 5},
     {"key": "q", "value": ["x"]}, "q", TypeError, "not iterable"),
    ({"id": "r", "type": "t", "content": "c", "line": 1}, {"key": "q", "value": [3]}, "q",
     TypeError, "Argument 'target_id'"),
    ([], {}, "q", TypeError, "Argument 'tree_data'"),
    ({}, None, "q", TypeError, "Argument 'index_data'"),
    ({}, {}, 1, TypeError, "Argument 'query'"),
])
def test_retrieve_path_errors(tree, index, query, error, text):
    with pytest.raises(error, match=re.escape(text)):
        fn.retrieve_path(tree, index, query)


def test_null_value_and_current_path_checks():
    assert fn._search_bst_dict({"key": "q", "value": None}, "q") is None
    with pytest.raises(TypeError, match="Argument 'current_path'"):
        fn._find_path_to_node({"id": "a"}, "a", ())


def test_deep_and_cyclic_inputs():
    depth = 100_000
    tree = leaf = {"id": "n0", "type": "t", "content": "c", "line": 0}
    for i in range(1, depth):
        nxt = {"id": f"n{i}", "type": "t", "content": "c", "line": i}
        leaf["children"] = [nxt]
        leaf = nxt
    index = node = {"key": "a0", "value": ["n0"], "left": None, "right": None}
    for i in range(1, depth):
        node["right"] = node = {"key": f"a{i:06d}", "value": [f"n{i}"], "left": None, "right": None}
    node["value"] = [f"n{depth - 1}"]
    chains = fn.retrieve_path(tree, index, f"a{depth - 1:06d}")
    assert len(chains) == 1 and len(chains[0]) == depth

    leaf["children"] = [tree]
    with pytest.raises(RecursionError):
        fn._find_path_to_node(tree, "absent")
    node["right"] = index
    with pytest.raises(RecursionError):
        fn._search_bst_dict(index, "b")


@pytest.mark.parametrize("path, language", [
    ("a.TS", "typescript"), ("src/app.py", "python"), ("x\\y.JS", "javascript"), ("p.html", "html"),
    ("a.java", "other"), ("a.htm", "other"), ("Makefile", "other"), (".py", "other"),
    ("a/.hidden.py", "python"), ("dir.py/readme", "other"), ("", "other"),
])
def test_detect_language(path, language):
    assert fn.detect_language(path) == language


def test_detect_language_checks_its_argument():
    with pytest.raises(TypeError, match="Argument 'file_path'"):
        fn.detect_language(None)


# ---------------------------------------------------------------- module


def test_module_loads_a_second_time():
    spec = importlib.util.spec_from_file_location("second_copy.fennock", fn.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.FlowNode is fn.FlowNode and again.ContextTreeBuilder is fn.ContextTreeBuilder
    result = again.ContextTreeBuilder().build([{"name": "f"}], "m.py")
    assert list(result["index"]) == ["f"]
    assert again.detect_language("a.py") == "python"
