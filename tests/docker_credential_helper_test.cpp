// docker-credential-pwprotect through its pipes, as the clients run it, on
// a store of its own: the protocol's answers, refused input that stores
// nothing, one record per server, and only the helper's own records.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "docker_credential_home.h"

namespace {

using namespace docker_credential_test;

class DockerCredentialHelper : public testing::Test, public HelperHome {};

TEST_F(DockerCredentialHelper, StoresGetsListsAndErases) {
  ASSERT_EQ(Helper("store", StoreJson("127.0.0.1:5000", "alice", "pa\\\"ss")).exitStatus, 0);
  ASSERT_EQ(Helper("store", StoreJson("https://index.docker.io/v1/", "<token>", "tok")).exitStatus,
            0);

  // As the clients send it: no newline after the server URL.
  const RunResult got = Helper("get", "127.0.0.1:5000");
  EXPECT_EQ(got.exitStatus, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\"ServerURL\":\"127.0.0.1:5000\",\"Username\":\"alice\",\"Secret\":\"pa\\\"ss\"}\n");
  EXPECT_EQ(got.err, "");

  // Servers and users only, in one object.
  const RunResult listed = Helper("list", "unused");
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(listed.out,
            "{\"127.0.0.1:5000\":\"alice\",\"https://index.docker.io/v1/\":\"<token>\"}\n");
  EXPECT_EQ(listed.out.find("tok\""), std::string::npos);
  EXPECT_EQ(listed.out.find("pa"), std::string::npos);

  EXPECT_EQ(Helper("erase", "127.0.0.1:5000\n").exitStatus, 0);
  const RunResult gone = Helper("get", "127.0.0.1:5000");
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.out, kNotFound);
  EXPECT_EQ(Helper("list", "").out, "{\"https://index.docker.io/v1/\":\"<token>\"}\n");
}

TEST_F(DockerCredentialHelper, AServerHasOneRecordWhateverTheUser) {
  ASSERT_EQ(Helper("store", StoreJson("r.example", "alice", "one")).exitStatus, 0);
  ASSERT_EQ(Helper("store", StoreJson("r.example", "bob", "two")).exitStatus, 0);
  EXPECT_EQ(Helper("get", "r.example").out,
            "{\"ServerURL\":\"r.example\",\"Username\":\"bob\",\"Secret\":\"two\"}\n");
  EXPECT_EQ(Helper("list", "").out, "{\"r.example\":\"bob\"}\n");
  // alice's record is gone, not just hidden behind the newer one.
  const RunResult records = RunProgram(
      {.argv = {kSecretTool, "search", "--all", "pwprotect.tool", "docker"}, .env = Env()});
  EXPECT_EQ(records.out.find("attribute.username = alice"), std::string::npos) << records.out;
  EXPECT_NE(records.out.find("attribute.username = bob"), std::string::npos) << records.out;
  // The same user again replaces the secret.
  ASSERT_EQ(Helper("store", StoreJson("r.example", "bob", "three")).exitStatus, 0);
  EXPECT_EQ(Helper("get", "r.example").out,
            "{\"ServerURL\":\"r.example\",\"Username\":\"bob\",\"Secret\":\"three\"}\n");
}

TEST_F(DockerCredentialHelper, KnowsOnlyItsOwnRecords) {
  // Another tool's record with the same attributes but no marker: the
  // helper does not see it, and erasing the server leaves it alone.
  const auto env = Env();
  ASSERT_EQ(RunProgram({.argv = {kSecretTool, "store", "--label=x", "server", "r.example",
                                 "username", "alice"},
                        .stdinChunks = {"foreign"},
                        .env = env})
                .exitStatus,
            0);
  const RunResult got = Helper("get", "r.example");
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.out, kNotFound);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(Helper("list", "").out, "{}\n");
  EXPECT_EQ(Helper("erase", "r.example").exitStatus, 0);
  EXPECT_EQ(RunProgram({.argv = {kSecretTool, "lookup", "server", "r.example"}, .env = env}).out,
            "foreign");
}

