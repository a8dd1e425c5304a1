// Kept texts and their proof (shared/kept_text.h).
#include "shared/kept_text.h"

#include <unordered_map>

#include "bridge/gil.h"
#include "shared/store_files.h"
#include "shared/tasks.h"

namespace brivane::shared {

Piece own_piece(std::string s) {
    auto p = std::make_shared<const std::string>(std::move(s));
    std::string_view v = *p;
    return Piece{std::move(p), v, 0};
}

void compact_pieces(const std::vector<Piece*>& pieces) {
    std::unordered_map<const void*, size_t> used;  // block -> bytes still kept
    for (const Piece* p : pieces)
        if (p->block) used[p->owner.get()] += p->text.size();
    for (Piece* p : pieces)
        if (p->block && 2 * used[p->owner.get()] < p->block) *p = own_piece(std::string(p->text));
}

void TextProof::wait() {
    if (pid != ::getpid()) return;  // made by the pool of the process this one was forked from: never ends here
    {
        std::lock_guard<std::mutex> g(mu);
        if (done) return;
    }
    bridge::without_gil_if_held([&] {
        std::unique_lock<std::mutex> lk(mu);
        done_cv.wait(lk, [&] { return done; });
    });
}

bool TextProof::proven(size_t i) {
    if (pid != ::getpid()) return false;
    std::lock_guard<std::mutex> g(mu);
    return done && !failed && i < good.size() && good[i];
}

// The work of a proof's task: the members' texts against their numbers, and
// whether the bytes are in the writer's own layout.  It runs beside the load
// that started it and is wanted only by a first save, so it keeps to its own
// worker and leaves the other cores to the load.
struct ProofScan {
    static void run(TextProof& proof, std::string_view bytes, std::shared_ptr<const NumberMap> map,
                    bool own_scan) {
        std::vector<char> good;
        std::vector<std::string_view> texts;
        bool compact = false;
        try {
            if (own_scan) {
                auto made = std::make_shared<NumberMap>();
                if (scan_number_map(bytes, *made, nullptr, true)) map = std::move(made);
            }
            if (map) {
                const auto all = members_of(*map);
                good.assign(all.size(), 0);
                if (own_scan) {
                    texts.reserve(all.size());
                    for (const auto& [mem, nums] : all) texts.push_back(bytes.substr(mem->value_at, mem->value_len));
                }
                for (size_t i = 0; i < all.size(); ++i) {
                    const auto& mem = *all[i].first;
                    good[i] = mem.floats && !mem.same &&
                              is_json_float_list(bytes.substr(mem.value_at, mem.value_len), all[i].second, mem.count);
                }
                compact = !bytes.empty() && bytes[0] == '{';
                size_t at = 1;
                for (size_t i = 0; compact && i < all.size(); ++i) {
                    const auto& mem = *all[i].first;
                    if (i) compact = bytes.substr(at, 2) == ", " && (at += 2, true);
                    const size_t key_end = mem.key_at + mem.key_len;
                    compact = compact && mem.key_at == at && bytes.substr(key_end, 2) == ": " &&
                              mem.value_at == key_end + 2;
                    at = mem.value_at + mem.value_len;
                }
                compact = compact && bytes.substr(at) == "}";  // nothing after the last member but the "}"
            }
        } catch (...) {
            std::lock_guard<std::mutex> g(proof.mu);
            proof.failed = true;
            good.clear();
            map = nullptr;
        }
        bool last;
        {
            std::lock_guard<std::mutex> g(proof.mu);
            proof.good = std::move(good);
            proof.texts = std::move(texts);
            proof.compact = compact;
            if (own_scan) proof.map_ = std::move(map);
            proof.scanned_ = true;
            last = !own_scan || proof.given_;
        }
        if (last) proof.check_members();
    }

    // Each member's place in the scan and its numbers, in the file's order.
    static std::vector<std::pair<const NumberMap::Member*, const double*>> members_of(const NumberMap& map) {
        std::vector<std::pair<const NumberMap::Member*, const double*>> all;
        all.reserve(map.size());
        for (const auto& part : map.parts)
            for (const auto& mem : part.members) all.emplace_back(&mem, part.nums.data() + mem.first);
        return all;
    }
};

void TextProof::finish(size_t members, ProofCheck check) {
    bool last;
    {
        std::lock_guard<std::mutex> g(mu);
        members_ = members;
        check_ = std::move(check);
        given_ = true;
        last = scanned_;
    }
    if (last) check_members();
}

void TextProof::check_members() {
    // Only the last of the scan and finish() gets here: nothing else touches
    // the fields below until `done` is set.
    try {
        if (map_ && map_->size() == members_ && check_) {
            const auto all = ProofScan::members_of(*map_);
            constexpr size_t per_task = 1024;
            run_blocks(all.size(), per_task, core_helpers(), [&](size_t begin, size_t e) {
                for (size_t i = begin; i < e; ++i) {
                    const auto& mem = *all[i].first;
                    good[i] = good[i] && check_(i, bytes_.substr(mem.key_at, mem.key_len), all[i].second, mem.count);
                }
            });
        } else if (map_) {
            std::fill(good.begin(), good.end(), 0);
        }
    } catch (...) {
        std::lock_guard<std::mutex> g(mu);
        failed = true;
    }
    // The scan, the check's objects and the bytes are let go before anyone waiting goes on.
    map_ = nullptr;
    check_ = nullptr;
    owner_ = nullptr;
    std::lock_guard<std::mutex> g(mu);
    done = true;
    done_cv.notify_all();
}

std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void> owner, std::string_view bytes,
                                            std::shared_ptr<const NumberMap> scan) {
    auto proof = std::make_shared<TextProof>();
    const bool started = run_detached([proof, owner, bytes, scan] { ProofScan::run(*proof, bytes, scan, false); });
    return started ? proof : nullptr;
}

std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void> owner, std::string_view bytes) {
    auto proof = std::make_shared<TextProof>();
    proof->owner_ = owner;  // the members are checked against the bytes after the scan, maybe on the caller's thread
    proof->bytes_ = bytes;
    const bool started = run_detached([proof] { ProofScan::run(*proof, proof->bytes_, nullptr, true); });
    return started ? proof : nullptr;
}

}  // namespace brivane::shared
