// Password verifiers of the stand-in identity service.
//
// Clients sign in with the MD5 digest of the password (32 lower-case hex
// digits), never the password itself. The service keeps neither: per user it
// keeps only a salted, slow hash of that digest, PBKDF2-HMAC-SHA256 with a
// random 16-byte salt, and checks a sign-in by hashing the digest it receives
// with the same salt and comparing in constant time.
//
// Text form (what a users file may hold instead of a clear password):
//
//   pbkdf2-sha256$<iterations>$<salt, hex>$<32-byte hash, hex>
//
// `qoro-identity --hash-password` prints such a text for a password read
// from standard input.
//
// Thread-safety: the functions are reentrant; a TPasswordVerifier is an
// immutable value once made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qoro {

// Iterations used unless a caller asks for another count (tests use fewer).
inline constexpr std::uint32_t cDefaultPasswordIterations = 100000;

// The MD5 digest of the text's bytes as 32 lower-case hex digits: what a
// client sends as "Password" on sign-in.
std::string PasswordDigest(const std::string& password);

class TPasswordVerifier {
 public:
  // An empty verifier: Verify is always false.
  TPasswordVerifier() = default;

  // A verifier of `digest` (the client's MD5 digest text) with a fresh
  // random salt. Raises std::runtime_error when the random generator or the
  // hash fails.
  static TPasswordVerifier FromDigest(const std::string& digest, std::uint32_t iterations);
  // A verifier of the clear password (its MD5 digest, as above).
  static TPasswordVerifier FromPassword(const std::string& password, std::uint32_t iterations);
  // Parses the text form. Raises std::invalid_argument with a message that
  // does not repeat the text when it is not well-formed.
  static TPasswordVerifier Parse(const std::string& text);

  // True when `digest` hashes to the stored hash; the comparison takes the
  // same time wherever the hashes differ. False for an empty verifier.
  bool Verify(const std::string& digest) const;
  bool Empty() const { return FHash.empty(); }
  std::uint32_t Iterations() const { return FIterations; }
  // The text form.
  std::string ToString() const;

 private:
  std::uint32_t FIterations = 0;
  std::vector<unsigned char> FSalt;
  std::vector<unsigned char> FHash;
};

// Fills `bytes` from OpenSSL's random generator; raises std::runtime_error
// when it fails.
void RandomBytes(unsigned char* bytes, std::size_t count);

}  // namespace qoro
