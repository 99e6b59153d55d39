// The console's listener, authentication and line protocol over real loopback TCP, and
// the pieces of the protocol on their own (line cutting, decoding, token comparison).
#include <gtest/gtest.h>

#include <sstream>

#include "core/base/log.h"
#include "tests/server/support/console.h"

namespace orrvik_server::rcon {
namespace {

using testing::ConsoleClient;
using testing::ConsoleHost;
using testing::kConsoleToken;

// A std::string copy, so that the tests can build lines with `+`.
const std::string kToken(kConsoleToken);

TEST(RconListener, TheGreetingIsExactly48BytesAndNothingFollows) {
  ConsoleHost host;
  ConsoleClient client(host.addr);
  // Each message ends with a line holding a single dot. The text has 45 characters, and its LF,
  // the dot and the last LF bring it to 48. raw() reads bytes without looking for that end, so the
  // marker itself is checked too.
  EXPECT_EQ(client.raw(48), "orrvik rcon. first line must be: auth <token>\n.\n");
  EXPECT_TRUE(client.quiet());
}

TEST(RconListener, AnythingButAnAuthLineFirstIsRefusedAndClosed) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  // Only `auth` in lower case followed by a space opens an auth line. A tab, other letter case or
  // no gap is refused even with the right token behind it.
  for (const std::string& first : {std::string("auth"), "auth\t" + kToken, "Auth " + kToken,
                                   "AUTH " + kToken, std::string("status"), "auth" + kToken}) {
    // Each try needs its own connection, because the first refused line ends the session.
    ConsoleClient client(host.addr);
    EXPECT_EQ(client.message(), kGreeting);
    EXPECT_EQ(client.ask(first), "error: authenticate first: auth <token>") << first;
    EXPECT_TRUE(client.closed()) << first;
  }
  // A client that never presented a token leaves no log line. Only a wrong token is logged as a
  // failed authentication.
  EXPECT_TRUE(capture.lines().empty());
}

TEST(RconListener, BlankLinesAreIgnoredAndTheAuthLineIsTrimmed) {
  ConsoleHost host;
  ConsoleClient client(host.addr);
  EXPECT_EQ(client.message(), kGreeting);
  // Blank lines of every kind of white space get no answer.
  client.send("\n\r\n \t \n\xC2\xA0\xE2\x80\x83\n");
  // The blank lines must not use up the single attempt: the auth line after them still succeeds.
  EXPECT_TRUE(client.quiet());
  // The extra spaces before the token, the spaces after it and the CR are all dropped before the
  // comparison.
  EXPECT_EQ(client.ask("auth   " + kToken + "  \r"), "ok: authenticated");
  client.send("\n  \n");
  EXPECT_TRUE(client.quiet());
  // Trimming covers Unicode white space: a no-break space stands before the command and an
  // ideographic space after it.
  EXPECT_EQ(client.ask("\xC2\xA0save\xE3\x80\x80"), "ok: save requested");
}

TEST(RconListener, AWrongTokenGetsOneAttemptAndIsLoggedWithoutTheToken) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  std::string last_byte = kToken;
  // Flipping the lowest bit keeps the length and changes only the last byte, so a comparison that
  // stopped early would let it through.
  last_byte.back() ^= 1;
  const std::string wrong[] = {kToken.substr(1), kToken + "x", last_byte, "x"};
  for (const std::string& token : wrong) {
    ConsoleClient client(host.addr);
    EXPECT_EQ(client.message(), kGreeting);
    EXPECT_EQ(client.ask("auth " + token), "error: bad token") << token;
    EXPECT_TRUE(client.closed()) << token;
  }
  // Each attempt logs exactly one warning, four in all.
  EXPECT_EQ(capture.count("warning RCON authentication failed"), std::size(wrong));

