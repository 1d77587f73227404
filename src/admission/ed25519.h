#pragma once
// Ed25519 public keys and signatures. OpenSSL does the signature arithmetic (S below the
// group order, cofactorless check, R compared by bytes); the key's point decoding is ours,
// because OpenSSL neither refuses non-canonical encodings nor keys of small order.
#include <string_view>

namespace velmora::admission {

// RFC 8032 point decoding of a 32-byte key: y below p, x from the square root, the sign
// bit (x = 0 with the sign bit set is refused). A point of small order (one whose eightfold
// multiple is the neutral element) is refused too: such a key verifies forged signatures.
bool is_valid_ed25519_public_key(std::string_view key);

// Ed25519 (no context, no pre-hash) of a 64-byte signature over the message by a 32-byte key.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace velmora::admission
