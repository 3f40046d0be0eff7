/*
 * Makes and checks the values that tie a browser's request to its console session. A session id is
 * hashed into the request token, and SameSecret compares two such texts. CookieSafe escapes a text
 * so that ConsoleCookie, which joins its parts unescaped, can carry it. No state is kept between
 * calls.
 */
#include "service/console_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace qoro {

std::string ConsoleRequestToken(const std::string& session_id) {
  return HmacSha256Hex("Qoro console request token", session_id);
}

// SHA-256 gives 32 bytes, so the result has 64 characters, the high half of each byte first: 0xAF
// becomes "af".
std::string HmacSha256Hex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
           &length) == nullptr)
    throw Exception("The console token could not be made");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool SameSecret(const std::string& a, const std::string& b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string ConsoleCookie(const std::string& name, const std::string& value, bool secure,
                          bool expire) {
  std::string line = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
  if (secure)
    line += "; Secure";
  if (expire)
    line += "; Max-Age=0";
  return line;
}

std::string CookieSafe(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index kHex before its start;
    // unsigned, 0xE9 gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool SameOriginAsHost(const std::string& origin, const std::string& host) {
  if (host.empty())
    return false;
  for (const char* scheme : {"http://", "https://"}) {
    if (SameText(origin, std::string(scheme) + host))
      return true;
  }
  return false;
}

}  // namespace qoro
