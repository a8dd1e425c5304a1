"""The memory retriever's rules written out in plain Python, for differential
tests and the benchmark.  It calls the store exactly as the retriever does."""

import re
from datetime import datetime, timedelta

STOPWORDS = (
    "a an the is are was were be been being have has had do does did will would could should may might must "
    "shall can need to of in for on with at by from as what when where why how who which that this these those "
    "and but or if because until while about against i me my we our you your he him his she her it its they "
    "them their am all each few more most other some such no nor not only own same so than too very just user "
    "agent tell know remember recall find search get show"
).split()

QUESTION_WORDS = ["what", "when", "where", "why", "how", "who", "which"]

TIME_PHRASES = [
    (r"\btoday\b", "today", 0),
    (r"\byesterday\b", "yesterday", 1),
    (r"\blast\s+week\b", "last_week", 7),
    (r"\blast\s+month\b", "last_month", 30),
    (r"\bthis\s+week\b", "this_week", 7),
    (r"\bthis\s+month\b", "this_month", 30),
    (r"\brecent(ly)?\b", "recent", 7),
]


def _score(hit):
    return hit.get("hybrid_score", 0)


class RefRetriever:
    def __init__(self, yarbow, config):
        self.yarbow = yarbow
        self.config = config

    def retrieve(self, agent_id, query, memories, top_k=None, enable_reflection=None):
        top_k = top_k or self.config.final_top_k
        if not memories:
            return []
        qa = self._analyze_query(query)
        k_dyn = self._compute_dynamic_k(qa, top_k)
        results = self.yarbow.hybrid_search(agent_id=agent_id, query=query, memories=memories, top_k=k_dyn,
                                            semantic_weight=self.config.semantic_weight,
                                            keyword_weight=self.config.keyword_weight)
        if qa.get("persons") or qa.get("time_filter"):
            results = self._apply_symbolic_filter(results, qa)
        reflect = enable_reflection if enable_reflection is not None else self.config.enable_reflection
        if reflect and len(results) < top_k:
            results = self._retrieve_with_reflection(agent_id, query, memories, results, qa, top_k)
        return results[:top_k]

    def _get_stopwords(self):
        return set(STOPWORDS)

    def _extract_time_filter(self, query):
        for pattern, kind, days in TIME_PHRASES:
            if re.search(pattern, query, re.IGNORECASE):
                now = datetime.now()
                return {"type": kind, "start": (now - timedelta(days=days)).isoformat(), "end": now.isoformat()}
        return None

    def _analyze_query(self, query):
        lower = query.lower()
        words = lower.split()
        persons = [w for w in query.split() if w[0].isupper() and len(w) > 1
                   and w.lower() not in self._get_stopwords()]
        time_filter = self._extract_time_filter(lower)
        stop = self._get_stopwords()
        keywords = [w for w in words if w not in stop and len(w) > 2]
        return {"keywords": keywords, "persons": persons, "time_filter": time_filter, "entities": [],
                "complexity": self._estimate_complexity(query, keywords, persons, time_filter),
                "original_query": query}

    def _estimate_complexity(self, query, keywords, persons, time_filter):
        c = 0.0
        c += min(len(query.split()) / 20, 0.3)
        c += min(len(keywords) / 10, 0.2)
        if persons:
            c += min(len(persons) / 5, 0.2)
        if time_filter:
            c += 0.1
        low = query.lower()
        if any(w in low for w in QUESTION_WORDS):
            c += 0.1
        if " and " in low or "," in query:
            c += 0.1
        return min(c, 1.0)

    def _compute_dynamic_k(self, query_analysis, base_k):
        complexity = query_analysis.get("complexity", 0.5)
        k_dyn = int(base_k * (1 + 1.0 * complexity))
        return max(base_k, min(k_dyn, 3 * base_k))

    def _apply_symbolic_filter(self, results, query_analysis):
        working = list(results)
        persons = query_analysis.get("persons", [])
        if persons:
            wanted = [p.lower() for p in persons]
            for i, hit in enumerate(working):
                named = hit.get("persons")
                have = [p.lower() for p in (named if named is not None else [])]
                count = sum(1 for p in wanted if p in have)
                if count > 0:
                    boosted = dict(hit)
                    boosted["hybrid_score"] = hit.get("hybrid_score", 0) + 0.2 * count
                    working[i] = boosted
        tf = query_analysis.get("time_filter")
        if tf:
            start = datetime.fromisoformat(tf["start"]).date()
            end = datetime.fromisoformat(tf["end"]).date()
            kept = []
            for hit in working:
                ts = hit.get("created_at") or hit.get("timestamp")
                if not ts or not isinstance(ts, str):
                    kept.append(hit)
                    continue
                try:
                    day = datetime.fromisoformat(ts.replace("Z", "+00:00")).date()
                except ValueError:
                    kept.append(hit)
                    continue
                if start <= day <= end:
                    kept.append(hit)
            working = kept
        working.sort(key=_score, reverse=True)
        return working

    def _retrieve_with_reflection(self, agent_id, original_query, memories, initial_results, query_analysis,
                                  target_k):
        results = list(initial_results)
        seen = {h.get("id") for h in results if h.get("id")}
        for _ in range(self.config.max_reflection_rounds):
            if len(results) >= target_k:
                break
            queries = self._generate_additional_queries(original_query, query_analysis, results)
            if not queries:
                break
            for q in queries:
                hits = self.yarbow.hybrid_search(agent_id=agent_id, query=q, memories=memories, top_k=target_k,
                                                 semantic_weight=self.config.semantic_weight,
                                                 keyword_weight=self.config.keyword_weight)
                for h in hits:
                    hid = h.get("id")
                    if hid and hid not in seen:
                        h["hybrid_score"] = 0.9 * h.get("hybrid_score", 0)
                        results.append(h)
                        seen.add(hid)
            results.sort(key=_score, reverse=True)
        return results

    def _generate_additional_queries(self, original_query, query_analysis, current_results):
        keywords = query_analysis.get("keywords", [])
        if not keywords:
            return []
        queries = [kw for kw in keywords[:3] if len(kw) > 3]
        if len(keywords) >= 2:
            queries.append(f"{keywords[0]} {keywords[1]}")
        queries.extend(query_analysis.get("persons", [])[:2])
        return queries[:3]
