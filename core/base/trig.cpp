/*
 * Computes sine, cosine and the heading of a direction from two tables of f32 values,
 * interpolating linearly between neighbouring entries instead of calling a maths library's sine or
 * arctangent. Sine and cosine share one table lookup, with cosine entering it a quarter turn
 * further on; heading uses the arctangent table and then places the angle by the signs of its
 * inputs. Input that is not finite gives 0 in all three. A separate check tells whether the
 * calling thread's float mode keeps subnormal results, and its error explains what goes wrong when
 * the mode does not.
 */
#include "core/base/trig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orrvik_core::detgen {

namespace trig {

namespace {

// The table as bit patterns, so no compiler or library rounds it: each is the f32
// nearest to sin(k * pi / 512), worked out once to high precision.
constexpr std::array<std::uint32_t, kTableLen> kSineBits = {
    0x00000000u, 0x3bc90f88u, 0x3c490e90u, 0x3c96c9b6u, 0x3cc90ab0u, 0x3cfb49bau, 0x3d16c32cu,
    0x3d2fe007u, 0x3d48fb30u, 0x3d621469u, 0x3d7b2b74u, 0x3d8a200au, 0x3d96a905u, 0x3da3308cu,
    0x3dafb680u, 0x3dbc3ac3u, 0x3dc8bd36u, 0x3dd53db9u, 0x3de1bc2eu, 0x3dee3876u, 0x3dfab273u,
    0x3e039502u, 0x3e09cf86u, 0x3e1008b7u, 0x3e164083u, 0x3e1c76deu, 0x3e22abb6u, 0x3e28defcu,
    0x3e2f10a2u, 0x3e354098u, 0x3e3b6ecfu, 0x3e419b37u, 0x3e47c5c2u, 0x3e4dee60u, 0x3e541501u,
    0x3e5a3997u, 0x3e605c13u, 0x3e667c66u, 0x3e6c9a7fu, 0x3e72b651u, 0x3e78cfccu, 0x3e7ee6e1u,
    0x3e827dc0u, 0x3e8586ceu, 0x3e888e93u, 0x3e8b9507u, 0x3e8e9a22u, 0x3e919dddu, 0x3e94a031u,
    0x3e97a117u, 0x3e9aa086u, 0x3e9d9e78u, 0x3ea09ae5u, 0x3ea395c5u, 0x3ea68f12u, 0x3ea986c4u,
    0x3eac7cd4u, 0x3eaf713au, 0x3eb263efu, 0x3eb554ecu, 0x3eb8442au, 0x3ebb31a0u, 0x3ebe1d4au,
    0x3ec1071eu, 0x3ec3ef15u, 0x3ec6d529u, 0x3ec9b953u, 0x3ecc9b8bu, 0x3ecf7bcau, 0x3ed25a09u,
    0x3ed53641u, 0x3ed8106bu, 0x3edae880u, 0x3eddbe79u, 0x3ee0924fu, 0x3ee363fau, 0x3ee63375u,
    0x3ee900b7u, 0x3eebcbbbu, 0x3eee9479u, 0x3ef15aeau, 0x3ef41f07u, 0x3ef6e0cbu, 0x3ef9a02du,
    0x3efc5d27u, 0x3eff17b2u, 0x3f00e7e4u, 0x3f0242b1u, 0x3f039c3du, 0x3f04f484u, 0x3f064b82u,
    0x3f07a136u, 0x3f08f59bu, 0x3f0a48adu, 0x3f0b9a6bu, 0x3f0cead0u, 0x3f0e39dau, 0x3f0f8784u,
    0x3f10d3cdu, 0x3f121eb0u, 0x3f13682au, 0x3f14b039u, 0x3f15f6d9u, 0x3f173c07u, 0x3f187fc0u,
    0x3f19c200u, 0x3f1b02c6u, 0x3f1c420cu, 0x3f1d7fd1u, 0x3f1ebc12u, 0x3f1ff6cbu, 0x3f212ff9u,
    0x3f226799u, 0x3f239da9u, 0x3f24d225u, 0x3f26050au, 0x3f273656u, 0x3f286605u, 0x3f299415u,
    0x3f2ac082u, 0x3f2beb4au, 0x3f2d1469u, 0x3f2e3bdeu, 0x3f2f61a5u, 0x3f3085bbu, 0x3f31a81du,
    0x3f32c8c9u, 0x3f33e7bcu, 0x3f3504f3u, 0x3f36206cu, 0x3f373a23u, 0x3f385216u, 0x3f396842u,
    0x3f3a7ca4u, 0x3f3b8f3bu, 0x3f3ca003u, 0x3f3daef9u, 0x3f3ebc1bu, 0x3f3fc767u, 0x3f40d0dau,
    0x3f41d870u, 0x3f42de29u, 0x3f43e200u, 0x3f44e3f5u, 0x3f45e403u, 0x3f46e22au, 0x3f47de65u,
    0x3f48d8b3u, 0x3f49d112u, 0x3f4ac77fu, 0x3f4bbbf8u, 0x3f4cae79u, 0x3f4d9f02u, 0x3f4e8d90u,
    0x3f4f7a1fu, 0x3f5064afu, 0x3f514d3du, 0x3f5233c6u, 0x3f531849u, 0x3f53fac3u, 0x3f54db31u,
    0x3f55b993u, 0x3f5695e5u, 0x3f577026u, 0x3f584853u, 0x3f591e6au, 0x3f59f26au, 0x3f5ac450u,
    0x3f5b941au, 0x3f5c61c7u, 0x3f5d2d53u, 0x3f5df6beu, 0x3f5ebe05u, 0x3f5f8327u, 0x3f604621u,
    0x3f6106f2u, 0x3f61c598u, 0x3f628210u, 0x3f633c5au, 0x3f63f473u, 0x3f64aa59u, 0x3f655e0bu,
    0x3f660f88u, 0x3f66beccu, 0x3f676bd8u, 0x3f6816a8u, 0x3f68bf3cu, 0x3f696591u, 0x3f6a09a7u,
    0x3f6aab7bu, 0x3f6b4b0cu, 0x3f6be858u, 0x3f6c835eu, 0x3f6d1c1du, 0x3f6db293u, 0x3f6e46beu,
    0x3f6ed89eu, 0x3f6f6830u, 0x3f6ff573u, 0x3f708066u, 0x3f710908u, 0x3f718f57u, 0x3f721352u,
    0x3f7294f8u, 0x3f731447u, 0x3f73913fu, 0x3f740bddu, 0x3f748422u, 0x3f74fa0bu, 0x3f756d97u,
    0x3f75dec6u, 0x3f764d97u, 0x3f76ba07u, 0x3f772417u, 0x3f778bc5u, 0x3f77f110u, 0x3f7853f8u,
    0x3f78b47bu, 0x3f791298u, 0x3f796e4eu, 0x3f79c79du, 0x3f7a1e84u, 0x3f7a7302u, 0x3f7ac516u,
    0x3f7b14beu, 0x3f7b61fcu, 0x3f7baccdu, 0x3f7bf531u, 0x3f7c3b28u, 0x3f7c7eb0u, 0x3f7cbfc9u,
    0x3f7cfe73u, 0x3f7d3aacu, 0x3f7d7474u, 0x3f7dabccu, 0x3f7de0b1u, 0x3f7e1324u, 0x3f7e4323u,
    0x3f7e70b0u, 0x3f7e9bc9u, 0x3f7ec46du, 0x3f7eea9du, 0x3f7f0e58u, 0x3f7f2f9du, 0x3f7f4e6du,
    0x3f7f6ac7u, 0x3f7f84abu, 0x3f7f9c18u, 0x3f7fb10fu, 0x3f7fc38fu, 0x3f7fd397u, 0x3f7fe129u,
    0x3f7fec43u, 0x3f7ff4e6u, 0x3f7ffb11u, 0x3f7ffec4u, 0x3f800000u,
};

// Reinterprets each pattern instead of converting a decimal literal, so the floats carry exactly
// the listed bits. Being constexpr, it can run while compiling and fill the tables below.
constexpr std::array<float, kTableLen> to_floats(const std::array<std::uint32_t, kTableLen>& bits) {
  std::array<float, kTableLen> out{};
  for (std::size_t k = 0; k < kTableLen; ++k) out[k] = std::bit_cast<float>(bits[k]);
  return out;
}

// Each the f32 nearest to atan(k / 256), worked out once to high precision.
constexpr std::array<std::uint32_t, kTableLen> kArctanBits = {
    0x00000000u, 0x3b7fffabu, 0x3bfffeabu, 0x3c3ffdc0u, 0x3c7ffaabu, 0x3c9ffacbu, 0x3cbff701u,
    0x3cdff1b7u, 0x3cffeaaeu, 0x3d0ff0d3u, 0x3d1feb30u, 0x3d2fe44du, 0x3d3fdc0cu, 0x3d4fd24du,
    0x3d5fc6f0u, 0x3d6fb9d5u, 0x3d7faadeu, 0x3d87ccf5u, 0x3d8fc36eu, 0x3d97b8cau, 0x3d9facf8u,
    0x3da79febu, 0x3daf9192u, 0x3db781dfu, 0x3dbf70c1u, 0x3dc75e2au, 0x3dcf4a0bu, 0x3dd73454u,
    0x3ddf1cf6u, 0x3de703e3u, 0x3deee90cu, 0x3df6cc61u, 0x3dfeadd5u, 0x3e0346acu, 0x3e07356eu,
    0x3e0b232au, 0x3e0f0fd8u, 0x3e12fb71u, 0x3e16e5eeu, 0x3e1acf47u, 0x3e1eb777u, 0x3e229e76u,
    0x3e26843du, 0x3e2a68c6u, 0x3e2e4c09u, 0x3e322e00u, 0x3e360ea4u, 0x3e39edefu, 0x3e3dcbdau,
    0x3e41a85fu, 0x3e458377u, 0x3e495d1cu, 0x3e4d3547u, 0x3e510bf3u, 0x3e54e119u, 0x3e58b4b3u,
    0x3e5c86bbu, 0x3e60572au, 0x3e6425fcu, 0x3e67f32au, 0x3e6bbeafu, 0x3e6f8884u, 0x3e7350a4u,
    0x3e77170au, 0x3e7adbb0u, 0x3e7e9e90u, 0x3e812fd3u, 0x3e830f75u, 0x3e84ee2du, 0x3e86cbf7u,
    0x3e88a8d2u, 0x3e8a84bau, 0x3e8c5fadu, 0x3e8e39a9u, 0x3e9012abu, 0x3e91eab1u, 0x3e93c1b9u,
    0x3e9597c0u, 0x3e976cc4u, 0x3e9940c2u, 0x3e9b13bau, 0x3e9ce5a7u, 0x3e9eb689u, 0x3ea0865du,
    0x3ea25522u, 0x3ea422d4u, 0x3ea5ef73u, 0x3ea7bafcu, 0x3ea9856du, 0x3eab4ec4u, 0x3ead1701u,
    0x3eaede20u, 0x3eb0a420u, 0x3eb26900u, 0x3eb42cbdu, 0x3eb5ef56u, 0x3eb7b0cau, 0x3eb97117u,
    0x3ebb303bu, 0x3ebcee34u, 0x3ebeab02u, 0x3ec066a3u, 0x3ec22116u, 0x3ec3da58u, 0x3ec5926au,
    0x3ec74949u, 0x3ec8fef4u, 0x3ecab36au, 0x3ecc66aau, 0x3ece18b3u, 0x3ecfc983u, 0x3ed1791au,
    0x3ed32776u, 0x3ed4d497u, 0x3ed6807bu, 0x3ed82b21u, 0x3ed9d489u, 0x3edb7cb1u, 0x3edd239au,
    0x3edec941u, 0x3ee06da6u, 0x3ee210c9u, 0x3ee3b2a8u, 0x3ee55344u, 0x3ee6f29au, 0x3ee890abu,
    0x3eea2d76u, 0x3eebc8fbu, 0x3eed6338u, 0x3eeefc2eu, 0x3ef093dbu, 0x3ef22a40u, 0x3ef3bf5cu,
    0x3ef5532eu, 0x3ef6e5b7u, 0x3ef876f5u, 0x3efa06e8u, 0x3efb9591u, 0x3efd22efu, 0x3efeaf01u,
    0x3f001ce4u, 0x3f00e1a1u, 0x3f01a5b8u, 0x3f02692au, 0x3f032bf5u, 0x3f03ee1au, 0x3f04af98u,
    0x3f057071u, 0x3f0630a3u, 0x3f06f02fu, 0x3f07af14u, 0x3f086d54u, 0x3f092aedu, 0x3f09e7e0u,
    0x3f0aa42du, 0x3f0b5fd3u, 0x3f0c1ad4u, 0x3f0cd52fu, 0x3f0d8ee4u, 0x3f0e47f4u, 0x3f0f005du,
    0x3f0fb822u, 0x3f106f41u, 0x3f1125bau, 0x3f11db8fu, 0x3f1290bfu, 0x3f13454au, 0x3f13f931u,
    0x3f14ac73u, 0x3f155f11u, 0x3f16110bu, 0x3f16c261u, 0x3f177314u, 0x3f182324u, 0x3f18d290u,
    0x3f19815au, 0x3f1a2f81u, 0x3f1add06u, 0x3f1b89e8u, 0x3f1c3629u, 0x3f1ce1c9u, 0x3f1d8cc7u,
    0x3f1e3725u, 0x3f1ee0e1u, 0x3f1f89feu, 0x3f20327au, 0x3f20da57u, 0x3f218194u, 0x3f222833u,
    0x3f22ce33u, 0x3f237394u, 0x3f241857u, 0x3f24bc7du, 0x3f256006u, 0x3f2602f1u, 0x3f26a540u,
    0x3f2746f3u, 0x3f27e80au, 0x3f288885u, 0x3f292866u, 0x3f29c7acu, 0x3f2a6658u, 0x3f2b0469u,
    0x3f2ba1e2u, 0x3f2c3ec1u, 0x3f2cdb08u, 0x3f2d76b6u, 0x3f2e11cdu, 0x3f2eac4cu, 0x3f2f4635u,
    0x3f2fdf87u, 0x3f307842u, 0x3f311069u, 0x3f31a7fau, 0x3f323ef6u, 0x3f32d55eu, 0x3f336b32u,
    0x3f340072u, 0x3f349520u, 0x3f35293bu, 0x3f35bcc5u, 0x3f364fbcu, 0x3f36e223u, 0x3f3773f9u,
    0x3f38053eu, 0x3f3895f4u, 0x3f39261bu, 0x3f39b5b3u, 0x3f3a44bcu, 0x3f3ad338u, 0x3f3b6127u,
    0x3f3bee89u, 0x3f3c7b5eu, 0x3f3d07a7u, 0x3f3d9365u, 0x3f3e1e99u, 0x3f3ea941u, 0x3f3f3360u,
    0x3f3fbcf5u, 0x3f404602u, 0x3f40ce86u, 0x3f415682u, 0x3f41ddf6u, 0x3f4264e4u, 0x3f42eb4bu,
    0x3f43712cu, 0x3f43f687u, 0x3f447b5eu, 0x3f44ffb0u, 0x3f45837eu, 0x3f4606c9u, 0x3f468990u,
    0x3f470bd5u, 0x3f478d98u, 0x3f480edau, 0x3f488f9bu, 0x3f490fdbu,
};

/// Steps 2 to 7 of the sine for a finite angle: reduce to one turn, find the step in
/// 1024 per turn, interpolate between two table entries with the quadrant's sign.
float table_sine(float x) {
  float r = std::fmod(x, kTwoPi);  // exact: the sign of x, |r| < 2 pi
  // The shift also matters for the cast below: converting a negative float to an unsigned integer
  // is undefined, so r must not be below zero when t is computed.
  if (r < 0.0f) r = r + kTwoPi;    // may round up to exactly 2 pi: then t = 1024 wraps to 0
  // Gives the position in table steps, 256 to each quarter turn. Float rounding depends on the
  // order of operations, so regrouping this expression can change the last bits of the result.
  const float t = (r / kHalfPi) * kSteps;
  // The cast cuts off the fraction, which for t >= 0 means rounding down. That leaves frac at 0 or
  // more and below 1, the share of the way to the next step.
  const auto i = static_cast<std::uint32_t>(t);
  const float frac = t - static_cast<float>(i);
  // The step splits into a quarter and a place within it. For t = 384, i >> 8 is 1 and i & 255 is
  // 128: halfway through the second quarter. The mask with 3 is what takes step 1024 back to
  // quarter 0.
  const std::uint32_t quadrant = (i >> 8) & 3u;
  const std::uint32_t k = i & 255u;
  const bool mirrored = quadrant == 1 || quadrant == 3;
  // The table covers only the rising first quarter, so the second and fourth quarters read it
  // backwards. For step 384, a is entry 128 and b is entry 127, and the result is about 0.7071,
  // the sine of 135 degrees. In a mirrored quarter k = 0 reads entry 256, so the table needs 257
  // entries and not 256.
  const float a = mirrored ? kSineTable[256 - k] : kSineTable[k];
  // The neighbour lies one step further along the angle, which in a mirrored quarter is one entry
  // lower. With k at most 255, both indices stay between 0 and 256.
  const float b = mirrored ? kSineTable[255 - k] : kSineTable[k + 1];
  // The second half of the turn repeats the first with the sign reversed.
  const float sign = quadrant >= 2 ? -1.0f : 1.0f;
  return ((b - a) * frac + a) * sign;
}

// atan(t) for t >= 0 by the table: the ratio is clamped to 1 first, so a huge over a tiny
// component stays finite.
float table_arctan(float t) {
  // A ratio of 0.3 gives f = 76.8, which lies between entries 76 and 77 and takes 0.8 of their
  // difference.
  const float f = std::min(1.0f, t) * kSteps;
  const auto i = std::min(static_cast<std::uint32_t>(f), 256u);
  const float a = kArctanTable[i];
  // At a ratio of 1, i is 256 and there is no entry after it. Capping at 255 before adding 1 makes
  // b the last entry too, so the difference is zero and the result is that entry itself.
  const float b = kArctanTable[std::min(i, 255u) + 1];
  return a + (b - a) * (f - static_cast<float>(i));
}

}  // namespace

// constinit makes the compiler refuse any initialisation at run time. The tables are therefore
// filled before dynamic initialisers run, and a static object's constructor may already call the
// functions that use them.
constinit const std::array<float, kTableLen> kSineTable = to_floats(kSineBits);
constinit const std::array<float, kTableLen> kArctanTable = to_floats(kArctanBits);

float sin(float x) {
  // fmod of an infinity is NaN, and converting NaN to an integer in table_sine is undefined, so
  // such input must stop here.
  if (!std::isfinite(x)) return 0.0f;
  return table_sine(x);
}

float cos(float x) {
  // Uses cos(x) = sin(x + pi/2). For x = 0 the step is 256, which is the start of the second
  // quarter and reads entry 256, so the result is exactly 1.
  const float y = x + kHalfPi;
  // Checking the sum is enough, since a NaN or infinite x stays so after the addition.
  if (!std::isfinite(y)) return 0.0f;
  return table_sine(y);
}

// The angle in radians from the +z direction towards +x, between -pi and pi: (0, 1) gives 0, (1,
// 0) gives a quarter turn and (-1, 0) minus a quarter turn. A zero vector has no direction and
// gives 0, which also keeps 0 / 0 out of the division below.
float heading(float dx, float dz) {
  if (!std::isfinite(dx) || !std::isfinite(dz) || (dx == 0.0f && dz == 0.0f)) return 0.0f;
  const float ax = std::fabs(dx);
  const float az = std::fabs(dz);
  // The smaller component is divided by the larger, so the ratio stays within the table's range of
  // 0 to 1 and the divisor is not zero. When x is the larger, the angle is measured from the x
  // axis and taken from a quarter turn. Equal components go to the second branch with a ratio of
  // 1.
  float h = az < ax ? kHalfPi - table_arctan(az / ax) : table_arctan(ax / az);
  // This must come before the sign of dx is applied. For (-1, -1), h goes from pi/4 to 3pi/4 and
  // then to -3pi/4; in the other order it would end at 5pi/4, outside the range.
  if (dz < 0.0f) h = kPi - h;
  // A dx of -0.0 is not below zero, so straight backwards gives +pi for either sign of zero.
  if (dx < 0.0f) h = -h;
  return h;
}

}  // namespace trig

