// The directory watch: one polling thread shared by every watched POSIX directory.
#pragma once

#include <cstdint>
#include <string>

class dir_watch_callback;
class posix_dir;

// One watched posix_dir. Owned by the watch machinery; every field is
// guarded by the watch mutex.
struct dir_watch_record {
  posix_dir* directory = nullptr;
  std::string path;  // the directory's path, polled by the thread
  dir_watch_callback* callback = nullptr;  // holds one reference
  // The modification time of the last look; {0, -1} before the first one,
  // {0, -2} while the directory cannot be read.
  int64_t last_seconds = 0;
  long last_nanoseconds = -1;
  bool queued = false;
  uint32_t holds = 1;  // the directory, plus the thread while it notifies
  dir_watch_record* previous = nullptr;
  dir_watch_record* next = nullptr;
};

// How long the thread waits between two looks with `queued` directories in
// the queue: max(1000 / queued, 100) milliseconds.
uint32_t DirWatchIntervalMs(uint32_t queued);
