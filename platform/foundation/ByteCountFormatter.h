#pragma once
// Byte counts as people read them, in the platform's file style: decimal units (1 KB = 1000
// bytes), no fraction for bytes and KB, one digit for MB, two for GB and above, trailing zeros
// dropped ("Zero KB", "1 byte", "532 bytes", "15 KB", "15.3 MB", "6.5 GB", "4.68 GB").
#include <cstdint>
#include <string>

namespace platform::foundation {

std::string formatByteCountFileStyle(std::int64_t bytes);

}  // namespace platform::foundation
