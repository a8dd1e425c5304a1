/*
 * Computes SHA-256 through OpenSSL's EVP interface, either streamed through an object that holds
 * its own context or in one shot through a context kept per thread. Both ways start in init, which
 * binds the one shared digest to the context, and both hex forms end in to_hex. A streamed object
 * takes its updates in order and is then finished by hex; nothing here restarts it afterwards.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace brivane::core {

namespace {

// The digest is fetched once (an implicit fetch per use costs more than
// hashing a short text).
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("SHA-256 is not available");
    return md;
}

void init(EVP_MD_CTX* ctx) {
    // A failed EVP_MD_CTX_new arrives here as null, so callers pass its result on unchecked.
    if (!ctx || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1)
        throw std::runtime_error("SHA-256 initialisation failed");
}

std::string to_hex(const unsigned char* md, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first: 0xAF gives 'a' (10), then 'f' (15).
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { init(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n) != 1)
        throw std::runtime_error("SHA-256 final failed");
    return to_hex(md, n);
}

void sha256_digest(std::string_view data, unsigned char out[32]) {
    // One context per thread, reused: one-shot digests sit on hot paths
    // (chunk hashes, cache keys, object names).
    struct Ctx {
        EVP_MD_CTX* p = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(p); }
    };
    thread_local Ctx ctx;
    unsigned int n = 0;
    // Starting afresh on each call discards whatever state the previous digest on this thread
    // left, even one that failed halfway.
    init(ctx.p);
    if (EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.p, out, &n) != 1 || n != 32)
        throw std::runtime_error("SHA-256 failed");
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    sha256_digest(data, md);
    return to_hex(md, 32);
}

}  // namespace brivane::core
