// The docker-credential-helpers protocol's JSON as docker-credential-pwprotect
// reads and writes it: what the clients send reads back whole, every defect
// is refused with its fault and place, and the answers escape what JSON needs.

#include "docker_credential_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The view borrows the text and copies nothing. With a temporary as its argument, as in
// Bytes(Str(json)), it is good only until the end of that full expression, so it must go straight
// into the parser and never into a variable.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies by length and not up to a zero byte, so a secret such as "a\0b" keeps its three bytes in
// the comparison.
std::string Str(const SecureString& text) { return {text.data(), text.size()}; }

TEST(DockerCredentialInput, ReadsWhatTheClientsWrite) {
  struct Row {
    const char* name;
    std::string json;
    std::string server, user, secret;
  };
  const Row rows[] = {
      // Go's encoder, as docker-credential-helpers/client writes a store.
      {"go_encoder",
       "{\"ServerURL\":\"127.0.0.1:5000\",\"Username\":\"alice\",\"Secret\":\"hunter2\"}\n",
       "127.0.0.1:5000", "alice", "hunter2"},
      // Members in any order, white space of JSON's four kinds around them.
      {"order_and_space",
       " \t\r\n{ \"Secret\" : \"\" ,\n\"Username\":\"u\",\"ServerURL\":\"r\" }\r\n", "r", "u", ""},
      // Go escapes <, > and & (HTML safety) and U+2028; all read back.
      {"go_html_escapes",
       R"({"ServerURL":"a\u003cb\u003e\u0026","Username":"u","Secret":"\u2028"})", "a<b>&", "u",
       "\xE2\x80\xA8"},
      // Every short escape, and a surrogate pair for U+1F600.
      {"escapes", R"({"ServerURL":"s","Username":"u","Secret":"\"\\\/\b\f\n\r\t\ud83d\ude00"})",
       "s", "u", "\"\\/\b\f\n\r\t\xF0\x9F\x98\x80"},
      // A zero character is a byte like any other in the secret.
      {"zero_in_secret", R"({"ServerURL":"s","Username":"u","Secret":"a\u0000b"})", "s", "u",
       std::string("a\0b", 3)},
      // UTF-8 as it is, upper-case hex digits.
      {"utf8_and_hex_case",
       "{\"ServerURL\":\"r\xC3\xA9g\",\"Username\":\"J\\u00C9\",\"Secret\":\"x\"}", "r\xC3\xA9g",
       "J\xC3\x89", "x"},
  };
  // A failed ASSERT leaves the whole test, not just the row, because value() may be read only
  // after a successful parse. Rows after the failing one are then not run; the trace names the
  // row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = ParseDockerCredentials(Bytes(row.json));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().serverUrl, row.server);
    EXPECT_EQ(read.value().username, row.user);
    EXPECT_EQ(Str(read.value().secret), row.secret);
  }
}

