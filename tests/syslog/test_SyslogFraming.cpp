/*
 * Drives SyslogFrameReader, which splits a syslog byte stream into messages, through a table of
 * streams fed whole, byte by byte, split in two and in random chunks, and checks that each
 * chunking gives the same messages, error text and feed and finish results. The first byte picks
 * octet counting for a digit or one message per line for "<". The reader holds an incomplete
 * message between feed calls, hands each message over as soon as it completes, and keeps its first
 * error for good. run() feeds the chunks, checks after each feed that the held buffer stays within
 * the limit plus one byte, then calls finish and reads error(). Further tests pin down the framing
 * choice, early refusal of overlong lengths and lines, sticky errors, feeding after finish and
 * bounded memory.
 */
#include "syslog/SyslogFraming.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;
using Norvale::SyslogFrameReader;

namespace {

using Messages = std::vector<std::string>;

// One table case: the stream, the reader's byte limit, and the expected messages, error text and
// whether the failure already shows in a feed call rather than only at finish.
struct StreamRow
{
    const char *name;
    // Largest message in bytes the reader is built with; a frame or line of exactly this many
    // bytes still passes, one more is refused.
    std::size_t limit;
    std::string stream;
    Messages messages; // everything handed over, by feed and by finish
    std::string error; // empty: none
    bool failsInFeed; // the error comes while feeding, not at the end of the stream
};

// Lets gtest print a case by its name instead of dumping a stream that may be 64 KiB long.
void PrintTo(const StreamRow &row, std::ostream *os)
{
    *os << row.name;
}

// What one run observed; feedOk is the AND of every feed result, so a single failing feed keeps it
// false.
struct Outcome
{
    Messages messages;
    std::string error;
    bool feedOk = true;
    bool finishOk = true;
};

/// Feeds the stream in chunks of the given sizes (the rest in one piece), then ends it.
Outcome run(const StreamRow &row, const std::vector<std::size_t> &chunks)
{
    // A fresh reader for each run, so nothing carries over between chunkings of the same row.
    SyslogFrameReader reader(row.limit);
    Outcome o;
    std::size_t at = 0;
    const auto feed = [&](std::size_t size) {
        // The feed call sits left of && so it still runs after an earlier feed failed; every later
        // feed must keep returning false.
        o.feedOk = reader.feed(row.stream.data() + at, size, o.messages) && o.feedOk;
        at += size;
        // What is held for an incomplete message stays within the limit (and a line's CR).
        EXPECT_LE(reader.heldCapacity(), row.limit + 1) << "after " << at << " bytes";
    };
    // Chunk sizes are clipped to what remains, and sizes left over once the stream is used up are
    // ignored.
    for (std::size_t size : chunks) {
        if (at >= row.stream.size())
            break;
        feed(std::min(size, row.stream.size() - at));
    }
    // Whatever the chunk list did not cover goes in one last feed, so an empty list feeds the
    // whole stream at once.
    if (at < row.stream.size())
        feed(row.stream.size() - at);
    // finish runs even after a failed feed; it must then fail too, because such a row expects a
    // non-empty error.
    o.finishOk = reader.finish(o.messages);
    o.error = reader.error();
    return o;
}

// Feeding fails exactly when failsInFeed is set, and finish succeeds exactly when no error is
// expected, so streams that end inside a frame fail only at finish.
void expectOutcome(const StreamRow &row, const Outcome &o)
{
    EXPECT_EQ(o.messages, row.messages);
    EXPECT_EQ(o.error, row.error);
    EXPECT_EQ(o.feedOk, !row.failsInFeed);
    EXPECT_EQ(o.finishOk, row.error.empty());
}

std::vector<StreamRow> streamRows()
{
    // Exactly 64 KiB and one byte more, for the cases right at and just past a 65,536-byte limit.
    const std::string k64(65536, 'k');
    const std::string k64plus(65537, 'k');
    // In octet counting the next length must follow a frame's body directly, so a line break,
    // space or letter there is read as a bad length. In line framing LF or NUL ends a message, one
    // CR just before it is dropped, empty messages are skipped, and a last unterminated line is
    // handed over at finish. Once lines are chosen, a later "5 abcde" is just a line.
    return {
        {"Empty", 8, "", {}, "", false},

        // Octet counting.
        {"OneFrame", 64, "8 <1>1 - x", {"<1>1 - x"}, "", false},
        {"ThreeFrames", 64, "3 abc1 x10 0123456789", {"abc", "x", "0123456789"}, "", false},
        {"FrameKeepsLineBreaksAndNul", 64, "8 a\nb\r\n\0c\n"s, {"a\nb\r\n\0c\n"s}, "", false},
        {"FrameMayStartWithAnything", 64, "4 \n<x 2 12", {"\n<x ", "12"}, "", false},
        {"LengthLeadingZero", 64, "05 hello", {}, "frame length has a leading zero", true},
        {"LengthZero", 64, "0 ", {}, "frame length is zero", true},
        {"LengthZeroThenLetter", 64, "0x", {}, "frame length is not a number", true},
        {"LeadingZeroAfterAFrame", 64, "1 a01 b", {"a"}, "frame length has a leading zero", true},
        {"NoSpaceAfterLength", 64, "12x", {}, "no space after the frame length", true},
        {"TabForSpace", 64, "3\tabc", {}, "no space after the frame length", true},
        {"LineBreakAfterFrame", 64, "3 abc\n3 def", {"abc"}, "frame length is not a number", true},
        {"LetterAfterFrame", 64, "3 abcx", {"abc"}, "frame length is not a number", true},
        {"SpaceAfterFrame", 64, "3 abc 3 def", {"abc"}, "frame length is not a number", true},
        {"FrameAtLimit", 16, "16 " + std::string(16, 'x'), {std::string(16, 'x')}, "", false},
        {"FrameOverLimit", 16, "17 " + std::string(17, 'x'), {}, "frame longer than the limit of 16 bytes", true},
        {"OneDigitOverLimit", 4, "5 abcde", {}, "frame longer than the limit of 4 bytes", true},
        {"OneDigitAtLimit", 4, "4 abcd", {"abcd"}, "", false},
        {"FrameOverLimitAfterGoodOnes", 16, "2 ab100 ", {"ab"}, "frame longer than the limit of 16 bytes", true},
        {"FrameAt64KiB", 65536, "65536 " + k64, {k64}, "", false},
        {"FrameOver64KiB", 65536, "65537 " + k64plus, {}, "frame longer than the limit of 65536 bytes", true},
        {"TenGiB", 65536, "10737418240 x", {}, "frame longer than the limit of 65536 bytes", true},
        {"ThirtyDigits", 65536, std::string(30, '9') + " x", {}, "frame longer than the limit of 65536 bytes", true},
        {"EndsInsideBody", 64, "3 abc5 ab", {"abc"}, "stream ended inside a frame", false},
        {"EndsInsideLength", 64, "3 abc12", {"abc"}, "stream ended inside a frame", false},
        {"EndsAfterLength", 64, "3 abc2 ", {"abc"}, "stream ended inside a frame", false},
        {"EndsAfterZero", 64, "0", {}, "stream ended inside a frame", false},

        // One message per line.
        {"Lines", 64, "<1>a\n<2>b\n", {"<1>a", "<2>b"}, "", false},
        {"CrLf", 64, "<1>a\r\n<2>b\r\n", {"<1>a", "<2>b"}, "", false},
        {"OnlyOneCrGoes", 64, "<1>a\r\r\n", {"<1>a\r"}, "", false},
        {"CrInsideKept", 64, "<1>a\rb\n", {"<1>a\rb"}, "", false},
        {"NulEnds", 64, "<1>a\0<2>b\0"s, {"<1>a", "<2>b"}, "", false},
        {"CrBeforeNulGoes", 64, "<1>a\r\0"s, {"<1>a"}, "", false},
        {"EmptyMessagesSkipped", 64, "<1>a\n\n\r\n\0\r\0<2>b\n\n"s, {"<1>a", "<2>b"}, "", false},
        {"LastLineWithoutLf", 64, "<1>a\n<2>b", {"<1>a", "<2>b"}, "", false},
        {"LastLineWithCrOnly", 64, "<1>a\n<2>b\r", {"<1>a", "<2>b"}, "", false},
        {"LastLineOnlyCr", 64, "<1>a\n\r", {"<1>a"}, "", false},
        {"FramingStaysLines", 64, "<1>a\n5 abcde\n", {"<1>a", "5 abcde"}, "", false},
        {"LineAtLimit", 8, "<1>45678\n", {"<1>45678"}, "", false},
        {"LineAtLimitWithCrLf", 8, "<1>45678\r\n", {"<1>45678"}, "", false},
        {"LineAtLimitWithCrAtEnd", 8, "<1>45678\r", {"<1>45678"}, "", false},
        {"LineAtLimitUnterminated", 8, "<1>45678", {"<1>45678"}, "", false},
        {"LineOverLimit", 8, "<1>456789\n", {}, "line longer than the limit of 8 bytes", true},
        {"LineOverLimitWithCr", 8, "<1>456789\r\n", {}, "line longer than the limit of 8 bytes", true},
        {"LineOverLimitTwoCrs", 8, "<1>45678\r\r\n", {}, "line longer than the limit of 8 bytes", true},
        {"LineOverLimitAfterGoodOne", 8, "<1>a\n<2>bcdefghij", {"<1>a"}, "line longer than the limit of 8 bytes", true},
        {"LineAt64KiB", 65536, "<" + k64.substr(1) + "\n", {"<" + k64.substr(1)}, "", false},
        {"LineOver64KiB", 65536, "<" + k64plus.substr(1) + "\n", {}, "line longer than the limit of 65536 bytes", true},

        // The first byte.
        {"StartsWithLetter", 64, "x <1>a\n", {}, "stream starts with neither a length nor \"<\"", true},
        {"StartsWithSpace", 64, " <1>a\n", {}, "stream starts with neither a length nor \"<\"", true},
        {"StartsWithLf", 64, "\n<1>a\n", {}, "stream starts with neither a length nor \"<\"", true},
        {"StartsWithNul", 64, "\0<1>a\n"s, {}, "stream starts with neither a length nor \"<\"", true},
    };
}

// Runs each stream row under four chunkings; since all must give the same outcome, the result may
// not depend on where the feeds split the bytes.
class FrameStream : public ::testing::TestWithParam<StreamRow>
{ };

TEST_P(FrameStream, AllAtOnce)
{
    expectOutcome(GetParam(), run(GetParam(), {}));
}

TEST_P(FrameStream, OneByteAtATime)
{
    const StreamRow &row = GetParam();
    // One chunk of size 1 for every byte.
    expectOutcome(row, run(row, std::vector<std::size_t>(row.stream.size(), 1)));
}

TEST_P(FrameStream, SplitInTwoAtEveryPoint)
{
    const StreamRow &row = GetParam();
    // Long streams: every point near the start and the end, and a spread between.
    const std::size_t n = row.stream.size();
    for (std::size_t at = 1; at < n; at = (at < 40 || at + 40 >= n) ? at + 1 : std::max(at + 997, n - 40)) {
        SCOPED_TRACE(at);
        // A one-element list splits the stream into that many bytes and the rest.
        expectOutcome(row, run(row, {at}));
    }
}

TEST_P(FrameStream, RandomChunks)
{
    const StreamRow &row = GetParam();
    // Fixed seed, so the chunkings repeat from run to run.
    std::mt19937 random(20240229);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> chunks;
        // The sizes add up to at least the stream length; run clips the last one.
        for (std::size_t total = 0; total < row.stream.size();) {
            // Mostly small chunks, now and then a large one.
            const std::size_t size = random() % 4 == 0 ? 1 + random() % 4096 : 1 + random() % 7;
            chunks.push_back(size);
            total += size;
        }
        // The printed chunk list lets a failing round be replayed.
        SCOPED_TRACE(::testing::PrintToString(chunks));
        expectOutcome(row, run(row, chunks));
    }
}

