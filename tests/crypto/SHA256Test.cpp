/*
 * Checks the SHA-256 class and its file helpers against published digests and against each other.
 * Text is hashed in one call or through repeated updates ended by finalize. Files go through
 * digestOfFile, or through updateFromFile into a hash already under way, and must match the
 * in-memory digest of the same bytes.
 */
#include "platform/crypto/SHA256.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempHome.h"

namespace {
using namespace platform::crypto;

TEST(SHA256, KnownDigests) {
  EXPECT_EQ(hexString(SHA256::hash("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexString(SHA256::hash("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  SHA256 h;
  // One million letters in pieces of 1000 bytes, which is 15 blocks of 64 and 40 bytes over, so a
  // partly filled block has to carry across updates.
  for (int i = 0; i < 1000; ++i) h.update(std::string(1000, 'a'));
  EXPECT_EQ(hexString(h.finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The hash starts over after finalize.
  h.update("abc");
  EXPECT_EQ(hexString(h.finalize()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SHA256, FileDigestIsTheDigestOfItsBytesForAnyChunkSize) {
  tessaly::testing::TempDir dir;
  std::string content;
  // The pattern repeats every 251 bytes, so a chunk of 4096 read twice or out of place changes the
  // digest.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 31 % 251);
  auto path = dir.path() / "data.bin";
  std::ofstream(path, std::ios::binary) << content;
  auto expected = SHA256::hash(content);
  // 7 leaves a last read of 5 bytes, 99999 leaves one byte, and 100000 is exactly the file's size.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{50000},
                            std::size_t{99999}, std::size_t{100000}, kDefaultFileChunkBytes}) {
    auto digest = digestOfFile(path, chunk);
    ASSERT_TRUE(digest) << chunk;
    EXPECT_EQ(*digest, expected) << chunk;
  }
  auto empty = dir.path() / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(hexString(*digestOfFile(empty)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// What was hashed before the file stays at its head: a resumed download's digest.
TEST(SHA256, UpdatingFromAFileContinuesTheHash) {
  tessaly::testing::TempDir dir;
  // 70000 bytes end 48 bytes into a block, which the file's first bytes must fill.
  std::string head(70000, 'h'), tail;
  for (int i = 0; i < 300000; ++i) tail += static_cast<char>(i * 7 % 253);
  std::ofstream(dir.path() / "tail", std::ios::binary) << tail;
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{300000}, kDefaultFileChunkBytes}) {
    SHA256 hash;
    hash.update(head);
    ASSERT_TRUE(updateFromFile(hash, dir.path() / "tail", chunk));
    EXPECT_EQ(hash.finalize(), SHA256::hash(head + tail)) << chunk;
  }
}

TEST(SHA256, MissingFileHasNoDigest) {
  tessaly::testing::TempDir dir;
  platform::foundation::Error error;
  EXPECT_FALSE(digestOfFile(dir.path() / "absent", kDefaultFileChunkBytes, &error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_FALSE(digestOfFile(dir.path()));  // a folder cannot be read as a file
}

}  // namespace