TEST_F(DockerCredentialHelper, UnknownServers) {
  struct Row {
    const char* verb;
    const char* input;
    int status;
    const char* out;
  };
  const Row rows[] = {
      {"get", "nowhere.example", 1, kNotFound},
      {"get", "nowhere.example\n", 1, kNotFound},
      // As pass's and the Secret Service's helpers: nothing to erase is done.
      {"erase", "nowhere.example", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.verb) + " " + row.input);
    const RunResult run = Helper(row.verb, row.input);
    EXPECT_EQ(run.exitStatus, row.status);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(DockerCredentialHelper, RefusedInputStoresNothing) {
  const std::string big(1024 * 1024, '{');
  const std::string program = "docker-credential-pwprotect: ";
  struct Row {
    const char* name;
    const char* verb;
    std::string input;
    std::string out;        // what the client reads
    std::string german;     // the report in German; none: not checked
    std::string english{};  // the report, where it is not what the client reads
  };
  const Row rows[] = {
      {"not_json", "store", "ServerURL=r.example\n",
       "The credentials are not a JSON object; nothing was stored.\n",
       "Die Anmeldedaten sind kein JSON-Objekt; nichts wurde gespeichert.\n"},
      {"cut_short", "store", R"({"ServerURL":"r.example","Username":"u")",
       "The credentials are not valid JSON at byte 40; nothing was stored.\n",
       "Die Anmeldedaten sind an Byte 40 kein gültiges JSON; nichts wurde gespeichert.\n"},
      {"one_mebibyte", "store", big,
       "The input is longer than 65536 bytes, the most this program takes; nothing was changed.\n",
       ""},
      {"missing_secret", "store", R"({"ServerURL":"r.example","Username":"u"})",
       "The credentials lack Secret; nothing was stored.\n",
       "In den Anmeldedaten fehlt Secret; nichts wurde gespeichert.\n"},
      {"unknown_member", "store", R"({"ServerURL":"r","Username":"u","Secret":"s","Email":"e"})",
       "The credentials hold Email, which the protocol does not have; nothing was stored.\n",
       "Die Anmeldedaten enthalten Email, das das Protokoll nicht kennt; nichts wurde "
       "gespeichert.\n"},
      {"twice", "store", R"({"ServerURL":"r","Username":"u","Secret":"s","Secret":"t"})",
       "Secret is given twice; nothing was stored.\n",
       "Secret ist zweimal angegeben; nichts wurde gespeichert.\n"},
      // The protocol's own answers, which the clients match.
      {"empty_server", "store", StoreJson("", "u", "s"), "no credentials server URL\n",
       "Die Server-URL ist leer; nichts wurde gespeichert.\n",
       "The server URL is empty; nothing was stored.\n"},
      {"empty_user", "store", StoreJson("r", "", "s"), "no credentials username\n",
       "Der Benutzername ist leer; nichts wurde gespeichert.\n",
       "The user name is empty; nothing was stored.\n"},
      {"get_nothing", "get", "\n", "no credentials server URL\n", "Die Server-URL ist leer.\n",
       "The server URL is empty.\n"},
      {"erase_two_lines", "erase", "r.example\nq.example",
       "The server URL holds a control character at byte 10.\n",
       "Die Server-URL enthält an Byte 10 ein Steuerzeichen.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult english = Helper(row.verb, row.input);
    EXPECT_EQ(english.exitStatus, 1);
    EXPECT_EQ(english.out, row.out);
    EXPECT_EQ(english.err, program + (row.english.empty() ? row.out : row.english));
    if (!row.german.empty()) {
      const RunResult german = Helper(row.verb, row.input, {{"LANGUAGE", "de"}});
      EXPECT_EQ(german.err, program + row.german);
    }
  }
  // Nothing of a refused input reached the store: it has no record, no key.
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_EQ(Helper("list", "").out, "{}\n");
}

TEST_F(DockerCredentialHelper, VerbsAndVersion) {
  const RunResult version = Helper("version", "");
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("docker-credential-pwprotect (pwprotect) ", 0), 0u) << version.out;
  const RunResult unknown = Helper("fetch", "");
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.err.find("usage: docker-credential-pwprotect"), std::string::npos);
  const RunResult none = RunProgram({.argv = {kHelper}, .env = Env()});
  EXPECT_EQ(none.exitStatus, 2);
}

}  // namespace
