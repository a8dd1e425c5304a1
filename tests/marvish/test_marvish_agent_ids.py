"""Agent ids of the history must name one reference file below "refs/agents"."""

import os

import pytest


@pytest.mark.parametrize("agent_id", ["", ".", "/", "..", "a/", "a/.", "a/..", "../x", "x/../../y", "a\nb"])
def test_agent_ids_naming_no_reference_file_are_refused_where_they_enter(M, dag, agent_id):
    before = sorted(os.walk(dag.store.root_path))
    with pytest.raises(ValueError, match="agent_id"):
        dag.set_agent(agent_id)
    with pytest.raises(ValueError, match="_current_agent"):
        dag._current_agent = agent_id
    assert dag.current_agent == "agent-1" and sorted(os.walk(dag.store.root_path)) == before
    # The history goes on with the agent that was current.
    dag.add("kept")
    sha = dag.commit("m")
    assert [item["sha"] for item in dag.log()] == [sha] and dag.store.get_agent_head("agent-1") == sha


@pytest.mark.parametrize("agent_id", ["team/a", "a.b", "x..y", ".hidden"])
def test_agent_ids_naming_one_reference_file_are_kept(M, dag, agent_id):
    dag.set_agent(agent_id)
    dag.add("m")
    sha = dag.commit("m")
    assert dag.store.get_agent_head(agent_id) == sha and dag.current_agent == agent_id
