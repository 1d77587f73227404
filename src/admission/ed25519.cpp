/*
 * Decides whether 32 bytes encode an acceptable Ed25519 public key, and checks signatures against
 * such keys. The key check rebuilds the curve point from its encoding with big-number arithmetic
 * in Field, then doubles it three times to detect small order. Signature checking shares none of
 * that state: it hands the raw key, signature and message to OpenSSL's EVP interface and does not
 * repeat the point checks.
 */
#include "admission/ed25519.h"

#include <array>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace velmora::admission {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn new_bn() { return Bn(BN_new()); }

// Field arithmetic modulo p = 2^255 - 19 on affine Edwards coordinates. Key decoding runs
// once per trust entry, so clarity wins over speed here.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), p_(new_bn()), d_(new_bn()) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    Bn num = word(121665), den = word(121666);
    // Gives p - 121665, the residue of -121665, so the value stays within 0 to p - 1.
    BN_mod_sub(num.get(), p_.get(), num.get(), p_.get(), ctx_.get());
    Bn inv(BN_mod_inverse(nullptr, den.get(), p_.get(), ctx_.get()));
    BN_mod_mul(d_.get(), num.get(), inv.get(), p_.get(), ctx_.get());
  }

  Bn word(unsigned long w) {
    Bn r = new_bn();
    BN_set_word(r.get(), w);
    return r;
  }
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = new_bn();
    BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = new_bn();
    BN_mod_add(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = new_bn();
    BN_mod_sub(r.get(), a, b, p_.get(), ctx_.get());
    return r;
  }
  Bn inverse(const BIGNUM* a) { return Bn(BN_mod_inverse(nullptr, a, p_.get(), ctx_.get())); }
  Bn sqrt(const BIGNUM* a) { return Bn(BN_mod_sqrt(nullptr, a, p_.get(), ctx_.get())); }

  const BIGNUM* p() const { return p_.get(); }
  const BIGNUM* d() const { return d_.get(); }

 private:
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_, d_;
};

struct Point {
  Bn x, y;
};

// Doubling on -x^2 + y^2 = 1 + d x^2 y^2; the Edwards law is complete for this curve, so the
// denominators never vanish.
Point double_point(Field& f, const Point& pt) {
  Bn xx = f.mul(pt.x.get(), pt.x.get());
  Bn yy = f.mul(pt.y.get(), pt.y.get());
  Bn xy = f.mul(pt.x.get(), pt.y.get());
  Bn dxxyy = f.mul(f.d(), f.mul(xx.get(), yy.get()).get());
  Bn one = f.word(1);
  Bn two_xy = f.add(xy.get(), xy.get());
  Bn x3 = f.mul(two_xy.get(), f.inverse(f.add(one.get(), dxxyy.get()).get()).get());
  Bn y3 = f.mul(f.add(yy.get(), xx.get()).get(), f.inverse(f.sub(one.get(), dxxyy.get()).get()).get());
  return Point{std::move(x3), std::move(y3)};
}

}  // namespace

bool is_valid_ed25519_public_key(std::string_view key) {
  if (key.size() != 32) return false;
  std::array<unsigned char, 32> bytes;
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(key[i]);
  const bool sign = (bytes[31] & 0x80) != 0;
  // The top bit carries the parity of x and is not part of y, so it is cleared before the bytes
  // are read as a number.
  bytes[31] &= 0x7F;

  Field f;
  Bn y(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // Without this bound y = p would pass as a second encoding of y = 0.
  if (!y || BN_cmp(y.get(), f.p()) >= 0) return false;

  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Bn one = f.word(1);
  Bn yy = f.mul(y.get(), y.get());
  Bn u = f.sub(yy.get(), one.get());
  Bn v = f.add(f.mul(f.d(), yy.get()).get(), one.get());
  Bn xx = f.mul(u.get(), f.inverse(v.get()).get());
  Bn x;
  if (BN_is_zero(xx.get())) {
    x = f.word(0);
  } else {
    x = f.sqrt(xx.get());
    if (!x) return false;
    // BN_mod_sqrt does not check its answer for every modulus.
    Bn check = f.mul(x.get(), x.get());
    if (BN_cmp(check.get(), xx.get()) != 0) return false;
  }
  if (BN_is_zero(x.get()) && sign) return false;
  // p is odd, so x and p - x differ in parity: a root of 2 with the sign bit set becomes p - 2.
  // Zero never gets here with the sign bit set, so x stays below p.
  if ((BN_is_odd(x.get()) != 0) != sign) x = f.sub(f.p(), x.get());

  Point pt{std::move(x), std::move(y)};
  // Three doublings give 8P, which is (0, 1) exactly when the order of P divides 8. For example,
  // (0, p - 1) has order 2 and reaches (0, 1) at the first doubling.
  for (int i = 0; i < 3; ++i) pt = double_point(f, pt);
  const bool neutral = BN_is_zero(pt.x.get()) && BN_is_one(pt.y.get());
  return !neutral;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative results stand for mismatches or errors, and
  // both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace velmora::admission