// Each test instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Streams, FrameStream, ::testing::ValuesIn(streamRows()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(SyslogFrameReader, ChoosesTheFramingFromTheFirstByte)
{
    struct Row
    {
        std::string_view first;
        SyslogFrameReader::Framing framing;
    };
    // Only the first byte decides: any digit, 0 included, picks octet counting and "<" picks
    // lines, while no bytes at all, or any other byte, leave the framing undecided.
    const Row rows[] = {
        {"", SyslogFrameReader::Framing::Undecided},      {"1", SyslogFrameReader::Framing::OctetCounting},
        {"9", SyslogFrameReader::Framing::OctetCounting}, {"0", SyslogFrameReader::Framing::OctetCounting},
        {"<", SyslogFrameReader::Framing::Lines},         {"x", SyslogFrameReader::Framing::Undecided},
    };
    for (const Row &row : rows) {
        SyslogFrameReader reader;
        Messages out;
        // The feed result is not checked here, only the framing it settled on.
        reader.feed(row.first.data(), row.first.size(), out);
        EXPECT_EQ(reader.framing(), row.framing) << row.first;
    }
}

TEST(SyslogFrameReader, RefusesALengthAsSoonAsItsDigitsPassTheLimit)
{
    // 10 GiB: "10737" is still within 65,536, "107374" is not; no data needs to follow.
    const std::string digits = "10737418240";
    SyslogFrameReader reader;
    Messages out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        reader.feed(&digits[i], 1, out);
        // Index 5 is the sixth digit, and "107374" is the first prefix above 65,536.
        EXPECT_EQ(reader.failed(), i >= 5) << "after " << digits.substr(0, i + 1);
    }
    EXPECT_EQ(reader.error(), "frame longer than the limit of 65536 bytes");
}

