/*
 * Tests the SFTP framing and field codecs. nextPacket takes a length-prefixed packet off the front
 * of an inbox string. Reader parses fields out of a packet body and leaves its position alone when
 * a field cannot be read. Writer appends a whole framed packet to an output string. Test inputs
 * are built with sftptest::Enc or written as literal bytes.
 */
#include "sftp/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sftp/test_client.h"

namespace lanternwick::sftp {
namespace {

using namespace std::string_literals;

// refused true means nextPacket returned no value at all. Otherwise body holds the packet, and
// nullopt there means more bytes are needed.
struct FrameCase {  // body nullopt: still incomplete
  const char* name;
  std::string wire;
  std::optional<std::string> body;
  bool refused = false;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
class NextPacketTest : public testing::TestWithParam<FrameCase> {};

// However the bytes are cut on arrival, the outcome is the one for the whole.
TEST_P(NextPacketTest, SameOutcomeAtEveryCut) {
  const FrameCase& c = GetParam();
  // Every split point is tried, from an empty inbox up to the whole wire.
  for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
    std::string inbox = c.wire.substr(0, cut);
    auto got = nextPacket(inbox);
    // Only an "incomplete" outcome gets the rest appended and is retried. This relies on an
    // incomplete call leaving inbox intact, so appending rebuilds the full wire. A refusal or a
    // packet found at the cut must already match the expected outcome.
    if (got && !*got) {
      inbox += c.wire.substr(cut);
      got = nextPacket(inbox);
    }
    ASSERT_EQ(!got.has_value(), c.refused) << "cut at " << cut;
    if (got) { EXPECT_EQ(*got, c.body) << "cut at " << cut; }
  }
}

// The 4-byte big-endian length counts the body bytes, so "\0\0\0\2hi" frames "hi". In
// "leaves_the_next", the trailing bytes of a following frame must not change the first packet. A
// length of 0x00040000 (262144) is awaited, one more is refused, and zero is refused.
INSTANTIATE_TEST_SUITE_P(
    Frames, NextPacketTest,
    testing::Values(FrameCase{"whole", "\0\0\0\2hi"s, "hi"},
                    FrameCase{"leaves_the_next", "\0\0\0\1a\0\0"s, "a"},
                    FrameCase{"short", "\0\0\0\5hi"s, std::nullopt},
                    FrameCase{"zero", "\0\0\0\0"s, std::nullopt, true},
                    FrameCase{"at_cap", "\0\x04\0\0"s, std::nullopt},  // waits for 256 KiB
                    FrameCase{"over_cap", "\0\x04\0\1"s, std::nullopt, true},
                    FrameCase{"huge", "\xff\xff\xff\xff"s, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither String nor U64 fits the 6 bytes available, so both fail with Left unchanged. The
// following U32 still reads the intact length prefix 5.
TEST(ReaderTest, RefusedReadsConsumeNothing) {
  const std::string body = "\0\0\0\5ab"s;  // claims 5 bytes, has 2
  Reader r(body);
  EXPECT_FALSE(r.String(100));
  EXPECT_EQ(r.Left(), body.size());
  EXPECT_FALSE(r.U64());
  EXPECT_EQ(r.Left(), body.size());
  auto n = r.U32();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(r.Left(), 2u);
}

// Path and String both refuse a length above cap. Path also refuses an embedded NUL byte, which
// String returns unchanged. With length 0xffffffff and the same cap, only 3 bytes follow, so the
// read is refused rather than wrapping around the end.
TEST(ReaderTest, StringCapsAndNul) {
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t cap;
    std::optional<std::string> path;  // nullopt: refused
    std::optional<std::string> str;
  };
  const Case cases[] = {
      {"plain", "\0\0\0\3abc"s, 3, "abc", "abc"},
      {"empty", "\0\0\0\0"s, 3, "", ""},
      {"cap_plus_one", "\0\0\0\4abcd"s, 3, std::nullopt, std::nullopt},
      {"nul_inside", "\0\0\0\3a\0c"s, 3, std::nullopt, "a\0c"s},
      {"length_wraps", "\xff\xff\xff\xff"s "abc", 0xffffffffu, std::nullopt, std::nullopt},
      {"no_length", "\0\0"s, 3, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Reader p(c.body);
    auto path = p.Path(c.cap);
    EXPECT_EQ(path.has_value(), c.path.has_value()) << c.name;
    if (path && c.path) { EXPECT_EQ(*path, *c.path) << c.name; }
    // A refused Path must leave the Reader at its start.
    if (!path) { EXPECT_EQ(p.Left(), c.body.size()) << c.name; }
    Reader s(c.body);
    auto str = s.String(c.cap);
    EXPECT_EQ(str.has_value(), c.str.has_value()) << c.name;
    if (str && c.str) { EXPECT_EQ(*str, *c.str) << c.name; }
  }
}

// flags select every optional group, so the encoding holds size, uid/gid, permissions and both
// times. It then holds an extended section with a count of 2 and two name/value pairs, the last
// value empty. Every proper prefix must be refused with nothing consumed, so ReadAttrs parses
// everything before advancing.
TEST(ReaderTest, AttrsEveryFieldAndCutAtEveryByte) {
  Attrs a;
  a.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;
  a.size = 0x0102030405060708ull;
  a.uid = 7;
  a.gid = 8;
  a.permissions = 0100644;
  a.atime = 11;
  a.mtime = 12;
  sftptest::Enc e;
  e.Attr(a).U32(2).Str("k1").Str("v1").Str("k2").Str("");
  for (std::size_t cut = 0; cut < e.b.size(); ++cut) {
    Reader r(std::string_view(e.b).substr(0, cut));
    EXPECT_FALSE(r.ReadAttrs()) << "cut at " << cut;
    EXPECT_EQ(r.Left(), cut) << "cut at " << cut;
  }
  Reader r(e.b);
  auto got = r.ReadAttrs();
  ASSERT_TRUE(got);
  EXPECT_EQ(r.Left(), 0u);
  EXPECT_EQ(got->flags, a.flags);
  EXPECT_EQ(got->size, a.size);
  EXPECT_EQ(got->uid, 7u);
  EXPECT_EQ(got->gid, 8u);
  EXPECT_EQ(got->permissions, 0100644u);
  EXPECT_EQ(got->atime, 11u);
  EXPECT_EQ(got->mtime, 12u);
}

// The count claims 0xffffffff pairs but only one follows. ReadAttrs fails when the body runs out
// and consumes nothing.
TEST(ReaderTest, HugeExtendedCountEndsAtThePacketEnd) {
  sftptest::Enc e;
  e.U32(kAttrExtended).U32(0xffffffffu).Str("a").Str("b");
  Reader r(e.b);
  EXPECT_FALSE(r.ReadAttrs());
  EXPECT_EQ(r.Left(), e.b.size());
}

// Writer appends, so the leading "x" stays. The length 11 counts the type byte from kFxpStatus,
// the 4-byte 9, the 4-byte string length and the 2 bytes of "ok".
TEST(WriterTest, FramesWithTheBodyLength) {
  std::string out = "x";
  Writer w(out, kFxpStatus);
  w.U32(9);
  w.String("ok");
  w.Finish();
  EXPECT_EQ(out, "x\0\0\0\x0b\x65\0\0\0\x09\0\0\0\x02ok"s);
}

}  // namespace
}  // namespace lanternwick::sftp
