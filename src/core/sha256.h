// SHA-256 (OpenSSL), streaming and one-shot, lower-case hex output.
#pragma once

#include <string>
#include <string_view>

namespace brivane::core {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    std::string hex();  // finishes the digest
private:
    void* ctx_;
};

// One-shot digest (32 bytes) and its lower-case hex form.
void sha256_digest(std::string_view data, unsigned char out[32]);
std::string sha256_hex(std::string_view data);

}  // namespace brivane::core
