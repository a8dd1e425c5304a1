"""The phrase rules of the remembering heuristics, transcribed plainly in Python
as the reference for the differential tests."""

FACT_RULES = [
    (("my name is", "i'm ", "i am "), "personal", ["name", "identity"], "semantic"),
    (("i prefer", "i like", "i love", "i hate", "i don't like"), "preferences", ["preference", "like", "preference"],
     "semantic"),
    (("working on", "my project", "building", "developing"), "work", ["project", "work", "development"], "semantic"),
    (("birthday", "deadline", "meeting", "appointment"), "dates", ["date", "event", "schedule"], "episodic"),
]

ADVICE_RULES = [
    (("my name", "i am", "i'm"), "personal_info", "Contains identity information"),
    (("prefer", "like", "love", "hate", "favorite"), "preference", "Contains preference information"),
    (("remember", "don't forget", "important"), "explicit_memory", "User explicitly asked to remember"),
    (("work", "project", "building", "developing"), "work_context", "Contains work/project information"),
]


def facts(message):
    low = message.lower()
    out = [{"lossless_restatement": message, "topic": topic, "keywords": list(kw), "memory_type": mt}
           for phrases, topic, kw, mt in FACT_RULES if any(p in low for p in phrases)]
    if not out and len(message) > 50:
        out.append({"lossless_restatement": message, "topic": "conversation", "keywords": [],
                    "memory_type": "episodic"})
    return out


def should_remember(message):
    low = message.lower()
    recs = [{"type": t, "reason": r} for phrases, t, r in ADVICE_RULES if any(p in low for p in phrases)]
    return {"should_remember": bool(recs), "recommendations": recs, "confidence": min(len(recs) * 0.3 + 0.1, 1.0)}


def pre_response_check(message):
    low = message.lower()
    reminders = []
    if any(p in low for p in ("what", "do you know", "remember", "tell me")):
        reminders.append("Check memory before answering - user might be asking about stored info")
    if any(p in low for p in ("actually", "no,", "wrong", "correct")):
        reminders.append("User might be correcting previous information - update memory if needed")
    return {"status": "OK", "reminders": reminders, "check_memory": True, "user_message_length": len(message)}
