#include "core/trailer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/command_line.h"

namespace mox::launcher {
namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes& file, std::uint64_t zipOffset, std::uint64_t id) {
  const auto trailer = encodeTrailer(zipOffset, id);
  file.insert(file.end(), trailer.begin(), trailer.end());
}

// What the launcher reads of `file`: its last bytes, at most the search window.
TrailerSearch search(const Bytes& file) {
  const std::size_t n = std::min(file.size(), kSearchWindow);
  return findTrailer(std::span(file).last(n), file.size());
}

TEST(Trailer, SignatureBytes) {
  const std::array<unsigned char, 8> expected = {'M', 'O', 'X', 'P', 'K', 0x01, 0x00, 0x00};
  EXPECT_EQ(signature(), expected);
  const auto trailer = encodeTrailer(0x1122334455667788ULL, 3);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), trailer.begin()));
  EXPECT_EQ(trailer[8], 0x88);
  EXPECT_EQ(trailer[15], 0x11);
  EXPECT_EQ(trailer[16], 3);
}

TEST(Trailer, TheSignatureNearestTheEndNamesThePayload) {
  Bytes file(100, 'x');
  append(file, 10, 1);  // an older trailer, left inside the archive of a re-packed file
  file.resize(file.size() + 50, 'z');
  const std::uint64_t secondAt = file.size();
  append(file, 20, 0x0102030405060708ULL);

  const TrailerSearch found = search(file);
  ASSERT_TRUE(found.trailer);
  EXPECT_EQ(found.trailer->zipOffset, 20u);
  EXPECT_EQ(found.trailer->payloadId, 0x0102030405060708ULL);
  EXPECT_EQ(found.trailer->signatureOffset, secondAt);
  EXPECT_EQ(found.trailer->archiveLength(), secondAt - 20);
}

TEST(Trailer, ProblemsOfFilesThatAreNotPackagedRight) {
  struct Case {
    const char* name;
    Bytes file;
    TrailerProblem problem;
  };
  Bytes tooSmall(23, 0);
  const auto wanted = signature();
  std::memcpy(tooSmall.data(), wanted.data(), wanted.size());

  Bytes noSignature(4096, 'x');

  // The only trailer lies just before the last MiB: never searched.
  Bytes beyondWindow(64, 'x');
  append(beyondWindow, 0, 9);
  beyondWindow.resize(beyondWindow.size() + kSearchWindow - kTrailerSize + 1, 'y');

  // An archive said to start after its own signature would be copied with a wrapped length.
  Bytes offsetPastSignature(1000, 'x');
  append(offsetPastSignature, 1001, 9);

  for (const Case& c :
       {Case{"too small", tooSmall, TrailerProblem::tooSmall},
        Case{"no signature", noSignature, TrailerProblem::missingPayload},
        Case{"beyond 1 MiB", beyondWindow, TrailerProblem::missingPayload},
        Case{"offset past the signature", offsetPastSignature, TrailerProblem::missingPayload}}) {
    const TrailerSearch found = search(c.file);
    EXPECT_FALSE(found.trailer) << c.name;
    EXPECT_EQ(found.problem, c.problem) << c.name;
  }
}

TEST(Trailer, FoundAtBothEdgesOfTheSearchWindow) {
  // Signature at the first byte of the last MiB: the farthest the search goes.
  Bytes atWindowStart(10, 'x');
  append(atWindowStart, 0, 5);
  atWindowStart.resize(10 + kSearchWindow, 'y');
  const TrailerSearch far = search(atWindowStart);
  ASSERT_TRUE(far.trailer);
  EXPECT_EQ(far.trailer->signatureOffset, 10u);
  EXPECT_EQ(far.trailer->payloadId, 5u);

  // A file that is nothing but a trailer: an empty archive at offset 0.
  Bytes onlyTrailer;
  append(onlyTrailer, 0, 7);
  const TrailerSearch bare = search(onlyTrailer);
  ASSERT_TRUE(bare.trailer);
  EXPECT_EQ(bare.trailer->archiveLength(), 0u);
}

TEST(WindowsCommandLine, ArgumentsSplitBackAsGiven) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  for (const Case& c : {
           Case{R"(-xf)", R"(-xf)"},
           Case{R"()", R"("")"},
           Case{R"(C:\Users\A B\Temp\x.zip)", R"("C:\Users\A B\Temp\x.zip")"},
           // Backslashes before the closing quote would otherwise escape it.
           Case{R"(C:\A B\)", R"("C:\A B\\")"},
           Case{R"(say "hi")", R"("say \"hi\"")"},
           Case{R"(a\"b c)", R"("a\\\"b c")"},
           Case{R"(a\\b c)", R"("a\\b c")"},
       }) {
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.quoted) << c.argument;
  }
  EXPECT_EQ(windowsCommandLine({"-C", "C:\\A B"}), R"(-C "C:\A B")");
}

}  // namespace
}  // namespace mox::launcher
