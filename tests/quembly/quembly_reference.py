"""A plain-Python transcription of the coding retriever's rules.

The differential tests compare the native module with it on generated
queries and chunks, and the benchmark measures the native search against it.
It takes the same store, vector store and client objects.
"""

import logging
import math
import os
import re
import string

logger = logging.getLogger("quembly_reference")

STOP_WORDS = {
    "is", "the", "a", "an", "and", "or", "in", "on", "with", "how", "what", "where", "to", "for", "of", "can",
    "you", "explain", "from", "pull", "context", "only", "which", "does", "do", "that", "this", "it", "but",
    "not", "at", "by", "are", "be", "been", "has", "have", "was", "were", "show", "me", "all", "about", "tell",
    "describe", "give", "find", "list", "get", "there", "when", "if", "then", "so", "also", "my", "i", "we", "us",
    "our", "your", "its", "any", "some", "each", "every", "just", "need", "want", "like", "use", "used", "using",
    "would", "could", "should", "will", "shall", "may", "might", "must",
}
BROAD_INTENT_SIGNALS = {"all", "every", "list", "show", "related", "overview", "relevant", "associated",
                        "connected", "involved"}
FILE_EXTENSIONS = {
    ".py", ".js", ".ts", ".jsx", ".tsx", ".java", ".go", ".rs", ".rb", ".php", ".c", ".cpp", ".h", ".hpp",
    ".cs", ".swift", ".kt", ".scala", ".vue", ".svelte", ".html", ".css", ".scss", ".json", ".yaml", ".yml",
    ".toml", ".xml", ".md", ".txt", ".sh", ".bash", ".sql", ".r", ".m", ".lua", ".zig",
}
TYPE_WORDS = {
    "class": "class", "classes": "class", "function": "function", "functions": "function",
    "method": "method", "methods": "method", "module": "module", "modules": "module",
    "block": "block", "blocks": "block", "import": "import",
}
DROPPED = ("hash_id", "embedding_id", "vector", "token_count", "language")


