// The update manifest: every refusal with its exact text, the array form, the signer
// decision and strict signatures, and version comparison.
#include "core/release/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/core/support/signing_key.h"

namespace {

using namespace orrvik_core::release;

// The 64 hex digits give exactly the 32 bytes that the key and hash checks demand. The value is
// mostly there for its form: the parse tests use it both as signing key and as artifact hash, and
// its letters give the upper-case test something to change.
constexpr std::string_view kHash =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using TestKey = orrvik_core::testing::SigningKey;

// Builds one artifact as JSON source. `size` and `urls` go in without quotes, so a caller can pass
// a number too large for the field or an object in place of the list. `name` and `hash` are put
// between quotes but not escaped, so a backslash in a name must arrive already doubled for JSON.
std::string artifact_json(std::string_view name = "client-0.5.0.tar.zst",
                          std::string_view size = "1000",
                          std::string_view urls = R"(["https://a/x"])",
                          std::string_view hash = kHash) {
  // fmt reads `{{` and `}}` as literal braces, so only the single pairs take an argument.
  return fmt::format(
      R"({{"target": "x86_64-unknown-linux-gnu", "name": "{}", "size": {}, "hash": "{}", "urls": {}}})",
      name, size, hash, urls);
}

/// A valid manifest document with some fields replaced (the text is spliced in as is).
struct Doc {
  // Each member holds JSON source rather than a value. A string therefore brings its own quotes,
  // as `version` does, while `schema` is a bare number; putting quotes around the latter would
  // test a type error instead of a wrong schema.
  std::string schema = "1";
  std::string version = "\"0.5.0\"";
  std::string key = std::string("\"") + std::string(kHash) + "\"";
  std::string next_key = "null";
  std::string artifacts = "[" + artifact_json() + "]";
  std::string text() const {
    return fmt::format(
        R"({{"schema": {}, "channel": "stable", "version": {}, "commit": "abc", "released": "2026-12-01", "protocol": 90, "key": {}, "next_key": {}, "notes": null, "artifacts": {}}})",
        schema, version, key, next_key, artifacts);
  }
};

// Folds both outcomes into one string, so acceptance and refusal are compared in the same way and
// an unexpected refusal shows its reason in the test output. "accepted" stands for success.
std::string parse_error(const std::string& text) {
  const auto parsed = Manifest::parse(text);
  return parsed ? "accepted" : parsed.error().message();
}

// Makes the argument the sole element of `artifacts`. It need not be an object: the refusal table
// also passes a two-element array and a bare string to reach the reader's length and type errors.
std::string with_artifact(std::string artifact) {
  Doc doc;
  doc.artifacts = "[" + std::move(artifact) + "]";
  return doc.text();
}

TEST(ManifestParse, ReadsEveryFieldAsWritten) {
  const auto parsed = Manifest::parse(Doc{}.text());
  // This has to be an ASSERT, because the lines below dereference `parsed`, which is undefined
  // when it holds an error.
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->schema, 1u);
  EXPECT_EQ(parsed->channel, "stable");
  EXPECT_EQ(parsed->version, "0.5.0");
  EXPECT_EQ(parsed->commit, "abc");
  EXPECT_EQ(parsed->released, "2026-12-01");
  EXPECT_EQ(parsed->protocol, 90u);
  EXPECT_EQ(parsed->key, kHash);
  // A JSON null leaves these two optional fields without a value; it is not read as an empty
  // string.
  EXPECT_FALSE(parsed->next_key);
  EXPECT_FALSE(parsed->notes);
  ASSERT_EQ(parsed->artifacts.size(), 1u);
  EXPECT_EQ(parsed->artifacts[0].target, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(parsed->artifacts[0].name, "client-0.5.0.tar.zst");
  EXPECT_EQ(parsed->artifacts[0].size, 1000u);
  EXPECT_EQ(parsed->artifacts[0].urls, std::vector<std::string>{"https://a/x"});
}

TEST(ManifestParse, ArrayFormReadsFieldsInDeclarationOrder) {
  // The ten positions are schema, channel, version, commit, released, protocol, key, next_key,
  // notes and artifacts; the inner array is target, name, size, hash and urls. Reordering the
  // fields changes what such a document means. The fourth position also shows that `commit` may be
  // null.
  const std::string text = fmt::format(
      R"([1, "beta", "1.2.3", null, "today", 7, "{}", null, "notes", [["t", "a.zip", 5, "{}", ["https://h/a.zip"]]]])",
      kHash, kHash);
  const auto parsed = Manifest::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->channel, "beta");
  EXPECT_EQ(parsed->protocol, 7u);
  EXPECT_EQ(parsed->notes, "notes");
  ASSERT_EQ(parsed->artifacts.size(), 1u);
  EXPECT_EQ(parsed->artifacts[0].name, "a.zip");
  EXPECT_EQ(parsed->artifacts[0].size, 5u);
}

