#include "httpserver/tls/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::httpserver {
namespace {

struct Found {
  std::string type;
  std::string bytes;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& f, std::ostream* os) { *os << "{" << f.type << ", " << f.bytes << "}"; }

std::vector<Found> ReadAll(std::string_view input) {
  std::vector<Found> found;
  std::string_view rest = input;
  while (auto block = NextPemBlock(rest)) found.push_back({block->type, block->bytes});
  EXPECT_TRUE(rest.empty());
  return found;
}

TEST(Base64Test, DecodesStandardAlphabetWithFill) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGkh", "hi!"},
      {"aA==", "h"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAECAw==", std::string("\x00\x01\x02\x03", 4)},
      {"aGk", std::nullopt},       // not a whole group
      {"a===", std::nullopt},      // fill too long
      {"aG=k", std::nullopt},      // data after fill
      {"aGk=aGkh", std::nullopt},  // fill before the last group
      {"aG-_", std::nullopt},      // URL alphabet is not standard
      {"aG k", std::nullopt},      // blanks are the block reader's business
      {"====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

TEST(PemTest, ReadsWellFormedBlocks) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\n", {{"A", "hi"}}},
      {"no final line feed", "-----BEGIN A-----\naGk=\n-----END A-----", {{"A", "hi"}}},
      {"type with spaces",
       "-----BEGIN EC PRIVATE KEY-----\naGk=\n-----END EC PRIVATE KEY-----",
       {{"EC PRIVATE KEY", "hi"}}},
      {"CRLF and trailing blanks",
       "-----BEGIN A----- \t\r\naG\r\n k=\r\n-----END A----- \t\r\n",
       {{"A", "hi"}}},
      {"body split over lines with blanks",
       "-----BEGIN A-----\naG\n\t k\n=\n-----END A-----\n",
       {{"A", "hi"}}},
      {"empty body right after BEGIN", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"empty body on its own line", "-----BEGIN A-----\n\n-----END A-----\n", {{"A", ""}}},
      {"empty type", "-----BEGIN -----\naGk=\n-----END -----\n", {{"", "hi"}}},
      {"text around and between blocks",
       "notes\n-----BEGIN A-----\naGk=\n-----END A-----\nmore notes\n"
       "-----BEGIN B-----\naGkh\n-----END B-----\ntrailer",
       {{"A", "hi"}, {"B", "hi!"}}},
      {"blocks back to back",
       "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\naGkh\n-----END B-----\n",
       {{"A", "hi"}, {"B", "hi!"}}},
      {"nothing", "", {}},
      {"no block", "just text\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.name;
}

TEST(PemTest, ReadsHeaderLinesAndKeepsThemOutOfTheBody) {
  std::string_view rest =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
      "DEK-Info :  AES-128-CBC,00\n\naGk=\n-----END RSA PRIVATE KEY-----\n";
  auto block = NextPemBlock(rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  const std::vector<std::pair<std::string, std::string>> want = {{"Proc-Type", "4,ENCRYPTED"},
                                                                 {"DEK-Info", "AES-128-CBC,00"}};
  EXPECT_EQ(block->headers, want);
  EXPECT_EQ(block->bytes, "hi");
  EXPECT_TRUE(rest.empty());
}

// Malformed candidates are passed over silently and never hide a good block further down.
TEST(PemTest, PassesOverMalformedCandidates) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::vector<Found> want;
  };
  const std::string_view good = "-----BEGIN G-----\naGk=\n-----END G-----\n";
  const Case cases[] = {
      {"BEGIN not at line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"BEGIN line without closing dashes", "-----BEGIN A----\naGk=\n-----END A----\n", {}},
      {"text after BEGIN dashes", "-----BEGIN A-----x\naGk=\n-----END A-----x\n", {}},
      {"blank after CR on BEGIN line", "-----BEGIN A-----\r \naGk=\n-----END A-----\n", {}},
      {"no end line", "-----BEGIN A-----\naGk=\n", {}},
      {"end of other type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"end line with text after", "-----BEGIN A-----\naGk=\n-----END A-----x\n", {}},
      {"bad base64", "-----BEGIN A-----\naGk*\n-----END A-----\n", {}},
      {"headers then end without line feed", "-----BEGIN A-----\nK: v\n-----END A-----\n", {}},
      {"header at end of input", "-----BEGIN A-----\nK: v", {}},
      {"BEGIN at end of input", "-----BEGIN A-----", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(c.in), c.want) << c.name;
    // The same candidate followed by a good block: the good one is still found.
    std::string with_good(c.in);
    if (!with_good.empty() && with_good.back() != '\n') with_good += '\n';
    with_good += good;
    EXPECT_EQ(ReadAll(with_good), (std::vector<Found>{{"G", "hi"}})) << c.name << " + good";
  }
}

// The search resumes right after the failed candidate's BEGIN and header lines, so a block that
// starts inside what looked like its body is found.
TEST(PemTest, ResumesAfterTheLinesAlreadyRead) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"BEGIN right after a bad BEGIN line",
       "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", "hi"}}},
      {"BEGIN right after header lines",
       "-----BEGIN A-----\nK: v\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       {{"B", "hi"}}},
      {"nested inside a body that fails",
       "-----BEGIN A-----\nxx\n-----BEGIN B-----\naGk=\n-----END B-----\n-----END A-----\n",
       {{"B", "hi"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll(c.in), c.want) << c.name;
}

// Every way of cutting a well-formed file short leaves no block behind and no crash.
TEST(PemTest, TruncatedInputNeverYieldsAPartialBlock) {
  const std::string_view full = "-----BEGIN A-----\nK: v\n\naGkh\naGk=\n-----END A-----\n";
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto found = ReadAll(full.substr(0, n));
    // Only the cut inside the final line feed after the END line still holds the whole block.
    if (n >= full.size() - 1) {
      EXPECT_EQ(found, (std::vector<Found>{{"A", "hi!hi"}})) << n;
    } else {
      EXPECT_TRUE(found.empty()) << n;
    }
  }
}

}  // namespace
}  // namespace velmora::httpserver