class Reference:
    def __init__(self, store, yarbow, embedding_client=None, concept_map=None, synonym_map=None):
        self.store = store
        self.yarbow = yarbow
        self.embedding_client = embedding_client if embedding_client else yarbow.embedding_client
        self.CONCEPT_MAP = concept_map or {}
        self.SYNONYM_MAP = synonym_map or {}

    def search(self, agent_id, query, top_k=5, hybrid_alpha=0.55, file_paths_filter=None):
        file_filter = None
        cleaned = query
        route_tokens = []
        for tok in query.split():
            clean = tok.strip(string.punctuation)
            if not clean:
                continue
            ext = os.path.splitext(clean)[1]
            if ext.lower() in FILE_EXTENSIONS:
                file_filter = clean
                cleaned = query.replace(tok, "").strip()
                break
            if "/" in clean and not ext:
                route_tokens.append(clean)
        if cleaned == "":
            cleaned = "summary overview"
        is_broad = bool(set(cleaned.lower().split()) & BROAD_INTENT_SIGNALS)
        top_k = int(top_k)
        effective = max(top_k, 8) if is_broad and top_k >= 5 else top_k
        results = self._hybrid_search_chunks(agent_id, cleaned, effective, float(hybrid_alpha),
                                             file_filter=file_filter, route_tokens=route_tokens,
                                             is_broad=is_broad, file_paths_filter=file_paths_filter)
        return {"status": "search_results", "query": cleaned, "filter": file_filter,
                "results": results, "count": len(results)}

    @staticmethod
    def _decompose_compound(token):
        parts = set()
        clean = token.lstrip("@").strip(string.punctuation)
        if not clean:
            return parts
        if "_" in clean:
            for p in clean.split("_"):
                p = p.lower().strip()
                if len(p) >= 2:
                    parts.add(p)
        for m in re.findall(r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)", clean):
            m = m.lower().strip()
            if len(m) >= 2:
                parts.add(m)
        parts.add(clean.lower())
        return parts

    @staticmethod
    def _extract_line_numbers(query):
        line_nums = []
        for m in re.finditer(r"\blines?\s*:?\s*(\d+)", query, re.IGNORECASE):
            line_nums.append(int(m.group(1)))
        for m in re.finditer(r"\b(\d{3,})\b", query):
            n = int(m.group(1))
            if n < 50000:
                line_nums.append(n)
        return line_nums

    def _expand_concepts(self, keywords):
        expanded = set(keywords)
        for kw in keywords:
            if kw in self.CONCEPT_MAP:
                expanded.update(self.CONCEPT_MAP[kw])
            if kw in self.SYNONYM_MAP:
                expanded.update(self.SYNONYM_MAP[kw])
        return expanded

    @staticmethod
    def _detect_query_intent(query):
        q = query.lower()
        if re.search(r"\bline\s*\d+", q):
            return "line"
        if re.search(r"\b(all|every|list|show me|overview)\b", q):
            return "broad"
        if re.search(r"\b(how is|where is|which.*use|interact|call)\b", q):
            return "usage"
        content_words = [w for w in q.split() if w not in STOP_WORDS]
        if len(content_words) > 2:
            return "concept"
        return "symbol"

    def _hybrid_search_chunks(self, agent_id, query, top_k, alpha, file_filter=None, route_tokens=None,
                              is_broad=False, file_paths_filter=None):
        intent = self._detect_query_intent(query)
        query_vector = []
        try:
            emb = self.embedding_client.embed(query)
            query_vector = emb.tolist() if hasattr(emb, "tolist") else emb
        except Exception as e:
            logger.warning(f"Embedding generation failed for query '{query}': {e}")

        query_keywords = set()
        for word in query.split():
            w = word.lower().strip(string.punctuation)
            if w and w not in STOP_WORDS:
                query_keywords.add(w)
                query_keywords.update(self._decompose_compound(w))
        query_keywords.discard("")
        original_query_keywords = set(query_keywords)
        query_keywords = self._expand_concepts(query_keywords)
        query_line_numbers = self._extract_line_numbers(query)

        route_patterns = []
        if route_tokens:
            for rt in route_tokens:
                clean_rt = rt.strip(string.punctuation)
                route_patterns.append(clean_rt.lower())
                for p in clean_rt.split("/"):
                    if p and p not in STOP_WORDS:
                        query_keywords.add(p.lower())

        contexts = self.store._load_agent_data(agent_id, "file_contexts")
        all_vectors = self.yarbow._load_vectors(agent_id) or {}

        normalized_file_paths_filter = None
        if file_paths_filter:
            normalized_file_paths_filter = {os.path.normpath(p) for p in file_paths_filter}

        candidates = []
        for ctx in contexts:
            fp = ctx.get("file_path", "")
            if normalized_file_paths_filter is not None and os.path.normpath(fp) not in normalized_file_paths_filter:
                continue
            if file_filter:
                normalized_filter = file_filter.replace("/", os.sep).replace("\\", os.sep).lower()
                path_lower = fp.lower()
                if normalized_filter not in path_lower and \
                        os.path.basename(normalized_filter) not in os.path.basename(path_lower):
                    continue
            for chunk in ctx.get("chunks", []):
                candidates.append((chunk, fp))

        total_docs = len(candidates) or 1
        doc_freq = {}
        for chunk, _ in candidates:
            bag = self._get_chunk_text_bag(chunk)
            for t in original_query_keywords:
                if t in bag:
                    doc_freq[t] = doc_freq.get(t, 0) + 1

        def idf(term):
            return math.log((total_docs + 1) / (doc_freq.get(term, 0) + 1)) + 1.0

        q_words = [w for w in query.lower().split() if w not in STOP_WORDS]
        scored_chunks = []
        for chunk, fp in candidates:
            vec_score = 0.0
            vec_key = chunk.get("hash_id") or chunk.get("embedding_id")
            chunk_vec = all_vectors.get(vec_key) if vec_key else None
            if query_vector and chunk_vec:
                try:
                    if not len(chunk_vec) > 0:  # a stored value without a length counts 0, like any cosine error
                        raise ValueError
                    dot = sum(a * b for a, b in zip(query_vector, chunk_vec))
                    mag_q = math.sqrt(sum(a * a for a in query_vector)) or 1.0
                    mag_c = math.sqrt(sum(b * b for b in chunk_vec)) or 1.0
                    s = dot / (mag_q * mag_c)
                    vec_score = s if s > 0.0 else 0.0
                except Exception:
                    vec_score = 0.0

            chunk_name = chunk.get("name", "").lower()
            chunk_name_parts = self._decompose_compound(chunk_name)
            chunk_summary = chunk.get("summary", "").lower()
            chunk_content = chunk.get("content", "").lower()
            chunk_type = chunk.get("type", "").lower()
            chunk_kws = set()
            for kw in chunk.get("keywords", []):
                chunk_kws.add(kw.lower())
                chunk_kws.update(self._decompose_compound(kw))
            summary_words = set(re.findall(r"[a-z0-9_]+", chunk_summary))
            content_words = set(re.findall(r"[a-z0-9_]+", chunk_content)) if chunk_content else set()
            chunk_text_bag = chunk_kws | summary_words | content_words | chunk_name_parts | {chunk_name}

            kw_score = 0.0
            if query_keywords:
                overlap = query_keywords & chunk_text_bag
                base_kw = 0.0
                if overlap:
                    idf_sum = sum(idf(t) for t in overlap if t in original_query_keywords)
                    idf_total = sum(idf(t) for t in original_query_keywords) or 1.0
                    expanded_credit = len([t for t in overlap if t not in original_query_keywords]) * 0.3
                    base_kw = min((idf_sum / idf_total) * 0.7 + expanded_credit * 0.1, 1.0)
                name_match_boost = 0.0
                if any(kw == chunk_name for kw in query_keywords):
                    name_match_boost = 0.8
                elif any(kw in chunk_name_parts for kw in query_keywords):
                    name_match_boost = 0.5
                elif any(kw in chunk_name for kw in query_keywords):
                    name_match_boost = 0.4
                summary_match_boost = 0.0
                summary_overlap = original_query_keywords & summary_words
                if summary_overlap:
                    summary_match_boost = len(summary_overlap) / len(original_query_keywords) * 0.4
                content_match_boost = 0.0
                if chunk_content:
                    content_hits = original_query_keywords & content_words
                    if content_hits:
                        content_match_boost = min(len(content_hits) / len(original_query_keywords) * 0.35, 0.35)
                route_match_boost = 0.0
                if any(rp in chunk_content or rp in chunk_summary for rp in route_patterns):
                    route_match_boost = 0.6
                type_match_boost = 0.0
                query_type_mentions = query_keywords & set(TYPE_WORDS)
                if query_type_mentions and chunk_type and \
                        any(TYPE_WORDS[w] == chunk_type for w in query_type_mentions):
                    type_match_boost = 0.2
                relationship_boost = 0.0
                if "." in chunk_name:
                    parent_class = chunk_name.split(".")[0]
                    if parent_class in query_keywords or \
                            any(len(kw) >= 4 and kw in parent_class for kw in query_keywords):
                        relationship_boost = 0.3
                bigram_boost = 0.0
                for i in range(len(q_words) - 1):
                    if f"{q_words[i]} {q_words[i + 1]}" in chunk_summary:
                        bigram_boost = 0.25
                        break
                kw_score = min(base_kw + name_match_boost + summary_match_boost + content_match_boost
                               + route_match_boost + type_match_boost + relationship_boost + bigram_boost, 1.0)

            line_match_boost = 0.0
            start = chunk.get("start_line", 0)
            end = chunk.get("end_line", 0)
            if query_line_numbers and (start or end):
                span = max(end - start, 1)
                for ln in query_line_numbers:
                    if start <= ln <= end:
                        tightness = min(20.0 / span, 1.0)
                        line_match_boost = max(line_match_boost, 0.5 + 0.4 * tightness)
                    elif abs(ln - start) <= 10 or abs(ln - end) <= 10:
                        line_match_boost = max(line_match_boost, 0.3)

            effective_alpha = {"symbol": 0.35, "usage": 0.4, "broad": 0.45, "line": 0.3}.get(intent, alpha)
            final_score = vec_score * effective_alpha + kw_score * (1 - effective_alpha) + line_match_boost
            if final_score > 0.01:
                scored_chunks.append({
                    "file_path": fp,
                    "chunk": {k: v for k, v in chunk.items() if k not in DROPPED},
                    "score": round(final_score, 3),
                })
        scored_chunks.sort(key=lambda h: h["score"], reverse=True)
        return scored_chunks[:top_k]

    @staticmethod
    def _get_chunk_text_bag(chunk):
        bag = set()
        for kw in chunk.get("keywords", []):
            bag.add(kw.lower())
        bag.update(re.findall(r"[a-z0-9_]+", chunk.get("summary", "").lower()))
        bag.update(re.findall(r"[a-z0-9_]+", chunk.get("content", "").lower()))
        name = chunk.get("name", "").lower()
        if name:
            bag.add(name)
            bag.update(Reference._decompose_compound(name))
        return bag
