// The remembering heuristics: fixed phrase rules over a message, a small
// search for a planned response, and hints from the store's statistics.
//
// A phrase rule fires when one of its phrases occurs anywhere in the
// lower-cased message (inside longer words too; blanks, commas and the plain
// apostrophe are part of a phrase).  Lower-casing is the host's str.lower():
// an ASCII text is lower-cased here (the host's rule for ASCII), any other
// text by the host.  The phrases are ASCII, so they are searched for in the
// lower-cased text's own code units, whatever their width.
#include "halvick.h"

#include "bridge/args.h"
#include "bridge/py.h"

#include <string>
#include <string_view>

namespace brivane::halvick {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// The lower-cased message, ready for phrase searches.
class Lowered {
public:
    // The text must already be checked to be a str, because the PyUnicode macros used here read
    // its memory without testing the type. Both branches leave kind_, data_ and len_ describing
    // one lower-cased buffer, which has() then scans without calling the host.
    explicit Lowered(nb::handle text) {
        PyObject* s = text.ptr();
        if (PyUnicode_IS_ASCII(s)) {
            Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            const char* d = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
            ascii_.resize(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                char c = d[i];
                // Adding 32 turns an ASCII capital into its small letter, as in 'A' (65) to 'a'
                // (97); digits, blanks and punctuation pass through unchanged.
                ascii_[static_cast<size_t>(i)] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            }
            kind_ = PyUnicode_1BYTE_KIND;
            data_ = ascii_.data();
            len_ = n;
        } else {
            // Width and length are read from the lowered text, not from the original, because
            // lower-casing can change both: the single character U+0130 becomes two code points,
            // and the Kelvin sign U+212A becomes a plain 'k'.
            lowered_ = br::lower(text);
            kind_ = PyUnicode_KIND(lowered_.ptr());
            data_ = PyUnicode_DATA(lowered_.ptr());
            len_ = PyUnicode_GET_LENGTH(lowered_.ptr());
        }
    }

    bool has(std::string_view phrase) const {
        switch (kind_) {
            case PyUnicode_1BYTE_KIND:
                // One-byte text may hold Latin-1 characters from 0x80 up. They cannot match a
                // phrase by accident, since the phrases are ASCII, so a plain byte search is
                // enough.
                return std::string_view(static_cast<const char*>(data_), static_cast<size_t>(len_)).find(phrase) !=
                       std::string_view::npos;
            case PyUnicode_2BYTE_KIND:
                return find(static_cast<const Py_UCS2*>(data_), phrase);
            default:
                return find(static_cast<const Py_UCS4*>(data_), phrase);
        }
    }

    // Stops at the first phrase found, so a rule fires once however many of its phrases occur.
    bool any(std::initializer_list<std::string_view> phrases) const {
        for (std::string_view p : phrases)
            if (has(p)) return true;
        return false;
    }

private:
    template <class Unit>
    bool find(const Unit* d, std::string_view p) const {
        const size_t n = static_cast<size_t>(len_), m = p.size();
        // This test also protects the read of p[0] below.
        if (m == 0) return true;
        if (m > n) return false;
        const Unit first = static_cast<unsigned char>(p[0]);
        // The bound keeps d[i + j] inside the text: with n = 6 and m = 4, i runs from 0 to 2, and
        // the last unit read is d[5].
        for (size_t i = 0; i + m <= n; ++i) {
            if (d[i] != first) continue;
            size_t j = 1;
            while (j < m && d[i + j] == static_cast<unsigned char>(p[j])) ++j;
            if (j == m) return true;
        }
        return false;
    }

