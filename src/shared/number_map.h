// A JSON object whose values are lists of numbers (a vector map: hash ->
// list of floats), split at member boundaries and parsed on native threads
// without the GIL.  The caller then makes the Python objects in one pass.
//
// Only the plain form is taken: an object of one or more members, each key a
// string, each value a list of numbers (NaN and Infinity included).  Anything
// else (another kind of value, a syntax error, text after the object) makes
// the scan answer false and the caller reads the document with the general
// reader, so every error and every odd document is the host's own.
//
// Splitting: each worker starts at a place that looks like the start of a
// member ('"' after "],") and reads up to the next worker's start.  A start
// is taken only when the worker before it stopped exactly there; otherwise
// that piece is read again from where the one before stopped, so a key that
// happens to hold "], \"" never changes the result.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace brivane::shared {

struct NumberMap {
    struct Member {
        size_t key_at = 0, key_len = 0;      // the key's text, quotes included
        size_t value_at = 0, value_len = 0;  // the value's text
        size_t first = 0, count = 0;         // its numbers: the part's nums[first, first + count)
        // The key's text is printable ASCII without escapes: its characters
        // are the str's, and json.dumps writes it the same.
        bool plain_key = true;
        // Every item is a float (written with '.' or an exponent, or NaN,
        // Infinity, -Infinity) that reads as a finite or infinite double
        // without overflow or underflow to zero: nums holds exactly the
        // floats json.loads gives.  When false, only the host's reader tells
        // the exact items (integers, numbers out of range).
        bool floats = true;
        // The value is the one the caller already holds (see SameValue):
        // it was not parsed and has no numbers here.
        bool same = false;
    };
    struct Part {
        std::vector<Member> members;
        std::vector<double> nums;
    };
    std::vector<Part> parts;  // in document order

    size_t size() const {
        size_t n = 0;
        for (const Part& p : parts) n += p.members.size();
        return n;
    }
};

// For a re-read: given a member's key text (quotes included) and the text
// from its value on, the length of the value text the caller keeps for that
// key when the text starts with it, else 0.  Called from worker threads at
// once: it must only read.
using SameValue = std::function<size_t(std::string_view key, std::string_view rest)>;

// Scans `text` (needs no GIL).  False when it is not the plain form above.
// Its stretches are scanned on the pool's workers too, unless `alone` (work
// done beside a load, which needs the cores more, scans on this thread only).
bool scan_number_map(std::string_view text, NumberMap& out, const SameValue* same = nullptr, bool alone = false);

}  // namespace brivane::shared
