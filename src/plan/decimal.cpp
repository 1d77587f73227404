/*
 * Computes on unsigned 384-bit integers and rounds the outcome back to a 96-bit mantissa with a
 * scale of 0 to 28. Addition, subtraction, multiplication, division, remainder, parsing and scale
 * reduction share one path: build a Wide magnitude, settle the sign apart from it, then hand both
 * to finish, which drops digits and rounds. A Tail travels beside the magnitude and sums up what
 * was cut off, so dropped digits need not be rounded one at a time. Failures travel as nullopt.
 */
#include "plan/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::plan {

namespace {

using u128 = unsigned __int128;

// The last entry, 10^19, is the highest power of ten below 2^64, which is why mul_pow10 steps by
// 19.
constexpr std::uint64_t kPow10Small[20] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull,
                                           10000000000000000ull,
                                           100000000000000000ull,
                                           1000000000000000000ull,
                                           10000000000000000000ull};

u128 pow10_u128(std::uint32_t e) {  // e <= 38
  u128 r = 1;
  for (std::uint32_t i = 0; i < e; ++i) r *= 10;
  return r;
}

// Unsigned integer of 384 bits: room for a 96-bit mantissa times 10^56 plus headroom, which is
// the widest intermediate of division and cross-scale comparison.
struct Wide {
  static constexpr int kLimbs = 6;
  std::uint64_t w[kLimbs] = {};

