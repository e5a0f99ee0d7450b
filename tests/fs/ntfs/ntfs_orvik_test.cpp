// orvik list and hashes on NTFS volumes: the listing equals ntfsls -R -l -a in UTC; hashes see only real changes.
#include "ntfs_listing_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <sstream>

namespace {

using namespace ntfs_listing;

std::string Orvik() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/') + 1) + "orvik";
}

// "YYYY-MM-DD HH:MM:SS" as ntfsls prints a time: "Mon DD HH:MM YYYY".
std::string AsNtfsls(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return "?" + text;
  char out[32];
  std::strftime(out, sizeof out, "%b %d %H:%M %Y", &tm);
  return out;
}

TEST(NtfsOrvik, ListEqualsNtfslsAndHashesSeeOnlyRealChanges) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (access(Orvik().c_str(), X_OK) != 0) GTEST_SKIP() << "the orvik driver is not built";
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  setenv("TZ", "UTC", 1);
  tzset();
  const std::map<std::string, ToolEntry> tool = NtfsLs(fx.image);
  std::map<std::string, ToolEntry> listed;
  std::istringstream in(orvik_test::RunToolOk({Orvik(), "list", fx.image}));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    ASSERT_EQ(f.size(), 6u) << line;
    ToolEntry e{};
    std::string path = f[0];
    e.directory = !path.empty() && path.back() == '/';
    if (e.directory) path.pop_back();
    e.size = e.directory ? 0 : std::stoull(f[1]);
    e.time = AsNtfsls(f[3]);
    listed[path] = e;
  }
  std::set<std::string> want, got;
  for (const auto& t : tool) want.insert(t.first);
  for (const auto& l : listed) got.insert(l.first);
  EXPECT_EQ(got, want);
  for (const auto& t : tool) {
    auto it = listed.find(t.first);
    if (it == listed.end()) continue;
    EXPECT_EQ(it->second.directory, t.second.directory) << t.first;
    if (!t.second.directory) {
      EXPECT_EQ(it->second.size, t.second.size) << t.first;
    }
    // ntfsls prints the index's copy, stale for /old whose times changed after creation.
    if (t.first != "/old") {
      EXPECT_EQ(it->second.time, t.second.time) << t.first;
    }
  }
  EXPECT_EQ(listed["/old"].time, "Jan 01 00:00 1960");

  // Hashes: all new, then nothing changed, then one file rewritten.
  const std::string state = fx.dir.Join("state");
  const std::string first = orvik_test::RunToolOk({Orvik(), "hashes", fx.image, "--state", state});
  EXPECT_EQ(first.rfind("changed: 0 ", 0), std::string::npos) << first;
  EXPECT_EQ(orvik_test::RunToolOk({Orvik(), "hashes", fx.image, "--state", state}).rfind("changed: 0 ", 0), 0u);
  const std::string src = fx.dir.Join("new");
  orvik_test::WriteSeededFile(src, 12000, 5);
  orvik_test::RunToolOk({"ntfscp", "-f", fx.image, src, "/sub/keep"});
  EXPECT_EQ(orvik_test::RunToolOk({Orvik(), "hashes", fx.image, "--state", state}).rfind("changed: 3 ", 0), 0u);
}

}  // namespace
