#include "common/platform/sha512.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"

namespace {

using qc::platform::HashBlockSize;
using qc::platform::Sha512;
using qc::text::Base64Encode;

// Bytes i*31+7 mod 256: every byte value occurs, and no block repeats the one before it.
std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + 7) % 256);
  return data;
}

// The digest's base64 text with `data` fed in pieces of `piece` bytes (the last one shorter).
std::string DigestText(std::string_view data, std::size_t piece) {
  auto hash = Sha512::Start();
  if (!hash) return "start: " + hash.error().text;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    if (auto updated = hash->Update(data.substr(at, piece)); !updated) return "update: " + updated.error().text;
  }
  auto digest = hash->Finish();
  if (!digest) return "finish: " + digest.error().text;
  return Base64Encode(*digest);
}

struct DigestCase {
  std::size_t size;
  std::string text;  // openssl dgst -sha512 -binary | base64 -w0 of Pattern(size)
};

// Sizes at the edges of SHA-512's 128-byte block (where the padding spills into a second block
// or not) and of a 1 MiB read block.
const std::vector<DigestCase>& DigestCases() {
  static const std::vector<DigestCase> cases = {
      {0, "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
      {1, "Nl0Rod/mELYO+plhNtN6uK/ScVuMa8KFDcXmAFtwK7n1mw8wbsssQ+5ExCmWfUWENSTrL3wWqrm94ULuJotRxg=="},
      {127, "p6dVk4Jv031OYPYQHqu5+Ksc9NUxnryAUmbV2o3rUJfeGiNfxdnT1zxQrBAP/HUIn7RUZ0q2EjIJG9GcvcZzlg=="},
      {128, "3wB6CPOqrkfgyS74QOzUNkWuYJjIGfKkpmF07xzUnlxt/M8GFoleVwt1ZK9kHeWGPf+ficdSkT0wzw7PZ44WNQ=="},
      {129, "oQ6nabeYMbyjPp77KfxQHe1unIiIXQeay3buyqisWNaL3H4AEDBT4VGTUsDQZMh6zMPVU6YDnezCxPHnZn7veQ=="},
      {1048575, "LzSVv36NWRq2Mjx8SVCPnI+/wenArLZr0aZQ5vpPrzH/7LpiDiLSlhft31nJ6hJhaIQ5YDxBNamdoFZ7xycdjg=="},
      {1048576, "u9iL78qmq7BzVgmsNeHfu1q4Bk3KmO/9XUk8ywoCRM2I1aAehmlusX8OfAh/id1/BhYezv0XdqdN/GCifom8Bg=="},
      {1048577, "f2QYKJ6mQlrCV7/ot6/1Us76OHf8s+Xt511xxj6Rvwq8/p6aSXNxNDYzi/9goA0CpS0X98dnPY6S3BwuYeclCw=="},
  };
  return cases;
}

TEST(Sha512, DigestsAtBlockEdges) {
  for (const auto& c : DigestCases()) {
    const std::string data = Pattern(c.size);
    EXPECT_EQ(DigestText(data, std::max<std::size_t>(data.size(), 1)), c.text) << "size " << c.size << ", whole";
    EXPECT_EQ(DigestText(data, HashBlockSize), c.text) << "size " << c.size << ", in read blocks";
  }
}

TEST(Sha512, AnySplitGivesTheSameDigest) {
  const auto& last = DigestCases().back();
  const std::string data = Pattern(last.size);
  for (std::size_t piece : {std::size_t{7}, std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{4099},
                            HashBlockSize - 1, HashBlockSize + 1}) {
    EXPECT_EQ(DigestText(data, piece), last.text) << "pieces of " << piece;
  }
  // Byte by byte across the first block edges, with empty updates in between.
  const auto& c129 = DigestCases()[4];
  ASSERT_EQ(c129.size, 129u);
  auto hash = Sha512::Start();
  ASSERT_TRUE(hash) << hash.error().text;
  for (char byte : Pattern(c129.size)) {
    ASSERT_TRUE(hash->Update(std::string_view(&byte, 1)));
    ASSERT_TRUE(hash->Update({}));
  }
  auto digest = hash->Finish();
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(Base64Encode(*digest), c129.text);
}

TEST(Sha512, MovedDigestGoesOnAndFinishEndsIt) {
  const auto& c = DigestCases()[5];
  const std::string data = Pattern(c.size);
  auto started = Sha512::Start();
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(started->Update(std::string_view(data).substr(0, 1000)));

  Sha512 moved = std::move(*started);
  const auto update = started->Update("x");  // the moved-from object has no digest left
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text, "sha-512: the digest is already finished");
  const auto finish = started->Finish();
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().text, "sha-512: the digest is already finished");
  // A second digest alongside does not disturb the first.
  EXPECT_EQ(DigestText("", 1), DigestCases()[0].text);

  ASSERT_TRUE(moved.Update(std::string_view(data).substr(1000)));
  auto digest = moved.Finish();
  ASSERT_TRUE(digest) << digest.error().text;
  EXPECT_EQ(Base64Encode(*digest), c.text);
  EXPECT_FALSE(moved.Update("x"));
  EXPECT_FALSE(moved.Finish());
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string(1, '\0'), "AA=="},
      {"\xff\xfe", "//4="},
      {"\xfb\xff\xbf", "+/+/"},  // the two characters beyond letters and digits
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.text) << "bytes: " << qc::text::EscapeControls(c.bytes);
}

}  // namespace
