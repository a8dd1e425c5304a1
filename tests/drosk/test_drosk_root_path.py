"""The root path is made absolute lexically: "." vanishes, ".." and links stay."""

import os


def test_dotdot_through_a_link_keeps_the_folder_it_names(drosk, tmp_path, monkeypatch):
    # "b" is a link to "elsewhere/inner": "b/../c" is "elsewhere/c", not "c".
    (tmp_path / "elsewhere" / "inner").mkdir(parents=True)
    (tmp_path / "elsewhere" / "c").mkdir()
    os.symlink(tmp_path / "elsewhere" / "inner", tmp_path / "b")
    monkeypatch.chdir(tmp_path)

    s = drosk.CodingContextStore("./b/./../c/")
    assert s.root_path == f"{tmp_path}/b/../c"
    assert s.agents_path == f"{tmp_path}/b/../c/agents"
    assert os.path.isdir(tmp_path / "elsewhere" / "c" / "agents")
    assert not os.path.exists(tmp_path / "c")


def test_absolute_roots_lose_dots_and_repeated_slashes(drosk, tmp_path):
    assert drosk.CodingContextStore(f"{tmp_path}//x/./y/..").root_path == f"{tmp_path}/x/y/.."