std::string NotIeeeMode::message() const {
  char text[512];
  // snprintf is bounded by the buffer, so if the wording ever outgrows 512 bytes it is cut short.
  // The result is shown as raw bits because a flushed value and a subnormal one are easier to tell
  // apart that way.
  std::snprintf(text, sizeof text,
                "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the "
                "smallest normal f32 gave 0x%08x, expected 0x%08x. Subnormal results are being "
                "silently replaced with zero, so simulation on this thread will NOT match other "
                "machines. Audio backends and GPU drivers set this mode process-wide; simulation "
                "must never run on a thread owned by one.",
                static_cast<unsigned>(std::bit_cast<std::uint32_t>(result)), 0x00400000u);
  return text;
}

// Halves the smallest normal f32, 0x00800000, whose exact half is the subnormal 0x00400000; a mode
// that flushes subnormals gives zero instead. The answer holds for the calling thread at the time
// of the call, so each thread needs its own check, and a later change of mode goes unnoticed.
[[nodiscard]] std::expected<void, NotIeeeMode> check_float_mode() {
  // Volatile operands so that the halving happens here, at run time, under this thread's
  // mode. (A bit cast of a volatile integer is not enough: clang folds it and the halving
  // with it, and then never sees the mode.)
  volatile float smallest_normal = std::bit_cast<float>(std::uint32_t{0x00800000u});
  volatile float half = 0.5f;
  volatile float halved = smallest_normal * half;
  const float result = halved;
  // Bits are compared, not floats: where subnormal operands are read as zero, a float comparison
  // could find 0 equal to the expected value and hide the very mode being tested.
  if (std::bit_cast<std::uint32_t>(result) == 0x00400000u) return {};
  return std::unexpected(NotIeeeMode(result));
}

}  // namespace orrvik_core::detgen