  // Earlier failures do not lock out a later client that has the right token.
  auto console = host.authenticated();
  EXPECT_TRUE(console->ask("status").starts_with("tick 0 | players 2/8 |"));
  // One of the wrong tokens was the real one with an `x` added, so logging what a client presented
  // would show up here.
  for (const std::string& line : capture.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST(RconToken, NeverShowsInAPrint) {
  const Token token(kToken);
  std::ostringstream out;
  out << token;
  EXPECT_EQ(out.str(), "Token(redacted)");
  // GoogleTest prints values in its failure messages, and dumps the bytes of a type it finds no
  // printer for, so its output is checked as well as the stream's.
  EXPECT_EQ(::testing::PrintToString(token), "Token(redacted)");
  EXPECT_EQ(token.debug(), "Token(redacted)");
  // Only the printed form is redacted. The token inside still compares as configured.
  EXPECT_TRUE(token.matches(kToken));
}

TEST(RconToken, MatchesOnlyTheSameBytes) {
  // The strings with a null byte are built with an explicit length, as a plain literal would end
  // at the null. They differ only in the third byte, so the comparison must not stop at a null.
  // The last pair differs only in the top bit, which a comparison of seven bits would miss.
  const struct {
    std::string presented;
    std::string configured;
    bool match;
  } cases[] = {
      {"abcdef", "abcdef", true},
      {"abcdeg", "abcdef", false},
      {"bbcdef", "abcdef", false},
      {"abcde", "abcdef", false},
      {"abcdefg", "abcdef", false},
      {"", "", true},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"\xFF\x80", "\xFF\x80", true},
      {"\x7F", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens_match(c.presented, c.configured), c.match) << c.presented;
  }
  // A configured token with white space at an end can never be presented: the auth line
  // is trimmed. An empty one admits nobody: a trimmed auth line has text after "auth ".
  EXPECT_EQ(auth_token_of("auth   tok en \xC2\xA0"), "tok en");
  EXPECT_EQ(auth_token_of(decode_line("auth   tok en  \r\n")), "tok en");
  // A bare `auth` gives no token at all instead of an empty one, which would match an empty
  // configured token.
  EXPECT_FALSE(auth_token_of("auth"));
  EXPECT_FALSE(auth_token_of("Auth x"));
}

TEST(RconListener, ALineOf8191BytesIsServedAnd8192BytesClosesWithoutReply) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto console = host.authenticated();
  // "help", padding and the LF make 8191 bytes.
  const std::string longest = "help" + std::string(8191 - 5, ' ') + "\n";
  // 4 letters, 8186 spaces and the LF. The assertion guards the arithmetic, since one byte more
  // would test the other side of the limit.
  ASSERT_EQ(longest.size(), 8191u);
  console->send(longest);
  EXPECT_EQ(console->message(), kHelpText);

  // One space more makes 4 + 8187 + 1 = 8192 bytes. The command is otherwise the same, so only the
  // length can decide.
  const std::string too_long = "help" + std::string(8192 - 5, ' ') + "\n";
  ASSERT_EQ(too_long.size(), 8192u);
  console->send(too_long);
  EXPECT_TRUE(console->closed());
  // The client may see the close before the server has written its log line, so the check polls.
  EXPECT_TRUE(testing::eventually([&] {
    return capture.contains("warning RCON session ended: RCON line too long peer=127.0.0.1:");
  }));

  // Without any LF, and before authentication, the limit holds too.
  ConsoleClient unauthenticated(host.addr);
  EXPECT_EQ(unauthenticated.message(), kGreeting);
  // The server cannot wait for an LF here: 8192 bytes without one must already end the session, or
  // a client that has not signed in could make the buffer grow without end.
  unauthenticated.send(std::string(8192, 'a'));
  EXPECT_TRUE(unauthenticated.closed());
  // The capture still holds the warning of the first session, so this one brings the count to 2.
  EXPECT_TRUE(testing::eventually(
      [&] { return capture.count("warning RCON session ended: RCON line too long") == 2; }));
}

TEST(RconListener, InvalidUtf8IsReplacedAndWhiteSpaceSplitsWords) {
  ConsoleHost host;
  auto console = host.authenticated();
  // The byte 0xFF never occurs in valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal
  // is split because `b` and `a` would otherwise be read as further digits of the escape.
  EXPECT_EQ(console->ask("kick \xFF"
                         "bad"),
            "error: no player named `\xEF\xBF\xBD"
            "bad`");
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. Only the first byte is replaced,
  // and 0x28 survives as `(`.
  EXPECT_EQ(console->ask("\xC3\x28"), "error: unknown command `\xEF\xBF\xBD(`; try `help`");
  // An ideographic space and an em space separate words as a space does.
  EXPECT_EQ(console->ask("kick\xE3\x80\x80"
                         "alice\xE2\x80\x83"
                         "be\tnice"),
            "ok: kicked alice");
  const auto kick = host.kicks->try_recv();
  ASSERT_TRUE(kick.has_value());
  // The tab between the last two words becomes one space, because the reason is joined again from
  // the split words.
  EXPECT_EQ(std::get<transport::endpoint::Kick>(*kick).reason, "be nice");
  // A no-break space is white space; a zero-width space is not.
  EXPECT_EQ(console->ask("kick \xE2\x80\x8B"
                         "alice"),
            "error: no player named `\xE2\x80\x8B"
            "alice`");
}

