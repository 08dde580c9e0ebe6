#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// The generic form has forward slashes on every platform, so map keys and messages look the same
// on Windows and Linux. The char8_t bytes are copied unchanged.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Going through char8_t makes the path constructor read the text as UTF-8; plain char would be
// read in the native narrow encoding. Only FromBuildPath uses it, and that is called only when a
// default fixture directory is compiled in.
[[maybe_unused]] fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

#ifdef _WIN32
// Under wine a Unix path reaches a Windows program unchanged; Wine's Z: drive
// maps the Unix root, so "/a/b" becomes "Z:\a\b". Native paths pass through.
fs::path FromHostPath(std::wstring text) {
  if (!text.empty() && text[0] == L'/') {
    for (wchar_t& c : text)
      if (c == L'/') c = L'\\';
    // The text already begins with a backslash here, so the drive alone completes an absolute
    // path.
    text.insert(0, L"Z:");
  }
  return fs::path(text);
}

// Reads the wide environment, so characters outside the current code page survive. An unset and an
// empty variable both give an empty path.
fs::path EnvPath(const char* name) {
  const std::wstring wideName(name, name + std::strlen(name));  // names are ASCII
  const wchar_t* value = _wgetenv(wideName.c_str());
  if (!value || !*value) return {};
  return FromHostPath(value);
}

[[maybe_unused]] fs::path FromBuildPath(const std::string& utf8) {
  return FromHostPath(FromUtf8(utf8).wstring());
}

unsigned long ProcessId() { return static_cast<unsigned long>(_getpid()); }
#else
fs::path EnvPath(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  return fs::path(value);
}

[[maybe_unused]] fs::path FromBuildPath(const std::string& utf8) { return FromUtf8(utf8); }

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
#endif

// Removes the scratch directories after the last test, keeping them when a
// test failed so that what it left can be looked at.
class TempDirCleanup : public ::testing::Environment {
 public:
  void Add(const fs::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(dir);
  }

  void TearDown() override {
    // Failed() covers the whole program: one failed test keeps the directories of the passed ones
    // too.
    if (::testing::UnitTest::GetInstance()->Failed() || std::getenv("UNPACK7Z_KEEP_TEST_TMP"))
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const fs::path& dir : dirs_) {
      // A directory that cannot be removed, because a file in it is still open for instance, stays
      // behind without failing the run.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
    dirs_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> dirs_;
};

// gtest owns the environment and tears it down after the last test.
TempDirCleanup* const gTempDirCleanup = static_cast<TempDirCleanup*>(
    ::testing::AddGlobalTestEnvironment(new TempDirCleanup));

struct ReferenceTreeEntry {
  fs::file_type Type = fs::file_type::none;
  std::uintmax_t Size = 0;
  fs::file_time_type LastWriteTime{};
  fs::path Path;
};

const char* TypeName(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular: return "file";
    case fs::file_type::directory: return "directory";
    case fs::file_type::symlink: return "symlink";
    default: return "special file";
  }
}

// Relative UTF-8 name -> entry, for every entry below `root`.
std::map<std::string, ReferenceTreeEntry> ListTree(const fs::path& root) {
  std::map<std::string, ReferenceTreeEntry> entries;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    ADD_FAILURE() << "not a directory: " << Utf8(root);
    return entries;
  }
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ReferenceTreeEntry entry;
    entry.Path = it->path();
    entry.Type = it->symlink_status(ec).type();
    if (ec) break;
    if (entry.Type == fs::file_type::regular) {
      entry.Size = it->file_size(ec);
      if (!ec) entry.LastWriteTime = it->last_write_time(ec);
      if (ec) break;
    }
    entries.emplace(Utf8(entry.Path.lexically_relative(root)), std::move(entry));
  }
  if (ec) ADD_FAILURE() << "listing " << Utf8(root) << ": " << ec.message();
  return entries;
}

