// The credential-helper protocol's parser: the messages git 2.39 writes (as
// a helper that logs its stdin sees them), what later versions add, and one
// row per fault the parser refuses.
#include "git_credential_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

Result<GitCredential, GitCredentialError> Parse(const std::string& text) {
  return ParseGitCredential(std::span<const char>(text.data(), text.size()));
}

std::string Str(const SecureString& s) { return std::string(s.begin(), s.end()); }

TEST(GitCredentialProtocol, ReadsWhatGitWrites) {
  // git 2.39 credential reject with credential.useHttpPath: no blank line,
  // the end of input ends the message.
  const auto c = Parse(
      "protocol=https\nhost=example.com:8080\npath=a/b.git\nusername=u\n"
      "password=p=q\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().protocol, "https");
  EXPECT_EQ(c.value().host, "example.com:8080");
  EXPECT_EQ(c.value().path, "a/b.git");
  EXPECT_EQ(c.value().username, "u");
  ASSERT_TRUE(c.value().password);
  EXPECT_EQ(Str(*c.value().password), "p=q");  // only the first "=" splits
  EXPECT_TRUE(c.value().kept.empty());
}

TEST(GitCredentialProtocol, KeepsNewerAndUnknownKeysInOrderAndSetsRequestKeysApart) {
  const auto c = Parse(
      "protocol=https\nhost=h\nwwwauth[]=Basic realm=\"x\"\n"
      "password_expiry_utc=1700000000\nzeta=1\noauth_refresh_token=tok\n"
      "alpha=\nwwwauth[]=Bearer\ncapability[]=authtype\n\nignored\n");
  ASSERT_TRUE(c);
  const std::vector<GitCredentialField> kept = {{"password_expiry_utc", SecureString("1700000000")},
                                                {"zeta", SecureString("1")},
                                                {"oauth_refresh_token", SecureString("tok")},
                                                {"alpha", SecureString("")}};
  EXPECT_EQ(c.value().kept, kept);
  ASSERT_EQ(c.value().request.size(), 3u);
  EXPECT_EQ(Str(c.value().request[0].value), "Basic realm=\"x\"");
  EXPECT_FALSE(c.value().username);
  EXPECT_FALSE(c.value().password);
}

TEST(GitCredentialProtocol, EmptyInputAndCrLfAreMessagesToo) {
  ASSERT_TRUE(Parse(""));
  ASSERT_TRUE(Parse("\n"));
  const auto c = Parse("host=h\r\npassword=p\r\n\r\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c.value().host, "h");
  EXPECT_EQ(Str(*c.value().password), "p");
}

TEST(GitCredentialProtocol, TakesAUrlApartAsGitDoes) {
  struct Case {
    std::string input;
    std::optional<std::string> protocol, host, path, username, password;
  } const cases[] = {
      {"url=https://u%40x:p%41ss@example.com:81/a/b.git/\n", "https", "example.com:81", "a/b.git",
       "u@x", "pAss"},
      {"url=https://example.com\n", "https", "example.com", {}, {}, {}},
      {"url=cert:///etc/key.pem\n", "cert", {}, "etc/key.pem", {}, {}},
      // The url clears what came before it; what follows it sets again.
      {"username=old\npath=x\nurl=https://h\nhost=g\n", "https", "g", {}, {}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    const auto c = Parse(row.input);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value().protocol, row.protocol);
    EXPECT_EQ(c.value().host, row.host);
    EXPECT_EQ(c.value().path, row.path);
    EXPECT_EQ(c.value().username, row.username);
    EXPECT_EQ(c.value().password ? std::optional(Str(*c.value().password)) : std::nullopt,
              row.password);
  }
}

TEST(GitCredentialProtocol, RefusesEachFaultAndNamesItsLine) {
  struct Case {
    std::string input;
    GitCredentialFault fault;
    std::size_t line;
  } const cases[] = {
      {"protocol=https\nhost=h", GitCredentialFault::kUnendedLine, 2},  // cut off
      {"protocol=https\nhost\n", GitCredentialFault::kNoEquals, 2},
      {"host=h\x00x\n"s, GitCredentialFault::kNul, 1},
      {"ho\x00st=h\n"s, GitCredentialFault::kNul, 1},
      {"=h\n", GitCredentialFault::kBadKey, 1},
      {"ho st=h\n", GitCredentialFault::kBadKey, 1},
      {"host[=h\n", GitCredentialFault::kBadKey, 1},
      {"[]=h\n", GitCredentialFault::kBadKey, 1},
      {std::string(65, 'k') + "=v\n", GitCredentialFault::kBadKey, 1},
      {"host=a\nhost=b\n", GitCredentialFault::kRepeatedKey, 2},
      {"zeta=a\nzeta=b\n", GitCredentialFault::kRepeatedKey, 2},
      {"url=example.com\n", GitCredentialFault::kBadUrl, 1},
      {"url=https://h/%4\n", GitCredentialFault::kBadUrl, 1},
      {"url=https://h/%zz\n", GitCredentialFault::kBadUrl, 1},
      {"url=https://u:%00@h\n", GitCredentialFault::kBadUrl, 1},
      // A line end in a part would end the line of every answer it goes into.
      {"url=https://u:p%0Apassword%3Dx@h\n", GitCredentialFault::kBadUrl, 1},
      {"url=https://h/a%0a\n", GitCredentialFault::kBadUrl, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    const auto c = Parse(row.input);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().fault, row.fault);
    EXPECT_EQ(c.error().line, row.line);
  }
  // A key just at the limit, and repeated array keys, are fine.
  EXPECT_TRUE(Parse(std::string(64, 'k') + "=v\n"));
  EXPECT_TRUE(Parse("wwwauth[]=a\nwwwauth[]=b\n"));
}

TEST(GitCredentialProtocol, RefusesMoreThanTheCapWhole) {
  std::string big = "host=";
  big += std::string(kGitCredentialMaxBytes - big.size() - 1, 'x');
  big += '\n';
  ASSERT_TRUE(Parse(big));
  big.insert(0, "k");
  const auto c = Parse(big);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().fault, GitCredentialFault::kTooLarge);
}

TEST(GitCredentialKeptFields, RoundTripAndStrictness) {
  const std::vector<GitCredentialField> kept = {{"password_expiry_utc", SecureString("17")},
                                                {"x-y", SecureString("a=b\r")}};
  const SecureString text = FormatKeptFields(SecureString("p\r"), kept);
  EXPECT_EQ(Str(text), "password=p\r\npassword_expiry_utc=17\nx-y=a=b\r\n");
  const auto back = ParseKeptFields(std::span<const char>(text.data(), text.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(Str(*back.value().password), "p\r");  // its own format keeps a CR
  EXPECT_EQ(back.value().kept, kept);

  struct Case {
    std::string text;
    GitCredentialFault fault;
  } const cases[] = {
      {"", GitCredentialFault::kNoPassword},
      {"x=1\npassword=p\n", GitCredentialFault::kNoPassword},
      {"password=p\npassword=q\n", GitCredentialFault::kRepeatedKey},
      {"password=p\nhost=h\n", GitCredentialFault::kForeignKey},
      {"password=p\nwwwauth[]=x\n", GitCredentialFault::kForeignKey},
      {"password=p\n\nx=1\n", GitCredentialFault::kBadKey},
      {"password=p", GitCredentialFault::kUnendedLine},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    const auto c = ParseKeptFields(std::span<const char>(row.text.data(), row.text.size()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().fault, row.fault);
  }
}

TEST(GitCredentialProtocol, GetAnswerHasUserPasswordAndKeptFields) {
  GitCredential c;
  c.protocol = "https";
  c.host = "h";
  c.username = "u";
  c.password = SecureString("p");
  c.kept.push_back({"oauth_refresh_token", SecureString("t")});
  EXPECT_EQ(Str(FormatGetAnswer(c)), "username=u\npassword=p\noauth_refresh_token=t\n");
}

// The worked example of docs/git-credential-helper.md, byte for byte.
TEST(GitCredentialKeptFields, TheDocumentedExample) {
  const auto c = Parse(
      "protocol=https\nhost=git.example.com\nusername=alice\npassword=s3cret\n"
      "password_expiry_utc=1767225600\noauth_refresh_token=r-123\n");
  ASSERT_TRUE(c);
  const SecureString secret = FormatKeptFields(*c.value().password, c.value().kept);
  EXPECT_EQ(Str(secret),
            "password=s3cret\npassword_expiry_utc=1767225600\noauth_refresh_token=r-123\n");
  EXPECT_EQ(secret.size(), 73u);
}

}  // namespace
