/*
 * Turns passwords into salted PBKDF2 verifiers and checks sign-in digests against them, with
 * OpenSSL doing the cryptography. A clear password first becomes MD5 hex text, and that text is
 * the input of PBKDF2, so a verifier made from a password and one made from its digest accept the
 * same sign-in. FromDigest and Parse are the two ways to a filled verifier, and both keep the
 * iterations in range and the hash at 32 bytes, which Verify relies on. ToString writes the text
 * that Parse reads back. Failures of OpenSSL raise std::runtime_error, bad arguments or text
 * std::invalid_argument.
 */
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qoro {

namespace {

constexpr char cScheme[] = "pbkdf2-sha256";
constexpr std::size_t cSaltBytes = 16;
constexpr std::size_t cHashBytes = 32;
// Bounds the time one check can take. The value also fits the int that OpenSSL takes and the eight
// digits that Parse allows.
constexpr std::uint32_t cMaxIterations = 10000000;

std::string ToHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Reads two digits per byte in either case: "4F" gives 4 * 16 + 15 = 79. Empty text and an odd
// number of digits are refused before bytes is touched; after a bad digit it holds the bytes
// decoded so far, so callers must drop it on false.
bool FromHex(const std::string& text, std::vector<unsigned char>& bytes) {
  if (text.empty() || text.size() % 2 != 0)
    return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0)
      return false;
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  return true;
}

// Hashes the characters of the digest text, not the bytes they stand for. An upper-case digest
// would therefore give another hash and fail to verify.
std::vector<unsigned char> Pbkdf2(const std::string& digest, const std::vector<unsigned char>& salt,
                                  std::uint32_t iterations) {
  std::vector<unsigned char> hash(cHashBytes);
  if (PKCS5_PBKDF2_HMAC(digest.data(), static_cast<int>(digest.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(hash.size()), hash.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return hash;
}

// Keeps empty parts, so "a$$b" gives "a", "" and "b", and a text without a dollar sign gives one
// part. Parse depends on this to count the fields and to notice an empty one.
std::vector<std::string> SplitDollar(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('$', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return parts;
    start = end + 1;
  }
}

}  // namespace

void RandomBytes(unsigned char* bytes, std::size_t count) {
  if (RAND_bytes(bytes, static_cast<int>(count)) != 1)
    throw std::runtime_error("The random generator failed");
}

std::string PasswordDigest(const std::string& password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(password.data(), password.size(), md, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  // MD5 yields 16 bytes, hence 32 digits.
  return ToHex(md, length);
}

TPasswordVerifier TPasswordVerifier::FromDigest(const std::string& digest,
                                                std::uint32_t iterations) {
  if (iterations == 0 || iterations > cMaxIterations)
    throw std::invalid_argument("Password hash iterations out of range");
  TPasswordVerifier verifier;
  verifier.FIterations = iterations;
  verifier.FSalt.resize(cSaltBytes);
  RandomBytes(verifier.FSalt.data(), verifier.FSalt.size());
  verifier.FHash = Pbkdf2(digest, verifier.FSalt, iterations);
  return verifier;
}

TPasswordVerifier TPasswordVerifier::FromPassword(const std::string& password,
                                                  std::uint32_t iterations) {
  return FromDigest(PasswordDigest(password), iterations);
}

TPasswordVerifier TPasswordVerifier::Parse(const std::string& text) {
  const std::vector<std::string> parts = SplitDollar(text);
  if (parts.size() != 4 || parts[0] != cScheme)
    throw std::invalid_argument("Password hash is not of the form pbkdf2-sha256$n$salt$hash");
  TPasswordVerifier verifier;
  // Eight digits at most keep std::stoul within range and still admit the maximum of 10000000. A
  // count such as 99999999 passes here and is refused by the range check below.
  if (parts[1].empty() || parts[1].size() > 8 ||
      parts[1].find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("Password hash has a bad iteration count");
  verifier.FIterations = static_cast<std::uint32_t>(std::stoul(parts[1]));
  if (verifier.FIterations == 0 || verifier.FIterations > cMaxIterations)
    throw std::invalid_argument("Password hash iterations out of range");
  if (!FromHex(parts[2], verifier.FSalt))
    throw std::invalid_argument("Password hash has a bad salt");
  // The exact length matters because Verify compares cHashBytes bytes of FHash. The salt may have
  // any length but zero.
  if (!FromHex(parts[3], verifier.FHash) || verifier.FHash.size() != cHashBytes)
    throw std::invalid_argument("Password hash has a bad hash value");
  return verifier;
}

bool TPasswordVerifier::Verify(const std::string& digest) const {
  // An empty FHash has no 32 bytes to compare, so this check must come before the comparison.
  if (Empty())
    return false;
  const std::vector<unsigned char> hash = Pbkdf2(digest, FSalt, FIterations);
  return CRYPTO_memcmp(hash.data(), FHash.data(), cHashBytes) == 0;
}

// For an empty verifier the count is 0 and both hex fields are empty, a text that Parse refuses.
std::string TPasswordVerifier::ToString() const {
  return std::string(cScheme) + "$" + std::to_string(FIterations) + "$" +
         ToHex(FSalt.data(), FSalt.size()) + "$" + ToHex(FHash.data(), FHash.size());
}

}  // namespace qoro