TEST(DockerCredentialInput, RefusesEachDefect) {
  using F = DockerInputFault;
  // Offsets count bytes from 0. A syntax fault points at the byte that cannot be there, or at the
  // end of an input that stops early. A bad escape points at its backslash, a wrong value at its
  // first byte, an unknown or repeated key at its opening quote, and a missing key just past the
  // closing brace. Faults found in the input or a value as a whole, such as bad UTF-8 or an empty
  // user, carry 0 and no key.
  struct Row {
    const char* name;
    std::string json;
    F fault;
    std::size_t offset;
    std::string key;
  };
  // These 27 bytes fix many of the offsets below. With the 17 bytes of {"ServerURL":"a", before
  // them, the next byte is at 44, so a key after a further comma starts at 45. With only a brace
  // on each side the object is 29 bytes long, the offset of the missing server. Changing this text
  // moves those numbers.
  const std::string good = R"("Username":"u","Secret":"s")";
  const Row rows[] = {
      {"empty", "", F::kSyntax, 0, ""},
      {"only_space", "  \n", F::kSyntax, 3, ""},
      {"array", R"(["a"])", F::kNotAnObject, 0, ""},
      {"bare_word", "store", F::kNotAnObject, 0, ""},
      {"unclosed_object", R"({"ServerURL":"a")", F::kSyntax, 16, ""},
      {"unclosed_string", R"({"ServerURL":"a)", F::kSyntax, 15, ""},
      {"missing_colon", R"({"ServerURL" "a"})", F::kSyntax, 13, ""},
      {"trailing_comma", "{\"ServerURL\":\"a\"," + good + ",}", F::kSyntax, 45, ""},
      {"unquoted_key", "{ServerURL:\"a\"}", F::kSyntax, 1, ""},
      {"number_value", "{\"ServerURL\":5," + good + "}", F::kNotAString, 13, "ServerURL"},
      {"null_value", "{\"ServerURL\":null," + good + "}", F::kNotAString, 13, "ServerURL"},
      {"nested_object", "{\"ServerURL\":{}," + good + "}", F::kNotAString, 13, "ServerURL"},
      {"raw_newline_in_string", "{\"ServerURL\":\"a\nb\"," + good + "}", F::kSyntax, 15, ""},
      {"unknown_escape", R"({"ServerURL":"a\x"})", F::kBadEscape, 15, ""},
      {"short_unicode_escape", R"({"ServerURL":"\u12"})", F::kBadEscape, 14, ""},
      {"lone_high_surrogate", R"({"ServerURL":"\ud83dx"})", F::kBadEscape, 14, ""},
      {"lone_low_surrogate", R"({"ServerURL":"\ude00"})", F::kBadEscape, 14, ""},
      {"high_then_non_low", R"({"ServerURL":"\ud83d\u0041"})", F::kBadEscape, 14, ""},
      {"not_utf8", "{\"ServerURL\":\"\xC3(\"," + good + "}", F::kNotUtf8, 0, ""},
      {"overlong_utf8", "{\"ServerURL\":\"\xC0\xAF\"," + good + "}", F::kNotUtf8, 0, ""},
      {"duplicate_key", "{\"ServerURL\":\"a\"," + good + ",\"ServerURL\":\"b\"}", F::kDuplicateKey,
       45, "ServerURL"},
      // Go would match a key in another case; the clients never send one.
      {"key_in_other_case", "{\"serverurl\":\"a\"," + good + "}", F::kUnknownKey, 1, "serverurl"},
      {"unknown_key", "{\"ServerURL\":\"a\"," + good + ",\"Email\":\"e\"}", F::kUnknownKey, 45,
       "Email"},
      {"missing_server", "{" + good + "}", F::kMissingKey, 29, "ServerURL"},
      {"missing_user", R"({"ServerURL":"a","Secret":"s"})", F::kMissingKey, 30, "Username"},
      {"missing_secret", R"({"ServerURL":"a","Username":"u"})", F::kMissingKey, 32, "Secret"},
      {"empty_object", "{}", F::kMissingKey, 2, "ServerURL"},
      {"empty_server", "{\"ServerURL\":\"\"," + good + "}", F::kEmptyServerUrl, 0, ""},
      {"empty_user", R"({"ServerURL":"a","Username":"","Secret":"s"})", F::kEmptyUsername, 0, ""},
      {"zero_in_server", "{\"ServerURL\":\"a\\u0000b\"," + good + "}", F::kZeroCharacter, 13,
       "ServerURL"},
      {"zero_in_user", R"({"ServerURL":"a","Username":"\u0000","Secret":"s"})", F::kZeroCharacter,
       28, "Username"},
      {"second_object", "{\"ServerURL\":\"a\"," + good + "}{}", F::kTrailingData, 45, ""},
      {"trailing_word", "{\"ServerURL\":\"a\"," + good + "} x", F::kTrailingData, 46, ""},
  };
  // Fault, offset and key are compared together, so a row fails also when the input is refused for
  // the right reason but at another place.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = ParseDockerCredentials(Bytes(row.json));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().fault, row.fault);
    EXPECT_EQ(read.error().offset, row.offset);
    EXPECT_EQ(read.error().key, row.key);
  }
}

