// The end of a JFS inline log two ways: as the library's log reader finds it, and as jfs_logdump reports it (the address of the first record it prints).
#pragma once

#include "engine/buffers.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_processor.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace jfs_test {

// The log end of `image` as the reader finds it (torn pages repaired in memory).
inline int32_t ReaderLogEnd(const std::string& image) {
  Opened o = Place(image);
  o.processor->ReadSuperblock();
  auto& jfs = dynamic_cast<resizer::JFSProcessor&>(*o.processor);
  resizer::jfs::LogReader log(jfs, jfs.geometry());
  AlignedBuffer page(resizer::jfs::kPageSize, 512);
  log.Open(page.Get());
  return log.FindLogEnd(nullptr);
}

// The log end jfs_logdump reports for `image`, or -1 when it prints no
// record. It writes its dump into `dir`.
inline int64_t LogdumpLogEnd(const orvik_test::ScratchDir& dir, const std::string& image) {
  const orvik_test::ToolResult r = orvik_test::RunTool({"env", "-C", dir.path(), "jfs_logdump", image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(dir.Join("jfslog.dmp"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const size_t at = s.find("Logaddr= x ");
  if (at == std::string::npos) return -1;
  return std::strtoll(s.c_str() + at + 11, nullptr, 16);
}

}  // namespace jfs_test