    // Exactly one of ascii_ and lowered_ holds the text, depending on the branch the constructor
    // took, and data_ points into that one. A copied or moved object could keep a pointer into the
    // old object's buffer, so a Lowered is used where it was built.
    std::string ascii_;
    nb::object lowered_;
    int kind_ = PyUnicode_1BYTE_KIND;
    const void* data_ = nullptr;
    Py_ssize_t len_ = 0;
};

// Builds a new list at each call, so two facts never share a keyword list that a receiver might
// change.
nb::list strings(std::initializer_list<const char*> texts) {
    nb::list out;
    for (const char* t : texts) out.append(br::str_of(t));
    return out;
}

// ---------------------------------------------------------------- auto_remember

struct FactRule {
    // An initializer_list only refers to its array. The arrays live long enough here because the
    // rule tables are static; a rule filled in from temporaries would be left pointing at nothing.
    std::initializer_list<std::string_view> phrases;
    const char* topic;
    std::initializer_list<const char*> keywords;
    const char* memory_type;
};

nb::object auto_remember(nb::handle self, nb::handle agent_id, nb::handle user_message) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(user_message, "user_message");
    static const FactRule rules[] = {
        {{"my name is", "i'm ", "i am "}, "personal", {"name", "identity"}, "semantic"},
        {{"i prefer", "i like", "i love", "i hate", "i don't like"},
         "preferences",
         {"preference", "like", "preference"},
         "semantic"},
        {{"working on", "my project", "building", "developing"}, "work", {"project", "work", "development"}, "semantic"},
        {{"birthday", "deadline", "meeting", "appointment"}, "dates", {"date", "event", "schedule"}, "episodic"},
    };
    Lowered text(user_message);
    nb::list facts;
    auto fact = [&](const char* topic, std::initializer_list<const char*> keywords, const char* memory_type) {
        nb::dict f;
        br::set_item(f, keys().lossless_restatement, user_message);
        br::set_item(f, keys().topic, br::str_of(topic));
        br::set_item(f, keys().keywords, strings(keywords));
        br::set_item(f, keys().memory_type, br::str_of(memory_type));
        facts.append(f);
    };
    for (const FactRule& r : rules)
        if (text.any(r.phrases)) fact(r.topic, r.keywords, r.memory_type);
    // The fallback needs both conditions: no rule fired and the original message is longer than 50
    // characters. At 50 characters nothing is stored; at 51 the message becomes one "conversation"
    // fact with an empty keyword list.
    if (PyList_GET_SIZE(facts.ptr()) == 0 && PyUnicode_GET_LENGTH(user_message.ptr()) > 50)
        fact("conversation", {}, "episodic");
    // Stays false when there is no fact, in which case add_memory is not called at all.
    bool stored = false;
    if (PyList_GET_SIZE(facts.ptr()) > 0) {
        // Through the instance, as one call with every fact.
        nb::object got = br::attr(self, keys().add_memory)(agent_id, facts);
        // Any answer other than None counts as stored; the answer's own status and ids are not
        // examined. An exception from the call passes on to the caller.
        stored = !got.is_none();
    }
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().extracted_facts, nb::int_(PyList_GET_SIZE(facts.ptr())));
    br::set_item(out, keys().facts, facts);
    br::set_item(out, keys().stored, nb::bool_(stored));
    return out;
}

// ---------------------------------------------------------------- should_remember

struct AdviceRule {
    // Same lifetime rule as for FactRule: the array behind this list belongs to the static table.
    std::initializer_list<std::string_view> phrases;
    const char* type;
    const char* reason;
};

// Nothing is stored and the instance is not read; the answer depends on the message alone. The
// phrases are looser than those of auto_remember, for example "like" instead of "i like", so a
// message can be recommended here and still yield no fact there.
nb::object should_remember(nb::handle self, nb::handle message) {
    br::arg_str(message, "message");
    static const AdviceRule rules[] = {
        {{"my name", "i am", "i'm"}, "personal_info", "Contains identity information"},
        {{"prefer", "like", "love", "hate", "favorite"}, "preference", "Contains preference information"},
        {{"remember", "don't forget", "important"}, "explicit_memory", "User explicitly asked to remember"},
        {{"work", "project", "building", "developing"}, "work_context", "Contains work/project information"},
    };
    Lowered text(message);
    nb::list recs;
    for (const AdviceRule& r : rules) {
        if (!text.any(r.phrases)) continue;
        nb::dict rec;
        br::set_item(rec, keys().type, br::str_of(r.type));
        br::set_item(rec, keys().reason, br::str_of(r.reason));
        recs.append(rec);
    }
    const Py_ssize_t n = PyList_GET_SIZE(recs.ptr());
    // n * 0.3 + 0.1 in double precision, two rounded steps (three
    // recommendations give 0.9999999999999999), capped at 1.0.
    double x = static_cast<double>(n) * 0.3;
    x = x + 0.1;
    nb::dict out;
    br::set_item(out, keys().should_remember, nb::bool_(n > 0));
    br::set_item(out, keys().recommendations, recs);
    br::set_item(out, keys().confidence, nb::float_(x < 1.0 ? x : 1.0));
    return out;
}

// ---------------------------------------------------------------- reminders and hints

nb::object pre_response_check(nb::handle self, nb::handle user_message, nb::handle intended_response_topic) {
    br::arg_str(user_message, "user_message");
    br::arg_str(intended_response_topic, "intended_response_topic");  // tested, not used
    // The two phrase groups below are tested independently, so "Actually, what is my name?"
    // collects both reminders. The comma in "no," keeps words such as "now" from firing, though
    // "piano," still does.
    Lowered text(user_message);
    nb::list reminders;
    if (text.any({"what", "do you know", "remember", "tell me"}))
        reminders.append(br::str_of("Check memory before answering - user might be asking about stored info"));
    if (text.any({"actually", "no,", "wrong", "correct"}))
        reminders.append(br::str_of("User might be correcting previous information - update memory if needed"));
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().reminders, reminders);
    // Constant: callers are told to check memory even when the list of reminders is empty.
    br::set_item(out, keys().check_memory, nb::bool_(true));
    br::set_item(out, keys().user_message_length, nb::int_(PyUnicode_GET_LENGTH(user_message.ptr())));
    return out;
}