TEST(RconListener, ALastCommandWithoutLfBeforeTheHalfCloseIsAnswered) {
  ConsoleHost host;
  auto console = host.authenticated();
  console->send("save");
  // The half-close ends the sending side only. The server takes the end of the stream as the end
  // of the line, and the client can still read the reply.
  console->half_close();
  EXPECT_EQ(console->message(), "ok: save requested");
  EXPECT_TRUE(console->closed());
  EXPECT_EQ(host.engine->save_requests, 1);
}

TEST(RconListener, TwoConsolesAreServedAtOnce) {
  ConsoleHost host;
  auto first = host.authenticated();
  auto second = host.authenticated();
  // line() sends without reading the reply, so both commands are under way before either answer is
  // read. Reading them in reverse order shows that neither session waits for the other.
  first->line("save");
  second->line("mods");
  EXPECT_EQ(second->message(), "no mods loaded");
  EXPECT_EQ(first->message(), "ok: save requested");
}

TEST(RconListener, OnlyLoopbackAddressesAreBound) {
  ConsoleHost host;
  const char* refused[] = {"0.0.0.0:0", "192.168.1.10:0", "[::ffff:127.0.0.1]:0", "[::]:0",
                           "128.0.0.1:0"};
  for (const char* text : refused) {
    auto started = host.start(*SocketAddr::parse(text));
    // A port of 0 in the result means that nothing was bound.
    EXPECT_EQ(started.bound.port, 0) << text;
    const auto ended = started.ended.get();
    ASSERT_FALSE(ended.has_value()) << text;
    // The error kind shows that the address rule refused it, not a failed bind, so the result does
    // not depend on the addresses this machine has.
    EXPECT_TRUE(ended.error().is<rcon_error::NotLoopback>());
    EXPECT_EQ(ended.error().message(),
              fmt::format("RCON must bind a loopback address, not {}. Tunnel over SSH for remote "
                          "access; this protocol has no transport encryption.",
                          text));
  }

  // Anywhere in 127.0.0.0/8 serves.
  auto other = host.start(*SocketAddr::parse("127.0.0.2:0"));
  // The request asked for port 0, which lets the system choose, so a served listener reports
  // another number.
  ASSERT_NE(other.bound.port, 0);
  ConsoleClient client(other.bound);
  EXPECT_EQ(client.message(), kGreeting);
}

TEST(RconListener, TheIpv6LoopbackServesWhereTheSystemHasIt) {
  ConsoleHost host;
  auto started = host.start(*SocketAddr::parse("[::1]:0"));
  // A system without IPv6 must fail at the bind, not at the loopback rule. That case is skipped,
  // not failed.
  if (started.bound.port == 0) {
    const auto ended = started.ended.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(ended.error().is<rcon_error::Listen>());  // no IPv6 here
    GTEST_SKIP() << ended.error().message();
  }
  ConsoleClient client(started.bound);
  EXPECT_EQ(client.message(), kGreeting);
  EXPECT_EQ(client.ask("auth " + kToken), "ok: authenticated");
}

TEST(RconListener, TheLaunchLogsAListenerThatCannotStartAndTheEngineGoesOn) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  // launch hands back no result, so the log is the one place where these failures can be seen.
  launch(host.runtime(), *SocketAddr::parse("0.0.0.0:47999"), host.context);
  // The port of the running console is taken: the bind fails naming the address, with the
  // system's text.
  launch(host.runtime(), host.addr, host.context);
  EXPECT_TRUE(testing::eventually([&] {
    return capture.contains(
        "error RCON listener stopped: RCON must bind a loopback address, not 0.0.0.0:47999. "
        "Tunnel over SSH for remote access; this protocol has no transport encryption.");
  }));
  const std::string in_use = "error RCON listener stopped: remote console could not listen on " +
                             host.addr.text() + ": Address already in use";
  // The running host already holds this port, so the second bind gets the system's address-in-use
  // error.
  EXPECT_TRUE(testing::eventually([&] { return capture.contains(in_use); }));
  EXPECT_EQ(host.authenticated()->ask("save"), "ok: save requested");
}