  static Wide from(u128 v) {
    Wide r;
    r.w[0] = static_cast<std::uint64_t>(v);
    r.w[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool is_zero() const {
    for (auto limb : w)
      if (limb != 0) return false;
    return true;
  }
  bool fits96() const {
    if (w[1] >> 32) return false;
    for (int i = 2; i < kLimbs; ++i)
      if (w[i] != 0) return false;
    return true;
  }
  u128 low128() const { return (static_cast<u128>(w[1]) << 64) | w[0]; }
  bool odd() const { return w[0] & 1; }

  // False when the product does not fit.
  bool mul_small(std::uint64_t m) {
    // A limb product plus carry is at most (2^64 - 1)^2 + (2^64 - 1), which fits u128. When the
    // result is false the limbs hold a truncated product, so the caller must discard the number.
    u128 carry = 0;
    for (auto& limb : w) {
      u128 p = static_cast<u128>(limb) * m + carry;
      limb = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
    return carry == 0;
  }
  bool mul_pow10(std::uint32_t e) {
    while (e >= 19) {
      if (!mul_small(kPow10Small[19])) return false;
      e -= 19;
    }
    return mul_small(kPow10Small[e]);
  }
  // Divides in place and returns the remainder; d must not be zero. Working from the top limb down
  // keeps rem below d, so cur / d fits in 64 bits. With d = 10 it peels off the last decimal
  // digit: 1234 becomes 123 and 4 is returned.
  std::uint64_t divmod_small(std::uint64_t d) {
    u128 rem = 0;
    for (int i = kLimbs - 1; i >= 0; --i) {
      u128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  bool add(const Wide& o) {
    u128 carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      u128 s = static_cast<u128>(w[i]) + o.w[i] + carry;
      w[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
    return carry == 0;
  }
  void sub(const Wide& o) {  // requires *this >= o
    std::uint64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t a = w[i], b = o.w[i];
      std::uint64_t d = a - b - borrow;
      // The equal case matters: with a == b a pending borrow wraps this limb to 2^64 - 1 and has
      // to be passed on.
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      w[i] = d;
    }
  }
  int bit_length() const {
    for (int i = kLimbs - 1; i >= 0; --i)
      if (w[i] != 0) return i * 64 + 64 - __builtin_clzll(w[i]);
    return 0;
  }
  bool bit(int i) const { return (w[i / 64] >> (i % 64)) & 1; }
  void set_bit(int i) { w[i / 64] |= (1ull << (i % 64)); }
  // Goes from the top down because a limb needs the top bit of its lower neighbour before that one
  // is shifted.
  void shl1() {
    for (int i = kLimbs - 1; i > 0; --i) w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    w[0] <<= 1;
  }
  bool increment() {
    for (auto& limb : w)
      if (++limb != 0) return true;
    return false;
  }
};

std::strong_ordering cmp(const Wide& a, const Wide& b) {
  for (int i = Wide::kLimbs - 1; i >= 0; --i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? std::strong_ordering::less : std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// q = n / d, n becomes the remainder. d must not be zero.
Wide divmod(Wide& n, const Wide& d) {
  Wide q;
  if (d.bit_length() <= 64) {
    q = n;
    std::uint64_t r = q.divmod_small(d.w[0]);
    n = Wide::from(r);
    return q;
  }
  // Binary long division: r takes in the bits of n from the top, and when it reaches d, d is
  // subtracted and the quotient bit set. r is below d before each shift and below 2d after it, so
  // d must leave the top bit of the 384 free.
  Wide r;
  for (int i = n.bit_length() - 1; i >= 0; --i) {
    r.shl1();
    if (n.bit(i)) r.w[0] |= 1;
    if (cmp(r, d) >= 0) {
      r.sub(d);
      q.set_bit(i);
    }
  }
  n = r;
  return q;
}

// What was cut off below the last kept digit, relative to half a unit of that digit.
enum class Tail { Zero, BelowHalf, Half, AboveHalf };

// Digits must arrive from the least significant up, since a later digit outweighs those before it.
// Cutting 51 off 251 pushes 1 (BelowHalf), then 5 over a non-zero rest, giving AboveHalf; cutting
// 50 off 250 gives Half.
Tail push_digit(std::uint64_t digit, Tail below) {
  if (digit == 0) return below == Tail::Zero ? Tail::Zero : Tail::BelowHalf;
  if (digit < 5) return Tail::BelowHalf;
  if (digit == 5) return below == Tail::Zero ? Tail::Half : Tail::AboveHalf;
  return Tail::AboveHalf;
}

// Decides whether the magnitude grows by one, so Floor takes -1.2 to -2 by rounding up and 1.2 to
// 1 by not doing so. odd is the parity of the kept digits and settles a HalfEven tie: 2.5 gives 2,
// 3.5 gives 4.
bool rounds_up(Tail tail, bool odd, bool negative, Rounding mode) {
  if (tail == Tail::Zero) return false;
  switch (mode) {
    case Rounding::HalfEven:
      return tail == Tail::AboveHalf || (tail == Tail::Half && odd);
    case Rounding::HalfAwayFromZero:
      return tail != Tail::BelowHalf;
    case Rounding::TowardZero:
      return false;
    case Rounding::Floor:
      return negative;
    case Rounding::Ceiling:
      return !negative;
  }
  return false;
}

// Brings q / 10^scale (plus the cut-off tail) to a scale of at most max_scale and a
// mantissa below 2^96, dropping digits with the rounding mode. nullopt when the integral
// part does not fit.
std::optional<Decimal> finish(Wide q, std::int64_t scale, bool negative, Tail tail, Rounding mode,
                              std::uint32_t max_scale = Decimal::kMaxScale) {
  // Example with max_scale 2: 125 at scale 3 drops the 5, leaving 12 and Half. HalfEven keeps
  // 0.12, HalfAwayFromZero gives 0.13.
  for (;;) {
    while (scale > static_cast<std::int64_t>(max_scale) || !q.fits96()) {
      // At scale 0 the next digit to drop would be an integral one.
      if (scale <= 0) return std::nullopt;
      tail = push_digit(q.divmod_small(10), tail);
      --scale;
    }
    if (rounds_up(tail, q.odd(), negative, mode)) {
      q.increment();
      // The increment has used up the tail; keeping it for another pass would count it twice. 2^96
      // ends in 6, so that pass starts afresh with a 6.
      tail = Tail::Zero;
      if (!q.fits96()) continue;  // 2^96 - 1 rounded up: drop one more digit
    }
    // A value rounded to zero loses its sign.
    bool neg = negative && !q.is_zero();
    return Decimal::from_parts(q.low128(), static_cast<std::uint32_t>(scale), neg);
  }
}

// to_scale must not be below d.scale(), or the unsigned difference wraps. 1.5 at scale 3 gives
// 1500.
Wide scaled(const Decimal& d, std::uint32_t to_scale) {
  Wide w = Wide::from(d.mantissa());
  w.mul_pow10(to_scale - d.scale());  // at most 2^96 * 10^28: always fits
  return w;
}

// b's sign is a parameter so that subtraction can pass the flipped one. Equal signs add the
// magnitudes; otherwise the smaller is taken from the larger, as sub requires, and the larger
// one's sign wins. 1.5 - 2.25 becomes 150 and 225 at scale 2, then 75 with the flipped sign of b:
// -0.75.
std::optional<Decimal> add_signed(const Decimal& a, const Decimal& b, bool b_negative) {
  std::uint32_t s = std::max(a.scale(), b.scale());
  Wide x = scaled(a, s), y = scaled(b, s);
  bool negative;
  if (a.negative() == b_negative) {
    x.add(y);
    negative = a.negative();
  } else if (cmp(x, y) >= 0) {
    x.sub(y);
    negative = a.negative();
  } else {
    y.sub(x);
    x = y;
    negative = b_negative;
  }
  return finish(x, s, negative, Tail::Zero, Rounding::HalfEven);
}

std::string u128_digits(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  int n = 0;
  while (v != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out(n, '0');
  for (int i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
  return out;
}

// Plain form: sign, digits, at most one point; "_" after the first character skipped.
bool parse_plain(std::string_view s, bool& negative, std::string& digits, std::int64_t& frac) {
  // Collects the digits without the point and counts those after it, so 12.50 yields 1250 with
  // frac 2. Resetting the outputs here lets parse call again after a failed attempt.
  std::size_t i = 0;
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  bool point = false;
  frac = 0;
  digits.clear();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++frac;
    } else if (c == '.' && !point) {
      point = true;
    } else if (c == '_' && i > 0) {
      continue;
    } else {
      return false;
    }
  }
  return !digits.empty();
}

bool parse_exponent(std::string_view s, std::int64_t& exp) {
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Far beyond any representable scale; saturating keeps the arithmetic defined.
    if (v < 1'000'000'000) v = v * 10 + (s[i] - '0');
  }
  exp = negative ? -v : v;
  return true;
}

}  // namespace

// Splits the mantissa into 32-bit words. The sign is stored as given, even for zero, so callers
// that want an unsigned zero clear it themselves.
std::optional<Decimal> Decimal::from_parts(unsigned __int128 mantissa, std::uint32_t scale, bool negative) {
  if (scale > kMaxScale || (mantissa >> 96) != 0) return std::nullopt;
  Decimal d;
  d.lo_ = static_cast<std::uint32_t>(mantissa);
  d.mid_ = static_cast<std::uint32_t>(mantissa >> 32);
  d.hi_ = static_cast<std::uint32_t>(mantissa >> 64);
  d.scale_ = static_cast<std::uint8_t>(scale);
  d.negative_ = negative;
  return d;
}

Decimal Decimal::from_i64(std::int64_t v) {
  bool neg = v < 0;
  // Negating as unsigned keeps the smallest int64 defined: its magnitude is 2^63. 64 bits at scale
  // 0 are within the limits of from_parts, so the dereference below holds.
  std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return *from_parts(mag, 0, neg);
}

Decimal Decimal::from_u64(std::uint64_t v) { return *from_parts(v, 0, false); }

std::optional<Decimal> Decimal::from_double(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back to d, in a
  // form parse accepts: 0.1 becomes 1e-01, hence digit 1 at scale 1.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  auto dec = parse(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  // parse keeps the minus sign of a written zero, so -0.0 would otherwise come back signed.
  if (dec && dec->is_zero()) dec->negative_ = false;
  return dec;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  bool negative = false;
  std::string digits;
  std::int64_t frac = 0, exp = 0;
  if (!parse_plain(text, negative, digits, frac)) {
    auto e = text.find_first_of("eE");
    if (e == std::string_view::npos || !parse_plain(text.substr(0, e), negative, digits, frac) ||
        !parse_exponent(text.substr(e + 1), exp))
      return std::nullopt;
  }
  std::size_t first = digits.find_first_not_of('0');
  std::string_view sig = first == std::string::npos ? std::string_view() : std::string_view(digits).substr(first);
  // The exponent merely moves the point: 1.5e3 has digits 15, frac 1 and exp 3, so scale is -2 and
  // int_digits 4; further down 15 * 100 gives 1500 at scale 0.
  std::int64_t scale = frac - exp;
  std::int64_t int_digits = static_cast<std::int64_t>(sig.size()) - scale;
  if (int_digits > 29) return std::nullopt;  // 2^96 has 29 digits
  if (sig.empty()) return from_parts(0, static_cast<std::uint32_t>(std::clamp<std::int64_t>(scale, 0, kMaxScale)), negative);

  // Below a tenth of the last place of scale 28 (a huge negative exponent): rounds to zero
  // without walking through the digits one by one.
  if (scale > static_cast<std::int64_t>(kMaxScale + sig.size())) return from_parts(0, kMaxScale, false);

  // Very long fractions: cut to 100 significant digits first, remembering what was cut.
  Tail tail = Tail::Zero;
  // Cutting digits from the end lowers the scale by as many. Weighing the first dropped digit
  // against whether a non-zero one follows gives the same Tail as pushing them all.
  if (sig.size() > 100) {
    std::size_t cut = sig.size() - 100;
    std::string_view dropped = sig.substr(100);
    bool rest = dropped.substr(1).find_first_not_of('0') != std::string_view::npos;
    tail = push_digit(static_cast<std::uint64_t>(dropped[0] - '0'), rest ? Tail::BelowHalf : Tail::Zero);
    sig = sig.substr(0, 100);
    scale -= static_cast<std::int64_t>(cut);
  }
  // At most 100 digits get here and 10^100 needs 333 bits, so the unchecked mul_small and add
  // cannot overflow.
  Wide w;
  for (char c : sig) {
    w.mul_small(10);
    w.add(Wide::from(static_cast<u128>(c - '0')));
  }
  if (scale < 0) {
    if (!w.mul_pow10(static_cast<std::uint32_t>(-scale))) return std::nullopt;
    scale = 0;
  }
  return finish(w, scale, negative, tail, Rounding::HalfEven);
}

std::string Decimal::to_text() const {
  std::string digits = u128_digits(mantissa());
  if (scale_ > 0) {
    // Pads until a digit stands before the point: 5 at scale 2 becomes 005, then 0.05.
    if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale_, 1, '.');
  }
  if (negative_) digits.insert(0, 1, '-');
  return digits;
}

double Decimal::to_double() const {
  u128 m = mantissa();
  double result;
  if (scale_ == 0) {
    result = static_cast<double>(m);
  } else {
    u128 p = pow10_u128(scale_);
    double pd = static_cast<double>(p);
    double i = static_cast<double>(m / p);
    double f = static_cast<double>(m % p) / pd;
    // Rounding at the decimal's own scale removes noise from adding i and f; without a fraction i
    // is returned directly.
    result = f != 0 ? std::round((i + f) * pd) / pd : i;
  }
  return negative_ ? -result : result;
}

std::optional<std::int64_t> Decimal::to_i64() const {
  u128 i = mantissa() / pow10_u128(scale_);
  if (negative_) {
    // The negative range reaches one further, to 2^63, and unsigned negation lets that magnitude
    // become the smallest int64.
    if (i > static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i));
  }
  if (i > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(i);
}

Decimal Decimal::negated() const {
  Decimal d = *this;
  d.negative_ = !negative_;
  return d;
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

std::optional<Decimal> Decimal::rescale(std::uint32_t scale, Rounding mode) const {
  if (scale > kMaxScale) return std::nullopt;
  // Widening is exact, so a mantissa that outgrows 96 bits is refused, not rounded.
  if (scale >= scale_) {
    Wide w = scaled(*this, scale);
    if (!w.fits96()) return std::nullopt;
    return from_parts(w.low128(), scale, negative_);
  }
  auto r = finish(Wide::from(mantissa()), scale_, negative_, Tail::Zero, mode, scale);
  if (r && r->is_zero()) r->negative_ = false;
  return r;
}

std::optional<Decimal> Decimal::round(std::int32_t digits) const {
  if (digits >= 0) {
    if (static_cast<std::uint32_t>(digits) >= scale_) return *this;
    return rescale(static_cast<std::uint32_t>(digits), Rounding::HalfAwayFromZero);
  }
  // Round to a multiple of 10^-digits: drop the fraction and -digits integral digits, then
  // put the zeros back.
  std::uint32_t drop = static_cast<std::uint32_t>(-static_cast<std::int64_t>(digits));
  // Mantissas are below 7.93 * 10^28, under half of 10^30, so 30 or more places give zero. At 29
  // places the value can still round up.
  if (drop > 29) return from_parts(0, 0, false);
  Wide w = Wide::from(mantissa());
  Tail tail = Tail::Zero;
  // The first scale_ digits are the fraction, the other drop digits are integral. 15 with digits =
  // -1 pushes a 5, giving Half, so 1 becomes 2 and the result is 20.
  for (std::uint32_t i = 0; i < scale_ + drop; ++i) tail = push_digit(w.divmod_small(10), tail);
  if (rounds_up(tail, w.odd(), negative_, Rounding::HalfAwayFromZero)) w.increment();
  if (!w.mul_pow10(drop) || !w.fits96()) return std::nullopt;
  return from_parts(w.low128(), 0, negative_ && !w.is_zero());
}

Decimal Decimal::normalized() const {
  u128 m = mantissa();
  std::uint32_t s = scale_;
  // A zero mantissa passes this test until s is 0, so 0.00 becomes 0.
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return *from_parts(m, s, negative_);
}

bool operator==(const Decimal& a, const Decimal& b) { return decimal_compare(a, b) == 0; }

std::strong_ordering decimal_compare(const Decimal& a, const Decimal& b) {
  bool az = a.is_zero(), bz = b.is_zero();
  if (az && bz) return std::strong_ordering::equal;
  if (az) return b.negative() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (bz) return a.negative() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.negative() != b.negative()) return a.negative() ? std::strong_ordering::less : std::strong_ordering::greater;
  std::uint32_t s = std::max(a.scale(), b.scale());
  auto mag = cmp(scaled(a, s), scaled(b, s));
  // Comparing 0 with mag reverses it: 2 is greater than 1, but -2 is less than -1.
  return a.negative() ? 0 <=> mag : mag;
}

std::optional<Decimal> decimal_add(const Decimal& a, const Decimal& b) { return add_signed(a, b, b.negative()); }

std::optional<Decimal> decimal_sub(const Decimal& a, const Decimal& b) { return add_signed(a, b, !b.negative()); }

std::optional<Decimal> decimal_mul(const Decimal& a, const Decimal& b) {
  u128 x = a.mantissa(), y = b.mantissa();
  // 96 x 96 bits in 64-bit halves.
  std::uint64_t x0 = static_cast<std::uint64_t>(x), x1 = static_cast<std::uint64_t>(x >> 64);
  std::uint64_t y0 = static_cast<std::uint64_t>(y), y1 = static_cast<std::uint64_t>(y >> 64);
  // Schoolbook product of halves: the cross products weigh 2^64 and x1 * y1 weighs 2^128. The
  // mantissas are below 2^96, so the total stays below 2^192 and the additions cannot overflow.
  Wide p = Wide::from(static_cast<u128>(x0) * y0);
  Wide mid = Wide::from(static_cast<u128>(x0) * y1);
  mid.add(Wide::from(static_cast<u128>(x1) * y0));
  Wide mid_shifted;
  for (int i = 0; i + 1 < Wide::kLimbs; ++i) mid_shifted.w[i + 1] = mid.w[i];
  p.add(mid_shifted);
  Wide high;
  u128 hh = static_cast<u128>(x1) * y1;
  high.w[2] = static_cast<std::uint64_t>(hh);
  high.w[3] = static_cast<std::uint64_t>(hh >> 64);
  p.add(high);
  return finish(p, static_cast<std::int64_t>(a.scale()) + b.scale(), a.negative() != b.negative(), Tail::Zero,
                Rounding::HalfEven);
}

std::optional<Decimal> decimal_div(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::nullopt;
  bool negative = a.negative() != b.negative();
  // a/b at scale 28 is a.m * 10^(b.s + 28 - a.s) / b.m (or the power moved to the divisor).
  std::int64_t e = static_cast<std::int64_t>(b.scale()) + Decimal::kMaxScale - a.scale();
  Wide n = Wide::from(a.mantissa()), d = Wide::from(b.mantissa());
  if (e >= 0)
    n.mul_pow10(static_cast<std::uint32_t>(e));
  else
    d.mul_pow10(static_cast<std::uint32_t>(-e));
  Wide q = divmod(n, d);  // n is now the remainder
  std::int64_t scale = Decimal::kMaxScale;
  Tail tail = Tail::Zero;
  if (!n.is_zero()) {
    // Twice the remainder against the divisor shows on which side of half it lies: 1 / 3 leaves 1,
    // and 2 < 3 means BelowHalf.
    Wide twice = n;
    twice.shl1();
    auto c = cmp(twice, d);
    tail = c < 0 ? Tail::BelowHalf : c == 0 ? Tail::Half : Tail::AboveHalf;
  } else {
    // Exact: the smallest scale that holds it.
    while (scale > 0) {
      // Works on a copy so that q survives the division that hits a non-zero digit. 1 / 8 starts
      // as 125 followed by 25 zeros and ends as 125 at scale 3.
      Wide t = q;
      if (t.divmod_small(10) != 0) break;
      q = t;
      --scale;
    }
  }
  return finish(q, scale, negative, tail, Rounding::HalfEven);
}

std::optional<Decimal> decimal_mod(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) return std::nullopt;
  std::uint32_t s = std::max(a.scale(), b.scale());
  Wide x = scaled(a, s), y = scaled(b, s);
  // The quotient is ignored; x now holds the remainder. One operand is already at scale s and thus
  // below 2^96, and the remainder exceeds neither, so finish has nothing to round. -7.5 mod 2
  // turns into 75 and 20, leaving 15: -1.5.
  divmod(x, y);
  return finish(x, s, a.negative(), Tail::Zero, Rounding::HalfEven);
}

}  // namespace velmora::plan