TEST(SyslogFrameReader, RefusesAnOverlongLineBeforeItsEnd)
{
    // A limit of 8 lets a line hold 8 bytes plus one trailing CR that might still be the first
    // half of CR LF.
    SyslogFrameReader reader(8);
    Messages out;
    const std::string line = "<1>4567";
    EXPECT_TRUE(reader.feed(line.data(), line.size(), out));
    EXPECT_TRUE(reader.feed("8", 1, out)); // 8 bytes: the limit
    EXPECT_TRUE(reader.feed("\r", 1, out)); // may still be CR LF
    EXPECT_FALSE(reader.feed("9", 1, out)); // cannot be
    EXPECT_EQ(reader.error(), "line longer than the limit of 8 bytes");
    // Nothing was handed over, because the 8-byte line never got its terminator.
    EXPECT_TRUE(out.empty());

    // Nine bytes that do not end in CR cannot become a message of eight.
    SyslogFrameReader second(8);
    EXPECT_FALSE(second.feed("<1>456789", 9, out));
    EXPECT_EQ(second.error(), "line longer than the limit of 8 bytes");
}

TEST(SyslogFrameReader, AnErrorStays)
{
    SyslogFrameReader reader;
    Messages out;
    const std::string bad = "1 ax";
    // "1 a" is a complete one-byte frame, and the "x" after it cannot start a length.
    EXPECT_TRUE(reader.feed(bad.data(), 3, out));
    EXPECT_FALSE(reader.feed(bad.data() + 3, 1, out));
    const std::string good = "1 b3 cde";
    // Once failed, every later feed returns false and hands over nothing, even for well-formed
    // frames.
    EXPECT_FALSE(reader.feed("1 b", 3, out));
    EXPECT_FALSE(reader.feed(good.data(), good.size(), out));
    EXPECT_FALSE(reader.finish(out));
    EXPECT_TRUE(reader.failed());
    // The error text stays the first one.
    EXPECT_EQ(reader.error(), "frame length is not a number");
    EXPECT_EQ(out, Messages{"a"});
}

