"""Context manager speed, in one run.

The phrase rules over 100,000 user messages (`auto_remember`, storing its facts
through `add_memory` into a store that only hands out ids; `should_remember`;
`pre_response_check`) and `memory_summary` over 100 entries (medium length,
without and with a focus topic), through `Halvick` and through a plain Python
transcription of the same rules calling the same store.

    tools/env bash -c 'PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_halvick.py'
"""
import random
import tempfile

from bench_util import alternating

from brivane_mcp.kelmora import halvick

N_MESSAGES = 100_000
N_ENTRIES = 100
AGENT = "bench"


class IdStore:
    """A store that hands out ids and answers one prepared listing."""

    def __init__(self, entries):
        self.entries = entries
        self.n = 0

    def add_memory(self, *, agent_id, content, lossless_restatement, memory_type, keywords, persons, entities, topic,
                   importance, metadata):
        self.n += 1
        return str(self.n)

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        return self.entries[offset:offset + limit]


# ---------------------------------------------------------------- the Python transcription

FACT_RULES = [
    (("my name is", "i'm ", "i am "), "personal", ("name", "identity"), "semantic"),
    (("i prefer", "i like", "i love", "i hate", "i don't like"), "preferences", ("preference", "like", "preference"),
     "semantic"),
    (("working on", "my project", "building", "developing"), "work", ("project", "work", "development"), "semantic"),
    (("birthday", "deadline", "meeting", "appointment"), "dates", ("date", "event", "schedule"), "episodic"),
]
ADVICE_RULES = [
    (("my name", "i am", "i'm"), "personal_info", "Contains identity information"),
    (("prefer", "like", "love", "hate", "favorite"), "preference", "Contains preference information"),
    (("remember", "don't forget", "important"), "explicit_memory", "User explicitly asked to remember"),
    (("work", "project", "building", "developing"), "work_context", "Contains work/project information"),
]


class PyHalvick:
    def __init__(self, store):
        self.store = store

    def add_memory(self, agent_id, memories):
        ids = []
        for m in memories:
            text = m["lossless_restatement"] if "lossless_restatement" in m else m.get("content", "")
            ids.append(self.store.add_memory(
                agent_id=agent_id, content=text, lossless_restatement=text,
                memory_type=m.get("memory_type", "semantic"), keywords=m.get("keywords", []),
                persons=m.get("persons", []), entities=m.get("entities", []), topic=m.get("topic", ""),
                importance=m.get("importance", 0.5), metadata=m.get("metadata", {})))
        return {"status": "OK", "entry_ids": ids, "count": len(ids)}

    def auto_remember(self, agent_id, user_message):
        low = user_message.lower()
        facts = [{"lossless_restatement": user_message, "topic": topic, "keywords": list(kw), "memory_type": mt}
                 for phrases, topic, kw, mt in FACT_RULES if any(p in low for p in phrases)]
        if not facts and len(user_message) > 50:
            facts.append({"lossless_restatement": user_message, "topic": "conversation", "keywords": [],
                          "memory_type": "episodic"})
        stored = False
        if facts:
            stored = self.add_memory(agent_id, facts) is not None
        return {"status": "OK", "extracted_facts": len(facts), "facts": facts, "stored": stored}

    def should_remember(self, message):
        low = message.lower()
        recs = [{"type": t, "reason": r} for phrases, t, r in ADVICE_RULES if any(p in low for p in phrases)]
        return {"should_remember": bool(recs), "recommendations": recs,
                "confidence": min(len(recs) * 0.3 + 0.1, 1.0)}

    def pre_response_check(self, user_message, intended_response_topic):
        low = user_message.lower()
        reminders = []
        if any(p in low for p in ("what", "do you know", "remember", "tell me")):
            reminders.append("Check memory before answering - user might be asking about stored info")
        if any(p in low for p in ("actually", "no,", "wrong", "correct")):
            reminders.append("User might be correcting previous information - update memory if needed")
        return {"status": "OK", "reminders": reminders, "check_memory": True,
                "user_message_length": len(user_message)}

    def memory_summary(self, agent_id, focus_topic=None, summary_length="medium"):
        memories = self.store.list_memories(agent_id, limit=100)
        if focus_topic:
            memories = [m for m in memories if focus_topic.lower() in str(m).lower()]
        groups = {}
        for m in memories:
            groups.setdefault(m.get("topic", "general"), []).append(
                m.get("lossless_restatement") or m.get("content", ""))
        lines = []
        for topic, texts in groups.items():
            lines.append(f"**{topic}**: {len(texts)} memories")
            if summary_length in ("medium", "detailed"):
                for text in texts[:3]:
                    lines.append("  - " + text[:100] + "...")
        return {"status": "OK", "summary": "\n".join(lines), "topics": list(groups),
                "total_memories": len(memories)}