TEST(RconListener, TheListenerLogsItsConfiguredAddressAndEndsOnTheStopFlag) {
  ConsoleHost host;
  orrvik_core::log::Capture capture;
  auto second = host.start(*SocketAddr::parse("127.0.0.1:0"));
  // The log shows the address as configured, with port 0, and not the port the system chose. The
  // line must be there by the time start returns.
  EXPECT_TRUE(capture.contains("info RCON listening on loopback addr=127.0.0.1:0"));
  auto open = host.authenticated();

  // The flag is set directly here, without a `stop` command, so the listener has to watch it on
  // its own.
  host.engine->control->stop = true;
  const auto ended = host.ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
  // Both listeners run on the same host's flag, so one stop ends the two of them.
  EXPECT_EQ(second.ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ConsoleClient late(host.addr);
  EXPECT_FALSE(late.connected());
  // A connection open before the stop stays served.
  EXPECT_EQ(open->ask("mods"), "no mods loaded");
  // An ordinary stop is no fault, so not even a warning may be logged.
  for (const std::string& line : capture.lines()) {
    EXPECT_FALSE(line.starts_with("error") || line.starts_with("warning")) << line;
  }
}

TEST(RconLineBuffer, CutsLinesAtTheLimit) {
  LineBuffer lines;
  EXPECT_EQ(lines.room(), kLineLimit);
  lines.append("one\ntwo\r\nthr");
  // Lines come out with their LF, and CR if there is one. Removing these is left to decode_line.
  EXPECT_EQ(std::get<std::string>(lines.next(false)), "one\n");
  EXPECT_EQ(std::get<std::string>(lines.next(false)), "two\r\n");
  EXPECT_TRUE(std::holds_alternative<LineBuffer::NeedMore>(lines.next(false)));
  // Taking out the two whole lines freed their space. Only the 3 bytes of `thr` still count
  // against the limit.
  EXPECT_EQ(lines.room(), kLineLimit - 3);
  EXPECT_EQ(std::get<std::string>(lines.next(true)), "thr");  // the last line of a stream
  // Once the rest is handed out, the end of the stream yields nothing more, and in particular no
  // empty last line.
  EXPECT_TRUE(std::holds_alternative<LineBuffer::NeedMore>(lines.next(true)));

  // 8191 bytes with the LF pass; the LF as 8192nd byte, or no LF in 8192, do not.
  LineBuffer longest;
  longest.append(std::string(8190, 'x') + "\n");
  EXPECT_EQ(std::get<std::string>(longest.next(false)).size(), 8191u);
  LineBuffer lf_too_late;
  lf_too_late.append(std::string(8191, 'x'));
  EXPECT_TRUE(std::holds_alternative<LineBuffer::NeedMore>(lf_too_late.next(false)));
  // At 8191 bytes there is room for one more, and the buffer still asks for it even though that
  // byte can no longer complete a line within the limit.
  EXPECT_EQ(lf_too_late.room(), 1u);
  lf_too_late.append("\n");
  EXPECT_TRUE(std::holds_alternative<LineBuffer::TooLong>(lf_too_late.next(false)));
  LineBuffer no_lf;
  // Of the 9000 bytes 8192 are kept, so a caller that ignores room() loses the rest.
  no_lf.append(std::string(9000, 'x'));  // only `room()` bytes are kept
  EXPECT_EQ(no_lf.room(), 0u);
  // A full buffer is too long even at the end of the stream, where a shorter rest would pass as
  // the last line.
  EXPECT_TRUE(std::holds_alternative<LineBuffer::TooLong>(no_lf.next(true)));
  // 8191 bytes cut short by the end of the stream are a last line.
  LineBuffer last;
  last.append(std::string(8191, 'x'));
  EXPECT_EQ(std::get<std::string>(last.next(true)).size(), 8191u);
}

TEST(RconLineBuffer, DecodesLossilyAndSplitsAtWhiteSpaceRuns) {
  // 0xF0 opens a four-byte sequence that 0x28 breaks off, and 0x8C is a continuation byte with
  // nothing before it, so each becomes one U+FFFD while both `(` stay. Only the ends are trimmed:
  // the two spaces after `kick` remain.
  EXPECT_EQ(decode_line("  \xC2\xA0kick  \xF0\x28\x8C\x28 x\r\n"),
            "kick  \xEF\xBF\xBD(\xEF\xBF\xBD( x");
  EXPECT_EQ(decode_line(" \t\r\n"), "");
  // A whole run of white space is one separator, even when it mixes a tab, the line separator
  // U+2028 and a space, so no empty words come out.
  EXPECT_EQ(split_words("kick  alice\t\xE2\x80\xA8 be  nice"),
            (std::vector<std::string>{"kick", "alice", "be", "nice"}));
  EXPECT_EQ(split_words("one"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(split_words("").empty());
  EXPECT_EQ(hex_to_32(std::string(64, 'A')),
            std::optional(std::array<std::uint8_t, 32>{
                0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}));
  // The length must be exactly 64: one digit less or more is refused, and so are 64 characters
  // with a `g` among them.
  EXPECT_FALSE(hex_to_32(std::string(63, 'a')));
  EXPECT_FALSE(hex_to_32(std::string(65, 'a')));
  EXPECT_FALSE(hex_to_32(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace orrvik_server::rcon