TEST(SyslogFrameReader, FeedingAfterTheEndIsAnError)
{
    SyslogFrameReader reader;
    Messages out;
    EXPECT_TRUE(reader.feed("<1>a", 4, out));
    EXPECT_TRUE(reader.finish(out));
    EXPECT_TRUE(reader.finish(out)); // a second end changes nothing
    // After finish, any further byte is an error, even though the reader had not failed before.
    EXPECT_FALSE(reader.feed("\n", 1, out));
    EXPECT_EQ(reader.error(), "data after the end of the stream");
    EXPECT_EQ(out, Messages{"<1>a"});
}

TEST(SyslogFrameReader, MemoryDoesNotGrowWithTheMessages)
{
    // Many messages, each split across feeds so that it must be held, in both framings.
    for (const bool counted : {false, true}) {
        SCOPED_TRACE(counted);
        SyslogFrameReader reader;
        std::mt19937 random(7);
        std::string stream;
        std::size_t count = 0;
        for (int i = 0; i < 5000; ++i) {
            // Messages of 4 to 203 bytes: "<13>" plus 0 to 199 copies of one letter.
            const std::string message = "<13>" + std::string(random() % 200, char('a' + i % 26));
            // Counted messages get a decimal length and a space in front; lines get an LF after.
            stream += counted ? std::to_string(message.size()) + " " + message : message + "\n";
        }
        std::size_t most = 0;
        for (std::size_t at = 0; at < stream.size();) {
            // Chunks of 1 to 150 bytes, so most messages straddle a feed boundary and must be
            // held.
            const std::size_t size = std::min<std::size_t>(1 + random() % 150, stream.size() - at);
            // feed also takes a callable; here each message only bumps a count, so heldCapacity
            // measures the reader's own buffer and nothing else.
            ASSERT_TRUE(reader.feed(stream.data() + at, size, [&count](std::string_view) { ++count; }));
            at += size;
            most = std::max(most, reader.heldCapacity());
        }
        EXPECT_EQ(count, 5000u);
        EXPECT_LE(most, 2 * 204u); // the longest message, doubled as it grew; never the stream
        // Above zero shows that some message really was held between feeds.
        EXPECT_GT(most, 0u);
    }
}

TEST(SyslogFrameReader, HandsOverEachMessageAsItCompletes)
{
    SyslogFrameReader reader;
    std::vector<std::string> seen;
    const auto collect = [&seen](std::string_view m) { seen.emplace_back(m); };
    // The body "ab" is still short of its 3 bytes, so nothing is handed over yet.
    reader.feed("3 ab", 4, collect);
    EXPECT_TRUE(seen.empty());
    // The "c" completes "abc", and "2 de" is a whole frame within the same call.
    reader.feed("c2 de", 5, collect);
    EXPECT_EQ(seen, (Messages{"abc", "de"}));
}

} // namespace
