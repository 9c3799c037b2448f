// The named secrets through the C interface, on a store of the test's own:
// what is stored comes back, replacing keeps one record and its created
// time, which records a set of attributes matches, what the calls refuse,
// what the folder shows, and records that do not open passed over alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "secrets_test_support.h"

namespace {

using SecretsTest = LibraryTest;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST_F(SecretsTest, WhatIsStoredComesBack) {
  const Attrs attrs = {{"service", "mail"}, {"username", "ann"}};
  ASSERT_EQ(Store(context(), attrs, "Ann's mail", std::string("pa\0ss", 5)).first, PWP_OK);
  const LookedUp found = Lookup(context(), attrs);
  ASSERT_EQ(found.code, PWP_OK) << found.message;
  EXPECT_EQ(found.secret, std::string("pa\0ss", 5));
  ASSERT_EQ(found.shown.size(), 1u);
  EXPECT_EQ(found.shown[0].label, "Ann's mail");
  EXPECT_EQ(found.shown[0].attributes,
            (std::map<std::string, std::string>{{"service", "mail"}, {"username", "ann"}}));
  EXPECT_GT(found.shown[0].created, 0);
  EXPECT_EQ(found.shown[0].created, found.shown[0].modified);

  // An empty secret, a null label and the attributes in another order.
  const Attrs bob = {{"username", "bob"}, {"service", "mail"}};
  const auto c = CAttributes(bob);
  pwp_error error{};
  ASSERT_EQ(pwp_secret_store(context(), c.data(), c.size(), nullptr, nullptr, 0, 0, &error), PWP_OK)
      << error.message;
  const LookedUp empty = Lookup(context(), {{"service", "mail"}, {"username", "bob"}});
  ASSERT_EQ(empty.code, PWP_OK) << empty.message;
  EXPECT_EQ(empty.secret, "");
  EXPECT_EQ(empty.shown.at(0).label, "");

  // Another context, as another process would open it, finds them.
  pwp_context* other = nullptr;
  ASSERT_EQ(pwp_open(&other, 0, nullptr), PWP_OK);
  EXPECT_EQ(Lookup(other, attrs).secret, std::string("pa\0ss", 5));
  pwp_close(other);
}

TEST_F(SecretsTest, ReplacingKeepsOneRecordAndItsCreatedTime) {
  const Attrs attrs = {{"host", "example.org"}, {"user", "ann"}};
  ASSERT_EQ(Store(context(), attrs, "first", "one").first, PWP_OK);
  const long long created = Lookup(context(), attrs).shown.at(0).created;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Store(context(), attrs, "second", "two").first, PWP_OK);
  EXPECT_EQ(FolderNames(home()).size(), 1u);
  const LookedUp found = Lookup(context(), attrs);
  EXPECT_EQ(found.secret, "two");
  ASSERT_EQ(found.shown.size(), 1u);
  EXPECT_EQ(found.shown[0].label, "second");
  EXPECT_EQ(found.shown[0].created, created);
  EXPECT_GT(found.shown[0].modified, created);
  // A record with more attributes is another record.
  ASSERT_EQ(Store(context(), {{"host", "example.org"}, {"user", "ann"}, {"port", "8080"}}, "",
                  "three")
                .first,
            PWP_OK);
  EXPECT_EQ(FolderNames(home()).size(), 2u);
}