# ---------------------------------------------------------------- inputs

PIECES = ["my name is Elvary", "I'm off today", "i prefer tea", "we are building a parser", "the deadline is friday",
          "what do you know about it", "actually, no, that is wrong", "remember the meeting", "nothing here",
          "the network is down", "Café au lait, s'il vous plaît", "I LOVE the new project", "tell me more",
          "a plain sentence without any of the phrases at all", "ok", "Ünïcödé text", "developing 😀 slowly"]


def messages():
    rnd = random.Random(7)
    return [" ".join(rnd.choice(PIECES) for _ in range(rnd.randint(1, 4))) for _ in range(N_MESSAGES)]


def entries():
    topics = ["work", "preferences", "personal", "dates", "travel"]
    return [{"id": f"{i:08d}-aaaa", "content": f"Entry {i} content " * 6, "lossless_restatement": f"Fact number {i}. " * 9,
             "topic": topics[i % len(topics)], "persons": ["Ann"] if i % 3 else [], "keywords": ["k", str(i)],
             "memory_type": "semantic", "created_at": "2024-03-05T14:07:09"} for i in range(N_ENTRIES)]


# Each result is dropped at once, so the figures are the calls' own work (a
# growing list of 100,000 result maps would time the collector as well).
def run_auto_remember(h, msgs):
    for m in msgs:
        h.auto_remember(AGENT, m)


def run_should_remember(h, msgs):
    for m in msgs:
        h.should_remember(m)


def run_pre_response_check(h, msgs):
    for m in msgs:
        h.pre_response_check(m, "t")


def summaries(h, focus):
    for _ in range(100):
        h.memory_summary(AGENT, focus)


def main():
    msgs = messages()
    with tempfile.TemporaryDirectory() as tmp:
        native = halvick.Halvick(tmp)
        native.store = IdStore(entries())
        py = PyHalvick(IdStore(entries()))
        for m in msgs[:2000]:
            assert native.auto_remember(AGENT, m) == py.auto_remember(AGENT, m)
            assert native.should_remember(m) == py.should_remember(m)
            assert native.pre_response_check(m, "t") == py.pre_response_check(m, "t")
        for focus in (None, "work", "ann"):
            assert native.memory_summary(AGENT, focus) == py.memory_summary(AGENT, focus)

        rows = []
        for name, op in [("auto_remember", run_auto_remember), ("should_remember", run_should_remember),
                         ("pre_response_check", run_pre_response_check)]:
            n, p = alternating(lambda: op(native, msgs), lambda: op(py, msgs), 3)
            rows.append((f"{name} x{N_MESSAGES:,}", n, p, N_MESSAGES))
        for name, focus in [("memory_summary", None), ("memory_summary focus", "ann")]:
            n, p = alternating(lambda: summaries(native, focus), lambda: summaries(py, focus), 5)
            rows.append((f"{name} ({N_ENTRIES} entries)", n / 100, p / 100, 1))
    print(f"{'operation':<36} {'native':>12} {'python':>12} {'ratio':>7}")
    for name, n, p, count in rows:
        unit = "us/msg" if count > 1 else "ms/call"
        scale = 1e6 / count if count > 1 else 1e3
        print(f"{name:<36} {n * scale:>9.3f} {unit[:2]:<2} {p * scale:>9.3f} {unit[:2]:<2} {p / n:>6.2f}x"
              f"   ({unit})")


if __name__ == "__main__":
    main()