TEST(ManifestParse, KeysInAnyOrderUnknownKeysAndUpperCaseHexAreAccepted) {
  // Upper-casing changes the letters and leaves the digits alone. The result serves as key, next
  // key and artifact hash, so all three are shown to take capitals.
  std::string upper(kHash);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The unknown key holds an array with an object in it, so the reader must skip a whole nested
  // value and still find the fields behind it. `commit` is left out entirely, which shows that
  // this field may be absent as well as null.
  const std::string text = fmt::format(
      R"({{"extra": {{"deep": [1, {{"x": null}}]}}, "artifacts": [{}], "notes": null, "key": "{}", "next_key": "{}", "protocol": 1, "released": "r", "version": "0.5.0", "channel": "c", "schema": 1}})",
      artifact_json("n", "1", R"(["https://a"])", upper), upper, upper);
  EXPECT_EQ(parse_error(text), "accepted");
}

// One row of the table below. The document and the expected message are owned strings because many
// are put together at run time; `what` only labels a failure.
struct Refusal {
  const char* what;
  std::string text;
  std::string message;
};

TEST(ManifestParse, RefusalsGiveTheirExactTexts) {
  // Pads a valid document with trailing spaces to exactly kMaxManifestBytes. The first case adds
  // one more space, so its size is the only thing wrong with it.
  const std::string at_limit = [] {
    std::string text = Doc{}.text();
    text.append(kMaxManifestBytes - text.size(), ' ');
    return text;
  }();
  // Carries two faults, an unsupported schema and a bad version. The expected message names the
  // schema, which fixes the order of the checks: a document of another schema is refused before
  // its other fields are judged.
  Doc schema2;
  schema2.schema = "2";
  schema2.version = "\"nope\"";
  Doc seventeen;
  seventeen.artifacts = "[";
  // Each of the 17 entries has an empty name and size 0, and both would be refused on their own.
  // That the message speaks of the count shows that the list's length is checked before its
  // entries are looked at.
  for (int i = 0; i < 17; ++i) seventeen.artifacts += (i ? "," : "") + artifact_json("", "0");
  seventeen.artifacts += "]";
  const auto version = [](std::string v) {
    Doc doc;
    doc.version = "\"" + v + "\"";
    return doc.text();
  };
  const auto key = [](std::string k) {
    Doc doc;
    doc.key = "\"" + k + "\"";
    return doc.text();
  };
  const auto next = [](std::string k) {
    Doc doc;
    doc.next_key = "\"" + k + "\"";
    return doc.text();
  };
  // Both strings are still pure hex, one digit short of 64 and one digit over, so nothing but the
  // length can cause their refusal.
  const std::string hash63(kHash.substr(1));
  const std::string hash65 = std::string(kHash) + "0";

  // The first rows break a rule of the manifest itself, the later ones fail in the JSON reader.
  // Reader positions count lines and columns from 1, and a wrong scalar is reported at its last
  // character: in `{"schema": "1"}` the value fills columns 12 to 14, so the error is at 14. A
  // wrong map is reported at its opening brace. Columns that depend on the helper's text are
  // computed from it, so the default document can change without breaking them. A type error is
  // raised at the value, before absent fields are noticed, which is why `{"notes": true}` does not
  // complain about `schema`.
  const std::vector<Refusal> cases = {
      {"one byte over the limit", at_limit + " ",
       "the manifest is 65537 bytes, over the 65536-byte limit"},
      {"schema before later faults", schema2.text(),
       "the manifest is schema 2, and this build reads 1"},
      {"17 artifacts before any artifact", seventeen.text(),
       "the manifest lists 17 builds, over the limit of 16"},
      {"two numbers", version("1.2"), "`1.2` is not a version"},
      {"four numbers", version("1.2.3.4"), "`1.2.3.4` is not a version"},
      {"letter", version("1.2.x"), "`1.2.x` is not a version"},
      {"minus", version("1.2.-3"), "`1.2.-3` is not a version"},
      {"empty", version(""), "`` is not a version"},
      {"leading space", version(" 1.2.3"), "` 1.2.3` is not a version"},
      {"lone plus", version("1.+.3"), "`1.+.3` is not a version"},
      {"overflow", version("4294967296.0.0"), "`4294967296.0.0` is not a version"},
      {"key of 63 digits", key(hash63), "the signing key is not 32 hex bytes"},
      {"key of 65 digits", key(hash65), "the signing key is not 32 hex bytes"},
      {"key not hex", key(std::string(63, 'a') + "g"), "the signing key is not 32 hex bytes"},
      {"next key of 63 digits", next(hash63), "the next key's hash is not 32 hex bytes"},
      {"size over 2^30", with_artifact(artifact_json("big", "1073741825")),
       "`big` is 1073741825 bytes, over the 1073741824-byte limit"},
      {"size 0", with_artifact(artifact_json("nil", "0")), "`nil` is empty"},
      {"hash of 65 digits", with_artifact(artifact_json("h", "1", R"(["https://a"])", hash65)),
       "`h` has no BLAKE3 hash"},
      {"no URLs", with_artifact(artifact_json("u", "1", "[]")),
       "`u` names 0 places to fetch it from; 1 to 4 are allowed"},
      {"five URLs before their scheme",
       with_artifact(artifact_json("u", "1", R"(["http://a","b","c","d","e"])")),
       "`u` names 5 places to fetch it from; 1 to 4 are allowed"},
      {"plain scheme", with_artifact(artifact_json("u", "1", R"(["https://a","http://b"])")),
       "`http://b` is not an https URL"},
      {"capital scheme", with_artifact(artifact_json("u", "1", R"(["HTTPS://b"])")),
       "`HTTPS://b` is not an https URL"},
      {"single slash", with_artifact(artifact_json("u", "1", R"(["https:/b/c/d"])")),
       "`https:/b/c/d` is not an https URL"},
      {"short URL", with_artifact(artifact_json("u", "1", R"(["https:/"])")),
       "`https:/` is not an https URL"},
      {"slash in name", with_artifact(artifact_json("a/b")), "`a/b` is not a plain file name"},
      {"backslash in name", with_artifact(artifact_json(R"(a\\b)")),
       R"(`a\b` is not a plain file name)"},
      {"leading dots", with_artifact(artifact_json("..zip")), "`..zip` is not a plain file name"},
      {"inner dots", with_artifact(artifact_json("a..b")), "`a..b` is not a plain file name"},
      {"empty name", with_artifact(artifact_json("")), "`` is not a plain file name"},
      // The reader's own refusals.
      {"empty document", "",
       "the manifest could not be read: unexpected end of input; expected "
       "'[', '{', or a literal at line 1 column 0"},
      {"blank document", " \n ",
       "the manifest could not be read: unexpected end of input; "
       "expected '[', '{', or a literal at line 2 column 1"},
      {"duplicate field", "{\"schema\": 1,\n  \"version\": \"1.0.0\",\n  \"version\": \"2.0.0\"}",
       "the manifest could not be read: duplicate field `version` at line 3 column 11"},
      {"missing field", R"({"schema": 1})",
       "the manifest could not be read: missing field `channel` at line 1 column 13"},
      {"trailing characters", Doc{}.text() + " x",
       fmt::format("the manifest could not be read: trailing characters at line 1 column {}",
                   Doc{}.text().size() + 2)},
      {"second value", Doc{}.text() + "\n{}",
       "the manifest could not be read: trailing characters at line 2 column 1"},
      {"short manifest array", R"([1, "c", "1.0.0"])",
       "the manifest could not be read: invalid length 3, expected struct Manifest with 10 "
       "elements at line 1 column 17"},
      {"long manifest array",
       fmt::format(R"([1, "c", "1.0.0", null, "r", 1, "{}", null, null, [], 5])", kHash),
       fmt::format("the manifest could not be read: invalid length 11, expected struct Manifest "
                   "with 10 elements at line 1 column {}",
                   std::string(R"([1, "c", "1.0.0", null, "r", 1, "")").size() + 64 + 19)},
      {"short artifact array", with_artifact(R"(["t", "n"])"),
       "the manifest could not be read: invalid length 2, expected struct Artifact with 5 "
       "elements at line 1 column " +
           std::to_string(with_artifact(R"(["t", "n"])").size() - 2)},
      {"manifest of the wrong type", "5",
       "the manifest could not be read: invalid type: integer `5`, expected struct Manifest at "
       "line 1 column 1"},
      {"artifact of the wrong type", with_artifact(R"("x")"),
       "the manifest could not be read: invalid type: string \"x\", expected struct Artifact at "
       "line 1 column " +
           std::to_string(with_artifact(R"("x")").size() - 2)},
      {"schema as text", R"({"schema": "1"})",
       "the manifest could not be read: invalid type: string \"1\", expected u32 at line 1 "
       "column 14"},
      {"schema with a fraction", R"({"schema": 1.0})",
       "the manifest could not be read: invalid type: floating point `1.0`, expected u32 at line "
       "1 column 14"},
      {"schema with an exponent", R"({"schema": 1e0})",
       "the manifest could not be read: invalid type: floating point `1e0`, expected u32 at line "
       "1 column 14"},
      {"negative schema", R"({"schema": -1})",
       "the manifest could not be read: invalid value: integer `-1`, expected u32 at line 1 "
       "column 13"},
      {"schema past 32 bits", R"({"schema": 4294967296})",
       "the manifest could not be read: invalid value: integer `4294967296`, expected u32 at "
       "line 1 column 21"},
      {"size past 64 bits", with_artifact(artifact_json("n", "18446744073709551616")),
       "the manifest could not be read: invalid type: floating point `18446744073709551616`, "
       "expected u64 at line 1 column " +
           std::to_string(with_artifact(artifact_json("n", "18446744073709551616"))
                              .find("18446744073709551616") +
                          20)},
      {"URL that is a number", with_artifact(artifact_json("n", "1", "[1]")),
       "the manifest could not be read: invalid type: integer `1`, expected a string at line 1 "
       "column " +
           std::to_string(with_artifact(artifact_json("n", "1", "[1]")).find("[1]") + 2)},
      {"urls as an object", with_artifact(artifact_json("n", "1", "{}")),
       "the manifest could not be read: invalid type: map, expected a sequence at line 1 "
       "column " +
           std::to_string(with_artifact(artifact_json("n", "1", "{}")).find("{}}") + 1)},
      {"notes as a boolean", R"({"notes": true})",
       "the manifest could not be read: invalid type: boolean `true`, expected a string at line "
       "1 column 14"},
      {"byte-order mark", "\xEF\xBB\xBF" + Doc{}.text(),
       "the manifest could not be read: expected value at line 1 column 1"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the messages that changed,
  // each with its label.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.what;
  }
}

// The counterpart of the refusal table: each value here is the largest one allowed, and the table
// holds the next one up, such as 1073741824 bytes here against 1073741825 there. Together they pin
// each limit from both sides.
TEST(ManifestParse, LimitsAreInclusive) {
  std::string text = Doc{}.text();
  // The padding counts towards the size although the parser ignores it. The subtraction is
  // unsigned, so the default document must stay shorter than the limit.
  text.append(kMaxManifestBytes - text.size(), '\n');
  EXPECT_EQ(parse_error(text), "accepted");
  EXPECT_EQ(parse_error(with_artifact(artifact_json("n", "1073741824"))), "accepted");
  EXPECT_EQ(parse_error(with_artifact(
                artifact_json("n", "1", R"(["https://a","https://b","https://c","https://d"])"))),
            "accepted");
  Doc sixteen;
  sixteen.artifacts = "[";
  // The sixteen entries are identical, so this also shows that repeated names and targets are not
  // refused.
  for (int i = 0; i < 16; ++i) sixteen.artifacts += (i ? "," : "") + artifact_json();
  sixteen.artifacts += "]";
  EXPECT_EQ(parse_error(sixteen.text()), "accepted");
}

TEST(ManifestParse, NestingStopsAtItsDepth) {
  // The enclosing object is the first level, hence one bracket fewer than `depth`. The text is
  // cheap to write but valid at any depth of 1 or more, so only the reader's limit can stop it.
  const auto nested = [](std::size_t depth) {
    // An unknown key holding arrays nested to `depth` levels in all.
    return R"({"x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // At 128 levels the value is read and skipped, and the reader gets as far as noticing the absent
  // field at the closing brace: 6 characters of `{"x": `, 127 opening and 127 closing brackets and
  // the brace make column 261.
  EXPECT_EQ(parse_error(nested(128)),
            "the manifest could not be read: missing field `schema` at "
            "line 1 column 261");
  // One level more is refused at the bracket that opens it: 6 characters plus 128 brackets is
  // column 134. The 60000-bracket text below stays under the byte limit, so it too is refused for
  // its depth and not its size.
  EXPECT_EQ(parse_error(nested(129)),
            "the manifest could not be read: recursion limit exceeded at line 1 column 134");
  // Far past the limit: refused at the limit, without descending.
  EXPECT_EQ(parse_error(R"({"x": )" + std::string(60000, '[')),
            "the manifest could not be read: recursion limit exceeded at line 1 column 134");
}

TEST(ManifestParts, ReadsThreeUnsignedNumbers) {
  // Each number may have one leading plus sign and leading zeros, so `02` is 2.
  EXPECT_EQ(parts("+1.02.3"), (std::array<std::uint32_t, 3>{1, 2, 3}));
  // The largest 32-bit value is still read; one more, in the list below, is refused rather than
  // wrapped round to 0.
  EXPECT_EQ(parts("4294967295.0.0"), (std::array<std::uint32_t, 3>{4294967295u, 0, 0}));
  // The list covers too few and too many numbers, white space at either end, doubled or negative
  // signs, an empty number, a sign without digits, overflow and plain text.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.x", "1.2.-3", "", " 1.2.3", "1.2.3 ", "++1.2.3",
                          "-1.2.3", "1..3", "+.1.2", "4294967296.0.0", "dev"}) {
    EXPECT_FALSE(parts(bad)) << bad;
  }
}

TEST(ManifestHex, ReadsExactlyTwoDigitsPerByte) {
  // Eight digits in mixed case plus 56 zeros make the required 64, so this one string covers both
  // letter cases and the byte order: the first pair of digits becomes byte 0.
  const auto bytes = hex_to_array<32>("00FF10a0" + std::string(56, '0'));
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[1], 0xff);
  EXPECT_EQ((*bytes)[2], 0x10);
  EXPECT_EQ((*bytes)[3], 0xa0);
  EXPECT_FALSE(hex_to_array<32>(std::string(63, '0')));
  EXPECT_FALSE(hex_to_array<32>(std::string(65, '0')));
  // This string has the right length of 64, so only the space can be the reason for its refusal;
  // white space is not skipped as padding.
  EXPECT_FALSE(hex_to_array<32>(std::string(62, '0') + " 0"));
}

TEST(ManifestNewerThan, ComparesNumbersMajorFirst) {
  // Only the version matters to the comparison, so the rest of the manifest stays at its defaults.
  const auto offering = [](std::string version) {
    Manifest m;
    m.version = std::move(version);
    return m;
  };
  // As text, "0.4.10" would sort before "0.4.2"; compared as numbers, 10 is greater than 2. The
  // next line shows that a higher major number outweighs larger numbers after it.
  EXPECT_TRUE(offering("0.4.10").newer_than("0.4.2"));
  EXPECT_TRUE(offering("1.0.0").newer_than("0.99.99"));
  // "dev" is not a version, as the test of `parts` shows, and an installed version of that kind
  // counts as older than the one offered.
  EXPECT_TRUE(offering("0.0.1").newer_than("dev"));
  // An equal version is refused as well: the offer must be strictly newer, or the same release
  // would be installed again.
  const auto same = offering("0.4.2").newer_than("0.4.2");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "the manifest offers 0.4.2, which is not newer than the installed 0.4.2");
  // These read as 0.4.1 and 0.4.2, so the refusal comes from the numbers, while the message quotes
  // both versions exactly as they were written.
  const auto older = offering("+0.4.1").newer_than("0.04.2");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(),
            "the manifest offers +0.4.1, which is not newer than the installed 0.04.2");
}

class ManifestVerify : public ::testing::Test {
 protected:
  // The three keys play fixed parts: `trusted` is the one handed to each verification, `successor`
  // is accepted only through its recorded hash, and `stranger` is accepted by neither route.
  TestKey trusted{1};
  TestKey successor{2};
  TestKey stranger{3};

  // Only names the key in the document and signs nothing. The test makes the signature from the
  // returned text, which lets it pair a document with a signature from a different key.
  std::string signed_by(const TestKey& key) const {
    Doc doc;
    doc.key = "\"" + key.hex() + "\"";
    return doc.text();
  }
  // Leaving out `next` means that no successor hash has been recorded, so the trusted key is the
  // only one that can pass.
  std::string verify_error(std::string_view text, std::span<const std::uint8_t> sig,
                           std::optional<std::string_view> next = std::nullopt) const {
    const auto verified = Manifest::verify(text, sig, trusted.public_key, next);
    return verified ? "accepted" : verified.error().message();
  }
};

TEST_F(ManifestVerify, TrustedKeyOverTheExactBytes) {
  const std::string text = signed_by(trusted);
  const auto sig = trusted.sign(text);
  EXPECT_EQ(verify_error(text, sig), "accepted");
  // One byte of white space more, the same signature.
  EXPECT_EQ(verify_error(text + " ", sig), "the manifest is not signed by a key this build trusts");
  // A signature is 64 bytes; a shorter one must be turned down as a bad signature, not read past
  // its end.
  EXPECT_EQ(verify_error(text, std::span(sig).first(63)),
            "the manifest is not signed by a key this build trusts");
  // Signed by another key while naming the trusted one.
  EXPECT_EQ(verify_error(text, stranger.sign(text)),
            "the manifest is not signed by a key this build trusts");
}

TEST_F(ManifestVerify, SuccessorOnlyWhenItsHashWasRecorded) {
  const std::string text = signed_by(successor);
  const auto sig = successor.sign(text);
  // The hash is taken over the raw public key bytes, not over the hex text that the manifest
  // carries.
  const std::string recorded = blake3_hex(successor.public_key);
  std::string upper = recorded;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(verify_error(text, sig, recorded), "accepted");
  EXPECT_EQ(verify_error(text, sig, upper), "accepted");
  // The signature is still valid here, and only the recorded hash is gone. The message therefore
  // blames the key, whereas a bad signature under an accepted key gets the "not signed" text.
  EXPECT_EQ(verify_error(text, sig), "the manifest was signed by an unexpected key");
  // A recorded hash of 65 digits matches nothing; it is not cut down to its first 64.
  EXPECT_EQ(verify_error(text, sig, recorded + "0"),
            "the manifest was signed by an unexpected key");
  // A recorded successor admits that one key and does not open the way for others, even with a
  // valid signature.
  const std::string other = signed_by(stranger);
  EXPECT_EQ(verify_error(other, stranger.sign(other), recorded),
            "the manifest was signed by an unexpected key");
  // The manifest's own next_key has no say.
  Doc doc;
  doc.key = "\"" + stranger.hex() + "\"";
  doc.next_key = "\"" + blake3_hex(stranger.public_key) + "\"";
  const std::string self_announced = doc.text();
  EXPECT_EQ(verify_error(self_announced, stranger.sign(self_announced)),
            "the manifest was signed by an unexpected key");
}

TEST_F(ManifestVerify, KeysOffTheCurveAndSmallOrderPartsAreRefused) {
  // y = 2 is not the y of any curve point.
  std::string off_curve = "02" + std::string(62, '0');
  Doc doc;
  doc.key = "\"" + off_curve + "\"";
  // The 64 zero bytes have the length of a signature, yet the message is about the key: the choice
  // of key is made before the signature is judged.
  EXPECT_EQ(verify_error(doc.text(), std::vector<std::uint8_t>(64)),
            "the manifest was signed by an unexpected key");

  // A non-canonical S (S + L) over a valid signature is refused.
  const std::string text = signed_by(trusted);
  // In an Ed25519 signature the first 32 bytes are R and the last 32 are S, lowest byte first, so
  // the loop below changes only S.
  auto sig = trusted.sign(text);
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds byte by byte from the lowest. A sum is at most 255 + 255 + 1 = 511, so the carry is 0 or
  // 1; for example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. Nothing is carried out of the
  // last byte, because S is below L and twice L still fits in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S and S + L give the same multiple of the base point, so the signature equation still holds.
  // Only a check that S is below L refuses this, and without it one message would have several
  // valid signatures.
  EXPECT_EQ(verify_error(text, sig), "the manifest is not signed by a key this build trusts");

  // A small-order R (the neutral point) with S = 0.
  std::vector<std::uint8_t> small_r(64, 0);
  small_r[0] = 1;
  EXPECT_EQ(verify_error(text, small_r), "the manifest is not signed by a key this build trusts");
}

TEST_F(ManifestVerify, SmallOrderKeyAcceptedAsSuccessorStillFailsItsSignature) {
  // The neutral point is on the curve, so it is a key; a signature under it that would pass
  // a lax check (R = neutral point, S = 0) is refused.
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  Doc doc;
  // These digits must spell the same bytes as `neutral`, because its hash is passed below as the
  // recorded successor. If they differed, the key would be refused and the signature never
  // reached.
  doc.key = "\"01" + std::string(62, '0') + "\"";
  const std::string text = doc.text();
  std::vector<std::uint8_t> sig(64, 0);
  sig[0] = 1;
  // With a neutral key, a neutral R and S = 0, both sides of the signature equation are the
  // neutral point whatever the message. The expected text is the one for a bad signature, which
  // shows that the key was accepted and the strict check did the refusing.
  EXPECT_EQ(verify_error(text, sig, blake3_hex(neutral)),
            "the manifest is not signed by a key this build trusts");
}

TEST_F(ManifestVerify, ParseFailuresComeFirst) {
  Doc doc;
  doc.schema = "3";
  // The document names an untrusted key and the signature is empty, yet the schema is reported:
  // parsing comes before both the key decision and the signature check.
  EXPECT_EQ(verify_error(doc.text(), {}), "the manifest is schema 3, and this build reads 1");
}

}  // namespace
