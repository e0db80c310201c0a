/*
 * Exercises the file operations list, stat, read and write against real files in the test's home
 * directory. Each test lays out files with the fixture's helpers, builds an FsArgs, calls the
 * operation directly and compares the reply's fields and error word, where an empty word means
 * success. File contents travel as Base64 in both directions, so expected data is given encoded
 * for reads and decoded for writes. Tests of failed writes also list the directory afterwards,
 * because a leftover temporary or a half-made parent would show only there.
 */
#include "daemon/fsops.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "daemon/hostenv.h"

using namespace dudave;
using namespace dudave::daemon;
using namespace std::chrono_literals;

namespace {

// The request builders set just the fields a case needs and leave the rest of FsArgs at its
// defaults.
class Fs : public HostEnv {
 protected:
  static FsArgs req(const std::string& path) {
    FsArgs m;
    m.path = path;
    return m;
  }
  // A max of zero or less asks for the default count, as ListLimits shows.
  static FsArgs list(const std::string& path, int64_t max = 0) {
    FsArgs m = req(path);
    m.max = max;
    return m;
  }
  // An absent maxBytes and a zero one differ: absent means the whole file or "efbig", while a
  // number asks for a prefix of at most that many bytes, and zero gives empty data with the file's
  // size.
  static FsArgs read(const std::string& path, std::optional<int64_t> maxBytes = std::nullopt) {
    FsArgs m = req(path);
    m.maxBytes = maxBytes;
    return m;
  }
  // The data is Base64 text, not the raw content. An absent mode keeps the permissions of a file
  // that exists and gives a new one 0644.
  static FsArgs write(const std::string& path, const std::string& data, std::optional<int64_t> mode = std::nullopt) {
    FsArgs m = req(path);
    m.data = data;
    m.mode = mode;
    return m;
  }
  // Names in a directory, hidden ones included.
  static std::vector<std::string> names(const std::string& dir) {
    // A directory that cannot be opened yields the same empty list as an empty one.
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      ::closedir(d);
    }
    // readdir promises no order, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Root passes permission checks regardless of mode bits, so the "eacces" cases run only for
  // other users.
  static bool root() { return ::geteuid() == 0; }
};

// Returns the entry as JSON text, so one comparison covers its keys, their order and their values.
// The fallback is not valid JSON and cannot equal a real entry.
std::string entry(const Reply& r, const std::string& name) {
  for (auto& e : r.fields["entries"])
    if (e["name"] == name) return json::encode(e);
  return "<missing>";
}

}  // namespace

TEST_F(Fs, ListLimits) {
  ::mkdir(at("many").c_str(), 0755);
  for (int i = 0; i < 2500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", 2499 - i);  // created out of order
    writeFile(at("many/") + name, "");
  }
  // The default cuts at 2000, yet an explicit 3000 may go beyond it. With 2500 files, a max of
  // 2500 is not truncated: the flag means that something was left out, not that the limit was
  // reached.
  struct Case {
    int64_t max;
    size_t count;
    bool truncated;
  } cases[] = {{0, 2000, true}, {-1, 2000, true}, {3000, 2500, false}, {2500, 2500, false}, {10, 10, true}};
  for (auto& c : cases) {
    // The reply unpacks into its fields and its error word, in that order.
    auto [f, word] = fsList(list("~/many", c.max));
    ASSERT_EQ(word, "") << c.max;
    ASSERT_EQ(f["entries"].size(), c.count) << c.max;
    EXPECT_EQ(f["truncated"], c.truncated) << c.max;
    EXPECT_EQ(f["entries"][0]["name"], "f0000");
    char last[16];
    // The last name shows that sorting comes before cutting: for a max of 10 it must be f0009,
    // although f2499 was created first.
    std::snprintf(last, sizeof last, "f%04zu", c.count - 1);
    EXPECT_EQ(f["entries"][c.count - 1]["name"], last) << c.max;
  }
}

