import json


def stored(path):
    """The bytes of a vector file and its parsed map."""
    with open(path, "rb") as f:
        data = f.read()
    return data, json.loads(data)


def as_stored(vector):
    """The list a vector is stored as (float32 values widened, or the plain list)."""
    return [float(x) if not isinstance(x, int) else x for x in vector.tolist()]


# ---------------------------------------------------------------- reference searches
# The rules written out in plain Python, for differential tests.

STOPWORDS_TEXT = """a an the is are was were be been being have has had do does did will would could should
may might must shall can need to of in for on with at by from as into through during before after and but if
or because until while about against up down out off over under i me my we our you your he him his she her it
its they them their what which who whom this that these those am how when where why all each few more most other
some such no nor not only own same so than too very just user agent memory loves like likes"""
STOPWORDS = frozenset(STOPWORDS_TEXT.split())


def ref_keyword(query, memories, top_k=5):
    words = query.lower().split()
    qw = [w for w in words if w not in STOPWORDS and len(w) > 2]
    if not qw:
        qw = [w for w in words if len(w) > 2]
    if not qw:
        return []
    out = []
    for m in memories:
        text = (m.get("lossless_restatement") or m.get("content", "")).lower()
        kws = [k.lower() for k in (m.get("keywords") or [])]
        topic = m.get("topic", "").lower()
        persons = [p.lower() for p in (m.get("persons") or [])]
        score, matched = 0.0, 0
        if len(qw) >= 2 and " ".join(qw) in text:
            score += 2.0
        for w in qw:
            ws = 0.0
            if w in text:
                ws += 0.3 + 0.05 * len(w)
                matched += 1
            if any(w in k or k in w for k in kws):
                ws += 0.6
            if w in topic:
                ws += 0.4
            if any(w in p for p in persons):
                ws += 0.5
            score += ws
        score *= 0.5 + matched / len(qw)
        score *= 1 + m.get("importance", 0.5)
        if score > 0.3 and matched > 0:
            out.append({**m, "keyword_score": round(score, 3)})
    out.sort(key=lambda h: h["keyword_score"], reverse=True)
    return out[:top_k]


def ref_semantic_scores(store, agent_id, query, memories, threshold=0.0, top_k=5):
    """Semantic ranking from the store's own map and the client's cosine, for
    entries that already have stored vectors (no auto-embedding)."""
    from brivane_mcp.kelmora import embedding
    client = store.embedding_client
    q = client.embed(query)
    stored = store._load_vectors(agent_id)
    out = []
    for m in memories:
        i = m.get("id")
        if not i or i not in stored or not any(stored[i]):
            continue
        sim = client.cosine_similarity(q, embedding.create_vector(stored[i]))
        if sim >= threshold:
            out.append({**m, "semantic_score": sim})
    out.sort(key=lambda h: h["semantic_score"], reverse=True)
    return out[:top_k]