TEST(DockerCredentialInput, SizeCapCountsTheWholeInput) {
  // The opening quote of the secret is the last of these 42 bytes. The filler below leaves room
  // for them and for the closing quote and brace, 44 in all, which makes the input exactly as long
  // as the cap.
  const std::string head = R"({"ServerURL":"a","Username":"u","Secret":")";
  std::string json = head + std::string(kMaxDockerCredentialInput - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(json.size(), kMaxDockerCredentialInput);
  EXPECT_TRUE(ParseDockerCredentials(Bytes(json)).ok());
  // White space after the object is valid JSON, so the one thing wrong with this input is its
  // length. It shows that the cap is inclusive and counts bytes outside the object too.
  json.push_back(' ');
  const auto read = ParseDockerCredentials(Bytes(json));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().fault, DockerInputFault::kTooLarge);
  // The server URL is held to the same cap. A run of letters breaks none of its other rules, so
  // only the length can refuse it.
  EXPECT_FALSE(ParseDockerServerUrl(Bytes(std::string(kMaxDockerCredentialInput + 1, 'a'))).ok());
}

TEST(DockerServerUrlInput, TrimsAsTheProtocolDoesAndRefusesControls) {
  using F = DockerInputFault;
  // An accepted URL is never empty, which is why an empty url can mark the refused rows. The fault
  // of an accepted row is just a filler and is not compared.
  struct Row {
    const char* name;
    std::string input;
    std::string url;  // empty: refused with fault
    F fault;
  };
  // Trimming takes vertical tab and form feed as well, which JSON does not count as white space.
  // It works at the ends only: the same newline that is dropped after a URL is refused inside one.
  // The literal with \x7F is split in two because a hex escape would otherwise take the following
  // b as another digit.
  const Row rows[] = {
      {"as_clients_send", "127.0.0.1:5000", "127.0.0.1:5000", {}},
      {"newline_after", "https://index.docker.io/v1/\n", "https://index.docker.io/v1/", {}},
      {"space_around", " \t\v\fr.example\r\n", "r.example", {}},
      {"empty", "", "", F::kEmptyServerUrl},
      {"only_space", " \n", "", F::kEmptyServerUrl},
      {"newline_inside", "a\nb", "", F::kControlCharacter},
      {"zero_inside", std::string("a\0b", 3), "", F::kControlCharacter},
      {"delete_inside",
       "a\x7F"
       "b",
       "", F::kControlCharacter},
      {"not_utf8", "r\xFF", "", F::kNotUtf8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = ParseDockerServerUrl(Bytes(row.input));
    if (row.url.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().fault, row.fault);
    } else {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read.value(), row.url);
    }
  }
}

TEST(DockerCredentialOutput, EscapesWhatJsonNeedsAndReadsBack) {
  // The explicit length of 15 carries the text past its zero byte; without it the string would end
  // after \x7F. The bytes cover the short escapes for newline, return and tab, control characters
  // that have none, and a two-byte UTF-8 character.
  const std::string secret = std::string("q\"b\\s/\n\r\t\x01\x7F\0z\xC3\xA9", 15);
  const SecureString json = DockerCredentialsJson("r:1", "u\"", secret);
  EXPECT_EQ(
      Str(json),
      std::string(
          R"({"ServerURL":"r:1","Username":"u\"","Secret":"q\"b\\s/\n\r\t\u0001\u007f\u0000z)") +
          "\xC3\xA9\"}\n");
  // The parser must give back the original bytes, zero included, so writer and reader are held to
  // the same escapes.
  const auto read = ParseDockerCredentials(Bytes(Str(json)));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(Str(read.value().secret), secret);
  EXPECT_EQ(read.value().username, "u\"");
}

TEST(DockerCredentialOutput, ListIsAnObjectOfServersToUsers) {
  // With nothing stored the answer is still an object, so a client can parse it like any other
  // list.
  EXPECT_EQ(DockerListJson({}), "{}\n");
  // The servers are given with b:2 first and must come out with a:1 first, so the output does not
  // depend on the order they were passed in.
  EXPECT_EQ(DockerListJson({{"b:2", "bob"}, {"a:1", "al\"ice"}}),
            "{\"a:1\":\"al\\\"ice\",\"b:2\":\"bob\"}\n");
}

}  // namespace