TEST_F(Fs, ListEntriesAndLinks) {
  ::mkdir(at("d").c_str(), 0755);
  ::mkdir(at("d/sub").c_str(), 0755);
  writeFile(at("d/sub/x"), "xx");
  writeFile(at("d/a"), "hello");
  ::symlink("sub", at("d/lsub").c_str());
  ::symlink("a", at("d/lfile").c_str());
  ::symlink("nowhere", at("d/dangling").c_str());
  ::mkfifo(at("d/fifo").c_str(), 0644);

  auto r = fsList(list("d"));
  ASSERT_EQ(r.error, "");
  std::vector<std::string> got;
  for (auto& e : r.fields["entries"]) got.push_back(e["name"]);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "dangling", "fifo", "lfile", "lsub", "sub"}));
  EXPECT_EQ(entry(r, "a"), R"({"name":"a","dir":false,"size":5,"link":false})");
  EXPECT_EQ(entry(r, "sub"), R"({"name":"sub","dir":true,"size":0,"link":false})");
  // For a link, dir and size describe the target, while link tells that the entry itself is one.
  EXPECT_EQ(entry(r, "lsub"), R"({"name":"lsub","dir":true,"size":0,"link":true})");
  EXPECT_EQ(entry(r, "lfile"), R"({"name":"lfile","dir":false,"size":5,"link":true})");
  // With no target to describe, a dangling link is still listed, as a non-directory of size 0.
  EXPECT_EQ(entry(r, "dangling"), R"({"name":"dangling","dir":false,"size":0,"link":true})");
  EXPECT_EQ(entry(r, "fifo"), R"({"name":"fifo","dir":false,"size":0,"link":false})");
  EXPECT_EQ(r.fields["truncated"], false);
}

TEST_F(Fs, ListHomeEmptyAndErrors) {
  writeFile(at("marker"), "");
  ::mkdir(at("empty").c_str(), 0755);

  // An empty path means the home directory, where the marker was just written.
  auto r = fsList(list(""));
  ASSERT_EQ(r.error, "");
  EXPECT_NE(entry(r, "marker"), "<missing>");
  EXPECT_EQ(json::encode(fsList(list("~/empty")).fields), R"({"entries":[],"truncated":false})");

  EXPECT_EQ(fsList(list("marker")).error, "enotdir");
  EXPECT_EQ(fsList(list("missing")).error, "enoent");
  EXPECT_EQ(fsList(list("marker/below")).error, "enotdir");
  if (!root()) {
    ::mkdir(at("closed").c_str(), 0000);
    EXPECT_EQ(fsList(list("closed")).error, "eacces");
  }
}

TEST_F(Fs, Stat) {
  writeFile(at("f"), "12345");
  ::mkdir(at("d").c_str(), 0755);
  ::symlink("d", at("ld").c_str());
  ::symlink("nowhere", at("dangling").c_str());
  // Absence is an answer here, not an error: a missing name, a path below a plain file and a
  // dangling link each give exists false with an empty error word.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"f", R"({"dir":false,"exists":true,"size":5})"},        {"~/d", R"({"dir":true,"exists":true,"size":0})"},
      {"ld", R"({"dir":true,"exists":true,"size":0})"},        {"missing", R"({"dir":false,"exists":false,"size":0})"},
      {"f/below", R"({"dir":false,"exists":false,"size":0})"}, {"dangling", R"({"dir":false,"exists":false,"size":0})"},
  };
  for (auto& c : cases) {
    auto [f, word] = fsStat(req(c.path));
    EXPECT_EQ(word, "") << c.path;
    EXPECT_EQ(json::encode(f), c.want) << c.path;
  }
  if (!root()) {
    ::mkdir(at("closed").c_str(), 0000);
    // Without search permission on the parent it is unknown whether x exists, so this is an error
    // rather than exists false.
    EXPECT_EQ(fsStat(req("closed/x")).error, "eacces");
  }
}

