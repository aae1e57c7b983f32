/*
 * Checks appending to and reading back session_boundaries.jsonl, which holds one JSON record per
 * line in the vault directory. The cases compare the exact bytes written, the records that survive
 * a damaged file, the error for a missing directory, and the file's mode and treatment of symbolic
 * links. One case forks several writers onto the same file and then reads the result in the
 * parent.
 */
#include "config/session_boundaries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_env.hpp"

namespace {

using tovrel::SessionBoundary;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

TEST(SessionBoundaries, AppendCreatesTheFileAndReadsBack) {
  TempDir vault;
  // A vault without the file reads as an empty list, not as an error.
  EXPECT_TRUE(tovrel::read_session_boundaries(vault.path()).empty());

  const SessionBoundary bare{"2024-05-01T10:00:00+00:00", "/work/proj", std::nullopt, std::nullopt};
  // The line feed inside cwd has to be written as an escape. Written raw, it would split the
  // record over two lines and neither half would parse.
  const SessionBoundary full{"2024-05-01T11:00:00Z", "C:\\w \"q\"\n", "s-1", "pre-compact"};
  ASSERT_TRUE(tovrel::append_session_boundary(vault.path(), bare));
  ASSERT_TRUE(tovrel::append_session_boundary(vault.path(), full));

  // Absent optionals are written as null, not left out, and each record ends with a line feed so
  // that the next append starts on its own line.
  EXPECT_EQ(read_text(vault / "session_boundaries.jsonl"),
            "{\"ts\":\"2024-05-01T10:00:00+00:00\",\"cwd\":\"/work/proj\",\"session_id\":null,\"trigger\":null}\n"
            "{\"ts\":\"2024-05-01T11:00:00Z\",\"cwd\":\"C:\\\\w \\\"q\\\"\\n\",\"session_id\":\"s-1\","
            "\"trigger\":\"pre-compact\"}\n");
  EXPECT_EQ(tovrel::read_session_boundaries(vault.path()), (std::vector<SessionBoundary>{bare, full}));
}

// Each line is judged alone, and 6 of the 14 give a record. Arrays are read by position, with the
// missing tail as nullopt. Objects may have their keys in a different order and carry unknown
// ones, but a repeated key or an optional of the wrong kind drops the whole line.
TEST(SessionBoundaries, LenientReadSkipsOnlyTheBadLines) {
  TempDir vault;
  write_text(vault / "session_boundaries.jsonl",
             "{\"ts\":\"a\",\"cwd\":\"/1\",\"session_id\":null,\"trigger\":null}\r\n"  // CRLF
             "\n"                                                                   // blank
             "{\"ts\":\"b\",\"cwd\":\"/2\",\"sess\n"                                // cut off
             "{\"ts\":5,\"cwd\":\"/3\"}\n"                                          // number ts
             "[\"c\",\"/4\"]\n"                                                     // array of two
             "[\"d\",\"/5\",null,\"t\"]\n"                                          // array of four
             "[\"e\",\"/6\",null,null,null]\n"                                      // five elements
             "[\"f\"]\n"                                                            // cwd missing
             "{\"ts\":\"g\",\"cwd\":\"/7\",\"ts\":\"g2\"}\n"                        // repeated key
             "{\"ts\":\"h\",\"cwd\":\"/8\"} x\n"                                    // trailing text
             "{\"cwd\":\"/9\",\"extra\":{\"n\":[1]},\"ts\":\"i\",\"trigger\":\"stop\"}\n"
             "{\"ts\":\"j\",\"cwd\":\"/10\",\"session_id\":3}\n"                    // wrong optional kind
             "  {\"ts\":\"k\",\"cwd\":\"/11\"}  \r\n"
             "{\"ts\":\"l\",\"cwd\":\"/12\"}");                                     // no final line feed
  const std::vector<SessionBoundary> expected = {
      {"a", "/1", std::nullopt, std::nullopt}, {"c", "/4", std::nullopt, std::nullopt},
      {"d", "/5", std::nullopt, "t"},          {"i", "/9", std::nullopt, "stop"},
      {"k", "/11", std::nullopt, std::nullopt}, {"l", "/12", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(tovrel::read_session_boundaries(vault.path()), expected);

  // The byte 0xff cannot occur in UTF-8. The record is otherwise well formed, so the encoding
  // alone accounts for the empty result.
  write_text(vault / "session_boundaries.jsonl", "{\"ts\":\"a\",\"cwd\":\"\xff\"}\n");
  EXPECT_TRUE(tovrel::read_session_boundaries(vault.path()).empty()) << "not UTF-8: nothing reads";
}

TEST(SessionBoundaries, AppendReportsAMissingDirectoryAndCreatesNone) {
  TempDir parent;
  // Append creates the file but not its directory, so a mistyped vault path is reported and leaves
  // nothing behind.
  auto result = tovrel::append_session_boundary(parent / "gone", {"t", "/", std::nullopt, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(parent / "gone"));
}

TEST(SessionBoundaries, ConcurrentProcessesNeverInterleaveInsideALine) {
  TempDir vault;
  constexpr int kProcesses = 4;
  constexpr int kLines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A test failure recorded in the child would not reach the parent, so failures are counted
      // and passed on as the exit status. The child leaves through _exit; returning would run the
      // rest of the test, the vault's destructor included, a second time.
      int failures = 0;
      for (int i = 0; i < kLines; ++i) {
        // Each record carries its writer twice: process 2 writes ts "2:17" and a cwd of 2000 times
        // 'c'. Mixed output can thus be recognised.
        SessionBoundary b{std::to_string(p) + ":" + std::to_string(i), std::string(2000, static_cast<char>('a' + p)),
                          "s", std::nullopt};
        if (!tovrel::append_session_boundary(vault.path(), b)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All children must have ended before the file is read, or the count below would depend on
  // timing.
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto read = tovrel::read_session_boundaries(vault.path());
  // The reader skips a torn line without an error, so damage shows up as fewer than 4 * 300 = 1200
  // records.
  EXPECT_EQ(read.size(), static_cast<std::size_t>(kProcesses * kLines));
  // Works out the letter from the writer's digit: '2' - '0' is 2, and 'a' + 2 is 'c'. It reads one
  // digit, so kProcesses must not exceed 10.
  for (const auto& b : read) EXPECT_EQ(b.cwd[0], static_cast<char>('a' + (b.ts[0] - '0')));
}

TEST(SessionBoundaries, AppendWritesAPrivateFileAndFollowsNoPlantedLink) {
  TempDir vault;
  ASSERT_TRUE(tovrel::append_session_boundary(vault.path(), {"t", "/", std::nullopt, std::nullopt}));
  struct stat st{};
  ASSERT_EQ(::stat((vault / "session_boundaries.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir other;
  write_text(other / "victim", "untouched");
  // The file from the first half has to go, because create_symlink fails when the name is taken.
  std::filesystem::remove(vault / "session_boundaries.jsonl");
  std::filesystem::create_symlink(other / "victim", vault / "session_boundaries.jsonl");
  EXPECT_FALSE(tovrel::append_session_boundary(vault.path(), {"t", "/", std::nullopt, std::nullopt}));
  EXPECT_EQ(read_text(other / "victim"), "untouched");
}

}  // namespace
