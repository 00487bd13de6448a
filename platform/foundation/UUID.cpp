/*
 * Builds the text of a UUID by filling 16 bytes at random, fixing the version and variant bits,
 * then writing the bytes as hex.
 */
#include "platform/foundation/UUID.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace platform::foundation {

namespace {
// Fills the buffer from the kernel's generator; OpenSSL's generator where getrandom is missing.
void fillRandom(unsigned char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      // A call may return fewer bytes than asked for, so the next pass requests only the rest.
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done < count) RAND_bytes(bytes + done, static_cast<int>(count - done));
}
}  // namespace

std::string makeUUIDString() {
  unsigned char bytes[16];
  fillRandom(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Six random bits stay: 0xFF becomes 0xBF, so the first digit here is 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens follow 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace platform::foundation