TEST_F(SecretsTest, ASetMatchesTheRecordsThatHoldAllOfIt) {
  ASSERT_EQ(Store(context(), {{"app", "git"}, {"host", "a"}, {"user", "ann"}}, "A", "sa").first,
            PWP_OK);
  ASSERT_EQ(Store(context(), {{"app", "git"}, {"host", "b"}}, "B", "sb").first, PWP_OK);
  ASSERT_EQ(Store(context(), {{"app", "docker"}, {"host", "a"}}, "C", "sc").first, PWP_OK);
  struct Row {
    const char* what;
    Attrs query;
    std::vector<std::string> labels;  // sorted
  } const rows[] = {
      {"the empty set matches every record", {}, {"A", "B", "C"}},
      {"a subset matches", {{"app", "git"}}, {"A", "B"}},
      {"every attribute must match", {{"app", "git"}, {"host", "a"}}, {"A"}},
      {"all of a record's attributes match it", {{"app", "git"}, {"host", "a"}, {"user", "ann"}},
       {"A"}},
      {"a value that differs", {{"host", "c"}}, {}},
      {"a value that is a prefix", {{"host", ""}}, {}},
      {"an attribute no record has", {{"app", "git"}, {"port", "1"}}, {}},
      {"the name is matched, not only the value", {{"user", "git"}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Searched s = Search(context(), row.query);
    ASSERT_EQ(s.code, PWP_OK) << s.message;
    std::vector<std::string> labels;
    for (const SeenRecord& r : s.shown) labels.push_back(r.label);
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, row.labels);
    const LookedUp l = Lookup(context(), row.query);
    EXPECT_EQ(l.code, row.labels.empty() ? PWP_ERR_SECRET_NOT_FOUND : PWP_OK);
  }
  // A look-up of several matches gives the most recently modified one, and
  // a search shows it first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Store(context(), {{"app", "git"}, {"host", "b"}}, "B2", "sb2").first, PWP_OK);
  EXPECT_EQ(Lookup(context(), {{"app", "git"}}).secret, "sb2");
  EXPECT_EQ(Search(context(), {{"app", "git"}}).shown.at(0).label, "B2");
  EXPECT_EQ(Search(context(), {}).shown.at(0).label, "B2");

  // Clearing takes exactly the matches.
  EXPECT_EQ(Clear(context(), {{"app", "git"}}), (std::pair<pwp_code, std::size_t>{PWP_OK, 2}));
  EXPECT_EQ(Clear(context(), {{"app", "git"}}), (std::pair<pwp_code, std::size_t>{PWP_OK, 0}));
  EXPECT_EQ(Lookup(context(), {}).shown.at(0).label, "C");
  EXPECT_EQ(FolderNames(home()).size(), 1u);
}

TEST_F(SecretsTest, ALookupOfNoMatchSaysSo) {
  const LookedUp l = Lookup(context(), {{"host", "nowhere"}});
  EXPECT_EQ(l.code, PWP_ERR_SECRET_NOT_FOUND);
  EXPECT_EQ(l.message, "No named secret has the attributes asked for.");
  EXPECT_STREQ(pwp_code_name(PWP_ERR_SECRET_NOT_FOUND), "PWP_ERR_SECRET_NOT_FOUND");
  EXPECT_STREQ(pwp_code_name(PWP_ERR_SECRETS_READ_ONLY), "PWP_ERR_SECRETS_READ_ONLY");
  // Looking made nothing.
  EXPECT_FALSE(std::filesystem::exists(home() + "/pwprotect/secrets"));
}

TEST_F(SecretsTest, MalformedCallsAreRefusedAndChangeNothing) {
  const std::string notUtf8 = "\xff\xfe";
  const pwp_attribute nullName[] = {{nullptr, "v"}};
  const pwp_attribute nullValue[] = {{"n", nullptr}};
  const pwp_attribute emptyName[] = {{"", "v"}};
  const pwp_attribute twice[] = {{"n", "a"}, {"m", "b"}, {"n", "a"}};
  const pwp_attribute badName[] = {{notUtf8.c_str(), "v"}};
  const pwp_attribute badValue[] = {{"n", notUtf8.c_str()}};
  const pwp_attribute good[] = {{"n", "v"}};
  struct Row {
    const char* what;
    const pwp_attribute* attributes;
    std::size_t count;
    const char* label;
    unsigned flags;
    pwp_code code;
  } const rows[] = {
      {"null attributes with a count", nullptr, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a null name", nullName, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a null value", nullValue, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"an empty name", emptyName, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a name given twice", twice, 3, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a name not UTF-8", badName, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a value not UTF-8", badValue, 1, "", 0, PWP_ERR_INVALID_ARGUMENT},
      {"a flag", good, 1, "", PWP_UI_FORBIDDEN, PWP_ERR_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pwp_error error{};
    EXPECT_EQ(pwp_secret_store(context(), row.attributes, row.count, row.label, "s", 1, row.flags,
                               &error),
              row.code);
    EXPECT_EQ(error.code, row.code);
    EXPECT_NE(std::string(error.message), "");
    unsigned char* secret = reinterpret_cast<unsigned char*>(1);
    std::size_t size = 1;
    EXPECT_EQ(pwp_secret_lookup(context(), row.attributes, row.count, row.flags, nullptr, nullptr,
                                &secret, &size, nullptr),
              row.code);
    EXPECT_EQ(secret, nullptr);
    EXPECT_EQ(pwp_secret_search(context(), row.attributes, row.count, row.flags, nullptr, nullptr,
                                nullptr, nullptr),
              row.code);
    EXPECT_EQ(pwp_secret_clear(context(), row.attributes, row.count, row.flags, nullptr, nullptr),
              row.code);
  }
  pwp_error error{};
  EXPECT_EQ(pwp_secret_store(context(), good, 1, notUtf8.c_str(), "s", 1, 0, &error),
            PWP_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pwp_secret_store(context(), good, 1, "", nullptr, 1, 0, &error),
            PWP_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pwp_secret_store(nullptr, good, 1, "", "s", 1, 0, &error), PWP_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pwp_secret_lookup(context(), good, 1, 0, nullptr, nullptr, nullptr, nullptr, &error),
            PWP_ERR_INVALID_ARGUMENT);
  const std::string large(1 << 20, 'x');
  EXPECT_EQ(pwp_secret_store(context(), good, 1, "", large.data(), large.size(), 0, &error),
            PWP_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(error.message).find("too large"), std::string::npos) << error.message;
  EXPECT_EQ(FolderNames(home()), std::vector<std::string>());
}

TEST_F(SecretsTest, TheFolderShowsOnlyHowManyRecordsAndTheirSizes) {
  const std::string label = "LabelTextThatMustNotShow";
  const Attrs attrs = {{"AttrNameThatMustNotShow", "AttrValueThatMustNotShow"}};
  const std::string secret = "SecretTextThatMustNotShow";
  ASSERT_EQ(Store(context(), attrs, label.c_str(), secret).first, PWP_OK);
  ASSERT_EQ(Store(context(), {{"other", "x"}}, "", "y").first, PWP_OK);
  const std::string folder = home() + "/pwprotect/secrets";
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto names = FolderNames(home());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    ASSERT_EQ(stat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string content = ReadAll(folder + "/" + name);
    // Neither as UTF-8 nor as the UTF-16 a blob's description takes.
    for (const std::string& text : {label, attrs[0].first, attrs[0].second, secret,
                                    std::string("AttrName"), std::string("Secret")}) {
      EXPECT_EQ(content.find(text), std::string::npos) << text;
      std::string wide;
      for (char c : text) wide += std::string{c, '\0'};
      EXPECT_EQ(content.find(wide), std::string::npos) << text;
    }
  }
  // The same record stored again under another name would show nothing
  // either: names are random, not derived from the attributes.
  ASSERT_EQ(Clear(context(), attrs).first, PWP_OK);
  ASSERT_EQ(Store(context(), attrs, label.c_str(), secret).first, PWP_OK);
  const auto again = FolderNames(home());
  for (const std::string& name : again)
    EXPECT_EQ(std::count(names.begin(), names.end(), name), name == names[0] || name == names[1]
                                                                ? 1
                                                                : 0);
  EXPECT_NE(again, names);
}

TEST_F(SecretsTest, ARecordThatDoesNotOpenIsPassedOverAlone) {
  ASSERT_EQ(Store(context(), {{"n", "damaged"}}, "", "d").first, PWP_OK);
  const std::string folder = home() + "/pwprotect/secrets";
  const std::string damaged = folder + "/" + FolderNames(home()).at(0);
  ASSERT_EQ(Store(context(), {{"n", "good"}}, "kept", "g").first, PWP_OK);
  // A blob of the user's own that is no record: other entropy.
  const Bytes plain = Protect(BytesOf("not a record"));
  const std::string foreign = folder + "/00000000000000000000000000000000";
  WriteAll(foreign, std::string(plain.begin(), plain.end()));
  chmod(foreign.c_str(), 0600);
  // One byte flipped in the middle of a record.
  std::string bytes = ReadAll(damaged);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  WriteAll(damaged, bytes);

  const Searched s = Search(context(), {});
  ASSERT_EQ(s.code, PWP_OK) << s.message;
  EXPECT_EQ(s.unreadable, 2u);
  ASSERT_EQ(s.shown.size(), 1u);
  EXPECT_EQ(s.shown[0].label, "kept");
  EXPECT_EQ(Lookup(context(), {{"n", "good"}}).secret, "g");
  const LookedUp gone = Lookup(context(), {{"n", "damaged"}});
  EXPECT_EQ(gone.code, PWP_ERR_SECRET_NOT_FOUND);
  EXPECT_EQ(gone.message,
            "No named secret has the attributes asked for; 2 records did not open and were "
            "passed over.");
  // A store beside them works, and leaves them as they are.
  ASSERT_EQ(Store(context(), {{"n", "new"}}, "", "x").first, PWP_OK);
  EXPECT_EQ(ReadAll(damaged), bytes);
  EXPECT_EQ(FolderNames(home()).size(), 4u);
}

// Threads of one context store at once: every record of other attributes
// stays, the same attributes leave one, and look-ups meanwhile see whole
// records only.
TEST_F(SecretsTest, ThreadsOfOneContextStoreOneAfterTheOther) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (Store(context(), {{"thread", std::to_string(t)}}, "own", "s").first != PWP_OK)
          ++failures;
        if (Store(context(), {{"shared", "yes"}}, "shared", std::to_string(t)).first != PWP_OK)
          ++failures;
        const LookedUp l = Lookup(context(), {{"shared", "yes"}});
        if (l.code != PWP_OK || l.secret.size() != 1) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(FolderNames(home()).size(), 9u);
  const Searched s = Search(context(), {});
  EXPECT_EQ(s.shown.size(), 9u);
  EXPECT_EQ(s.unreadable, 0u);
}

// A context keeps the records it read and reads again only the files that
// changed: what another context (another process) changed is seen at the
// next call, whether a record was replaced, removed, added or altered in
// place, and a forked child reads afresh.
TEST_F(SecretsTest, AWarmContextSeesWhatOthersChanged) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Store(context(), {{"n", std::to_string(i)}}, "", "old").first, PWP_OK);
  EXPECT_EQ(Search(context(), {}).shown.size(), 5u);
  EXPECT_EQ(Lookup(context(), {{"n", "0"}}).secret, "old");
  // The marks the context kept have settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  pwp_context* other = nullptr;
  ASSERT_EQ(pwp_open(&other, 0, nullptr), PWP_OK);
  ASSERT_EQ(Store(other, {{"n", "0"}}, "replaced", "new").first, PWP_OK);
  ASSERT_EQ(Clear(other, {{"n", "1"}}).second, 1u);
  ASSERT_EQ(Store(other, {{"n", "5"}}, "added", "five").first, PWP_OK);
  pwp_close(other);
  EXPECT_EQ(Lookup(context(), {{"n", "0"}}).secret, "new");
  EXPECT_EQ(Lookup(context(), {{"n", "1"}}).code, PWP_ERR_SECRET_NOT_FOUND);
  EXPECT_EQ(Lookup(context(), {{"n", "5"}}).secret, "five");
  EXPECT_EQ(Search(context(), {}).shown.size(), 5u);

  // A record altered in place, its size kept, once the context's mark of
  // it has settled: passed over, not served from what the context kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Search(context(), {{"n", "2"}}).shown.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::string altered;
  for (const std::string& name : FolderNames(home())) {
    const std::string path = home() + "/pwprotect/secrets/" + name;
    pwp_context* reader = nullptr;
    ASSERT_EQ(pwp_open(&reader, 0, nullptr), PWP_OK);
    const std::string before = ReadAll(path);
    std::string bytes = before;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    WriteAll(path, bytes);
    const bool wasTwo = Search(reader, {{"n", "2"}}).shown.empty();
    pwp_close(reader);
    if (wasTwo) {
      altered = path;
      break;
    }
    WriteAll(path, before);
  }
  ASSERT_NE(altered, "");
  const Searched s = Search(context(), {});
  EXPECT_EQ(s.shown.size(), 4u);
  EXPECT_EQ(s.unreadable, 1u);
  EXPECT_EQ(Lookup(context(), {{"n", "2"}}).code, PWP_ERR_SECRET_NOT_FOUND);

  // A forked child, whose copy of the context's memory reads as zeros,
  // reads the records afresh.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const LookedUp l = Lookup(context(), {{"n", "5"}});
    _exit(l.code == PWP_OK && l.secret == "five" && l.shown.size() == 1 &&
                  l.shown[0].label == "added"
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