// The question mark test needs no agent; the memory search runs only with a non-empty agent id.
// The search goes straight to the store, not through this class's search_memory, so the planned
// response is not added to a session's recent queries.
nb::object am_i_missing_something(nb::handle self, nb::handle about_to_say, nb::handle agent_id) {
    br::arg_str(about_to_say, "about_to_say");
    std::optional<nb::str> agent = br::arg_opt_str(agent_id, "agent_id");
    nb::list warnings;
    if (PyUnicode_FindChar(about_to_say.ptr(), '?', 0, PyUnicode_GET_LENGTH(about_to_say.ptr()), 1) >= 0)
        warnings.append(br::str_of("You're about to ask a question - did you check memory first?"));
    if (agent && PyUnicode_GET_LENGTH(agent->ptr()) > 0) {
        nb::object hits =
            br::call_with(store_of(self).attr("search_memory"), {*agent, about_to_say}, {{keys().top_k, nb::int_(3)}});
        // An empty result adds no warning. Otherwise the number in the message counts the hits
        // returned by a search that asked for three, not the agent's matching memories overall.
        if (br::truthy(hits)) {
            nb::object n = br::text_form(length(hits));
            warnings.append(br::add(br::add(nb::str("Found "), n),
                                    nb::str(" potentially relevant memories - consider referencing them")));
        }
    }
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().warnings, warnings);
    br::set_item(out, keys().has_issues, nb::bool_(PyList_GET_SIZE(warnings.ptr()) > 0));
    return out;
}


// The statistics must offer "memories" with "total", "semantic" and "episodic", and "checkpoints"
// beside it. The three tests are independent: with zero in all four places the first and third
// suggestions appear, while 2 semantic against 5 episodic memories brings the second.
nb::object get_memory_hints(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    nb::object stats = store_of(self).attr("get_agent_stats")(agent_id);
    nb::int_ zero(0);
    nb::list suggestions;
    if (br::compare(br::get_item(br::get_item(stats, keys().memories), keys().total), zero, Py_EQ))
        suggestions.append(br::str_of("No memories stored yet - start by remembering user preferences"));
    // Each operand looked up in full, the left one first.
    nb::object semantic = br::get_item(br::get_item(stats, keys().memories), keys().semantic);
    nb::object episodic = br::get_item(br::get_item(stats, keys().memories), keys().episodic);
    if (br::compare(semantic, episodic, Py_LT))
        suggestions.append(br::str_of("Consider extracting semantic facts from episodic memories"));
    if (br::compare(br::get_item(stats, keys().checkpoints), zero, Py_EQ))
        suggestions.append(br::str_of("Create checkpoints to track conversation milestones"));
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    br::set_item(out, keys().suggestions, suggestions);
    // The store's own statistics object is handed on, so the caller can see the figures behind the
    // suggestions.
    br::set_item(out, keys().stats, stats);
    return out;
}

}  // namespace

// The .none() marks let None through nanobind's own argument handling, so the checks at the top of
// each function decide what happens to it. The nb::sig text replaces the generated signature; a
// changed parameter or default must be changed there too.
void bind_heuristics(nb::class_<Halvick>& cls) {
    cls.def("auto_remember", &auto_remember, "agent_id"_a.none(), "user_message"_a.none(),
            nb::sig("def auto_remember(self, agent_id: str, user_message: str) -> dict"),
            "Store the facts that phrase rules find in a user's message.");
    cls.def("should_remember", &should_remember, "message"_a.none(),
            nb::sig("def should_remember(self, message: str) -> dict"),
            "What in a message is worth remembering, with a confidence figure.");
    cls.def("pre_response_check", &pre_response_check, "user_message"_a.none(), "intended_response_topic"_a.none(),
            nb::sig("def pre_response_check(self, user_message: str, intended_response_topic: str) -> dict"),
            "Reminders for a message that asks about stored knowledge or corrects it.");
    cls.def("am_i_missing_something", &am_i_missing_something, "about_to_say"_a.none(),
            "agent_id"_a.none() = nb::none(),
            nb::sig("def am_i_missing_something(self, about_to_say: str, agent_id: str | None = None) -> dict"),
            "Warnings for a planned response: a question, or memories that bear on it.");
    cls.def("get_memory_hints", &get_memory_hints, "agent_id"_a.none(),
            nb::sig("def get_memory_hints(self, agent_id: str) -> dict"),
            "Suggestions for using memory, from the store's statistics of the agent.");
}

}  // namespace brivane::halvick