TEST_F(Fs, ReadLimits) {
  writeFile(at("empty"), "");
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  writeFile(at("big"), big);
  writeFile(at("limit"), std::string(ReadLimit, 'z'));
  // The length is passed because the first byte is NUL, which would otherwise end the string at
  // once.
  writeFile(at("bin"), std::string("\x00\xff\xfe<>&\n", 7));

  // The size is that of the whole file even when less is returned: "big" with a max of 10 gives
  // the Base64 of "abcdefghij" and still 4194304. A negative max acts as zero.
  struct Case {
    const char* path;
    std::optional<int64_t> max;
    const char* word;
    const char* data;
    int64_t size;
  } cases[] = {
      {"empty", std::nullopt, "", "", 0},
      {"big", std::nullopt, "efbig", nullptr, 0},
      {"big", 10, "", "YWJjZGVmZ2hpag==", 4194304},
      {"big", -5, "", "", 4194304},
      {"big", 0, "", "", 4194304},
      {"bin", std::nullopt, "", "AP/+PD4mCg==", 7},
      {"bin", 2, "", "AP8=", 7},
  };
  for (auto& c : cases) {
    auto [f, word] = fsRead(read(c.path, c.max));
    EXPECT_EQ(word, c.word) << c.path;
    // Null data marks a case that must fail, so there are no fields to compare.
    if (!c.data) continue;
    EXPECT_EQ(f["data"], c.data) << c.path;
    EXPECT_EQ(f["size"], c.size) << c.path;
  }
  // Exactly the limit is read whole; a larger max_bytes is lowered to it.
  auto [f, word] = fsRead(read("limit"));
  EXPECT_EQ(word, "");
  // Base64 turns 3 bytes into 4 characters. This length is exact only while ReadLimit is a
  // multiple of 3; otherwise padding would make the text longer.
  EXPECT_EQ(f["data"].get<std::string>().size(), 4u * ReadLimit / 3);
  auto [g, word2] = fsRead(read("big", 1LL << 40));
  EXPECT_EQ(word2, "");
  EXPECT_EQ(g["data"].get<std::string>().size(), 4u * ReadLimit / 3);
  EXPECT_EQ(g["size"], 4194304);
}

TEST_F(Fs, ReadErrors) {
  ::mkdir(at("d").c_str(), 0755);
  writeFile(at("f"), "x");
  EXPECT_EQ(fsRead(read("d")).error, "eisdir");
  EXPECT_EQ(fsRead(read("")).error, "eisdir");
  EXPECT_EQ(fsRead(read("missing")).error, "enoent");
  EXPECT_EQ(fsRead(read("f/below")).error, "enotdir");
  if (!root()) {
    writeFile(at("secret"), "s", 0000);
    EXPECT_EQ(fsRead(read("secret")).error, "eacces");
  }
}

TEST_F(Fs, ReadOfANamedPipeDoesNotBlock) {
  // The link serves every pane's keystrokes; a pipe with no writer must not
  // hold it.
  ::mkfifo(at("fifo").c_str(), 0644);
  // The read runs on its own thread so that a blocked open can be noticed. The future's destructor
  // waits for that thread, which is why the failure path must release it before returning.
  auto fut = std::async(std::launch::async, [&] { return fsRead(read("fifo")); });
  if (fut.wait_for(60s) != std::future_status::ready) {
    // Unblock the read so that the test can end.
    int fd = ::open(at("fifo").c_str(), O_WRONLY);
    ::close(fd);
    FAIL() << "fs.read of a named pipe blocked";
  }
  auto [f, word] = fut.get();
  EXPECT_EQ(word, "");
  EXPECT_EQ(f["data"], "");
}

TEST_F(Fs, WriteCreatesParentsAndKeepsOrSetsModes) {
  auto r = fsWrite(write("~/a/b/new.txt", "aGVsbG8="));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(json::encode(r.fields), "{}");
  EXPECT_EQ(readAll(at("a/b/new.txt")), "hello");
  EXPECT_EQ(permOf(at("a")), 0755u);
  EXPECT_EQ(permOf(at("a/b")), 0755u);
  EXPECT_EQ(permOf(at("a/b/new.txt")), 0644u);

  writeFile(at("private"), "old", 0600);
  EXPECT_EQ(fsWrite(write("private", "bmV3")).error, "");
  EXPECT_EQ(readAll(at("private")), "new");
  EXPECT_EQ(permOf(at("private")), 0600u);

  // Only the nine permission bits count: 04755 loses its set-user-ID bit and 0100644 its file
  // type. 493 is 0755 in decimal, and an explicit 0 is applied, not taken as absent.
  struct Case {
    int64_t mode;
    mode_t want;
  } modes[] = {{493, 0755}, {0600, 0600}, {04755, 0755}, {0, 0}, {0100644, 0644}};
  for (auto& c : modes) {
    EXPECT_EQ(fsWrite(write("moded", "", c.mode)).error, "") << c.mode;
    EXPECT_EQ(permOf(at("moded")), c.want) << c.mode;
    ::chmod(at("moded").c_str(), 0644);
  }
  // The old file's special bits are not carried over.
  writeFile(at("suid"), "", 04755);
  EXPECT_EQ(fsWrite(write("suid", "eA==")).error, "");
  EXPECT_EQ(permOf(at("suid")), 0755u);

  // Only the written file is left: no temporary next to it.
  EXPECT_EQ(names(at("a/b")), (std::vector<std::string>{"new.txt"}));
}