// Empty when both files hold the same bytes, else where they first differ.
std::string CompareContents(const fs::path& actual, const fs::path& expected) {
  std::ifstream a(actual, std::ios::binary);
  std::ifstream b(expected, std::ios::binary);
  if (!a || !b) return std::string("cannot open ") + Utf8(!a ? actual : expected);
  constexpr std::streamsize kChunk = 1 << 16;
  std::vector<char> bufferA(kChunk), bufferB(kChunk);
  std::uint64_t offset = 0;
  for (;;) {
    // A short read at the end sets the stream's fail bit, but gcount still gives the bytes
    // delivered, so the loop goes by the counts alone.
    a.read(bufferA.data(), kChunk);
    b.read(bufferB.data(), kChunk);
    const std::streamsize countA = a.gcount();
    const std::streamsize countB = b.gcount();
    const std::streamsize common = countA < countB ? countA : countB;
    for (std::streamsize i = 0; i < common; ++i) {
      if (bufferA[i] != bufferB[i])
        return "contents differ from offset " + std::to_string(offset + i);
    }
    // The common bytes were compared first, so a differing byte is reported ahead of a difference
    // in length. With 65546 and 65536 equal bytes, the second round reads 10 and 0 and reports
    // offset 65536.
    if (countA != countB) return "one file ends at offset " + std::to_string(offset + common);
    if (countA == 0) return {};
    offset += static_cast<std::uint64_t>(countA);
  }
}

// floor rounds down on both sides of the clock's epoch, which may lie later than the file's time:
// -150 ns gives -2 ticks, where a plain duration_cast would give -1.
std::int64_t Ticks100ns(fs::file_time_type time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::floor<Ticks>(time.time_since_epoch()).count();
}

}  // namespace

fs::path FixtureDir() {
  fs::path dir = EnvPath("UNPACK7Z_FIXTURES");
  if (!dir.empty()) return dir;
#ifdef UNPACK7Z_FIXTURES_DEFAULT
  // Lets a test program started by hand find what an earlier CTest run made.
  dir = FromBuildPath(UNPACK7Z_FIXTURES_DEFAULT);
  std::error_code ec;
  // Without the marker file the directory counts as not made, and the result is empty.
  if (fs::exists(dir / ".unpack7z-fixtures", ec)) return dir;
#endif
  return {};
}

fs::path MakeTempDir(const char* tag) {
  static std::atomic<unsigned> counter{0};
  fs::path root = EnvPath("UNPACK7Z_TEST_TMP");
  std::error_code ec;
  if (root.empty()) root = fs::temp_directory_path(ec) / "unpack7z-tests";
  // The process id separates programs running at the same time, the counter separates calls within
  // one. The counter is shared by all tags and atomic, so calls from several threads get different
  // names.
  const fs::path dir = root / (std::string(tag) + "-" + std::to_string(ProcessId()) + "-" +
                               std::to_string(counter++));
  // A directory of this name can only be left from an earlier process with
  // the same id.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) {
    // The failure is recorded but the path is still returned, so the calling test goes on; the
    // directory is not registered for removal.
    ADD_FAILURE() << "cannot create " << Utf8(dir) << ": " << ec.message();
  } else {
    gTempDirCleanup->Add(dir);
  }
  return dir;
}

void ExpectSameTree(const fs::path& actual, const fs::path& expected, bool compareMtime) {
  const std::map<std::string, ReferenceTreeEntry> got = ListTree(actual);
  const std::map<std::string, ReferenceTreeEntry> want = ListTree(expected);

  for (const auto& [name, entry] : want) {
    if (!got.count(name)) ADD_FAILURE() << "missing " << TypeName(entry.Type) << ": " << name;
  }
  for (const auto& [name, entry] : got) {
    const auto match = want.find(name);
    if (match == want.end()) {
      ADD_FAILURE() << "unexpected " << TypeName(entry.Type) << ": " << name;
      continue;
    }
    const ReferenceTreeEntry& reference = match->second;
    if (entry.Type != reference.Type) {
      ADD_FAILURE() << name << ": a " << TypeName(entry.Type) << ", expected a "
                    << TypeName(reference.Type);
      continue;
    }
    if (entry.Type != fs::file_type::regular) continue;
    if (entry.Size != reference.Size) {
      ADD_FAILURE() << name << ": " << entry.Size << " bytes, expected " << reference.Size;
      continue;
    }
    const std::string difference = CompareContents(entry.Path, reference.Path);
    EXPECT_TRUE(difference.empty()) << name << ": " << difference;
    if (compareMtime && entry.Size != 0) {
      const std::int64_t ticks = Ticks100ns(entry.LastWriteTime);
      const std::int64_t referenceTicks = Ticks100ns(reference.LastWriteTime);
      EXPECT_EQ(ticks, referenceTicks)
          << name << ": modification time is off by " << (ticks - referenceTicks) / 1e7 << " s";
    }
  }
}