TEST_F(Fs, WriteDecodesStrictBase64) {
  struct Case {
    const char* data;
    const char* want;  // null: "bad data"
  } cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YW\r\nJj\n", "abc"},
      {"YQ==", "a"},
      {"YQ=\n=", "a"},
      {"!!", nullptr},
      {"YQ", nullptr},  // padding is required
      {"YQ=", nullptr},
      {"YWJj YWJj", nullptr},  // spaces are not line breaks
      {"YWJj====", nullptr},
      {"YW-_", nullptr},  // the URL alphabet is not standard Base64
  };
  for (auto& c : cases) {
    // The first case also creates "sub"; later ones replace the same file.
    auto r = fsWrite(write("sub/out", c.data));
    if (c.want) {
      EXPECT_EQ(r.error, "") << c.data;
      EXPECT_EQ(readAll(at("sub/out")), c.want) << c.data;
    } else {
      EXPECT_EQ(r.error, "bad data") << c.data;
    }
  }
  // Bad data creates nothing, not even the parents.
  EXPECT_EQ(fsWrite(write("fresh/dir/file", "!!")).error, "bad data");
  EXPECT_FALSE(exists(at("fresh")));
}

TEST_F(Fs, WriteFailuresLeaveNoTemporary) {
  ::mkdir(at("d").c_str(), 0755);
  ::mkdir(at("d/target").c_str(), 0755);
  // Makes the target a directory with content, which a write must refuse and leave in place.
  writeFile(at("d/target/inside"), "");
  writeFile(at("d/file"), "f");

  EXPECT_EQ(fsWrite(write("d/target", "eA==")).error, "eisdir");
  EXPECT_EQ(fsWrite(write("d/file/below", "eA==")).error, "enotdir");
  // Here a parent directory would have to be made below a plain file, whereas the line above fails
  // with the parent itself being one.
  EXPECT_EQ(fsWrite(write("d/file/deeper/x", "eA==")).error, "enotdir");
  // Hidden names are included, so a temporary left by a failed write would show up.
  EXPECT_EQ(names(at("d")), (std::vector<std::string>{"file", "target"}));
  EXPECT_EQ(readAll(at("d/file")), "f");
  // An absolute path naming a directory is refused before its parents are
  // made; a relative one is cleaned and written as a file.
  EXPECT_EQ(fsWrite(write(at("d/new/"), "eA==")).error, "enotdir");
  EXPECT_EQ(fsWrite(write(at("d/fresh/sub/"), "eA==")).error, "enotdir");
  EXPECT_EQ(names(at("d")), (std::vector<std::string>{"file", "target"}));
  EXPECT_EQ(fsWrite(write("d/rel/", "eA==")).error, "");
  EXPECT_EQ(readAll(at("d/rel")), "x");

  if (!root()) {
    ::mkdir(at("ro").c_str(), 0555);
    EXPECT_EQ(fsWrite(write("ro/x", "eA==")).error, "eacces");
    // The first write fails on creating the file in the read-only directory, this one on creating
    // the missing parent.
    EXPECT_EQ(fsWrite(write("ro/sub/x", "eA==")).error, "eacces");
    EXPECT_TRUE(names(at("ro")).empty());
  }
}

TEST_F(Fs, WriteReplacesALinkNotItsTarget) {
  writeFile(at("real"), "real", 0640);
  ::symlink("real", at("link").c_str());
  EXPECT_EQ(fsWrite(write("link", "bmV3")).error, "");
  EXPECT_EQ(readAll(at("real")), "real");
  EXPECT_EQ(readAll(at("link")), "new");
  // lstat looks at the name itself; stat would follow a surviving link and report a regular file
  // either way.
  struct stat st;
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode of what the link pointed to
}

TEST(FsErr, WordsInOrder) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "enoent"}, {ENOTDIR, "enotdir"}, {EISDIR, "eisdir"},
      {EACCES, "eacces"}, {EPERM, "eacces"},    {ENOSPC, "write /x: no space left on device"},
  };
  // Errors with a known word lose their context, and EPERM shares "eacces" with EACCES. Others,
  // such as ENOSPC, keep the context followed by the system's text.
  for (auto& c : cases) EXPECT_EQ(fsErr(sysError(c.err, "write /x")), c.want);
}
