// The engine's worker queue: a bounded ring of jobs run by worker threads, with first-error capture.
#pragma once

#include <orvik/error.h>

#include "foundation/common/mutex.h"
#include "foundation/common/semaphore.h"

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace resizer {

// JobQueue lets an engine operation hand work (a block list to write, a
// progress report) to worker threads while it goes on reading.
//
// Jobs are opaque pointers kept in a ring of `capacity` slots. The work is
// done by a JobQueue::Thread object that the caller supplies: it runs one job
// at a time and disposes of jobs that will never run. When that object can
// clone itself (and the machine has more than one online processor), the queue
// runs one worker per online processor, each with its own clone, and jobs may
// then run concurrently and out of order; otherwise one worker runs them in
// the order they were posted.
//
// Errors: the first Common::Error a job throws is stored, stops every worker
// (each ends the next time it looks at the ring) and is thrown again by the
// next Post and by Shutdown(true). A worker thread that cannot be created is
// reported the same way when no worker at all could be started (the queue then
// refuses every job instead of hanging); with at least one worker the queue
// simply runs with fewer.
//
// A job handed to Post is never lost: it runs, or it is given to the handler's
// Release (when the queue refuses it, or when Shutdown(false) drops it).
//
// Thread safety: Post may be called from several threads; Shutdown and the
// destructor belong to the owner. Every field below is guarded by mutex_.
class JobQueue {
 public:
  // The worker object. Run, Release and Clone are called on worker threads
  // (Release also on the posting thread and the thread that shuts down).
  class Thread {
   public:
    Thread() = default;
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Does the job; the job belongs to Run from then on. A Common::Error
    // thrown here stops the queue (see above).
    virtual void Run(void* job) = 0;
    // Disposes of a job that will not run. The default frees it as an array
    // of bytes allocated with new[].
    virtual void Release(void* job);
    // A new worker object equivalent to this one, or null when the object
    // cannot be cloned (the default). Clones are owned and deleted by the queue.
    virtual Thread* Clone();

    // The queue this worker serves (null until the queue starts it).
    JobQueue* queue() const { return queue_; }

   private:
    friend class JobQueue;
    JobQueue* queue_ = nullptr;
  };

  // Takes ownership of `handler` and starts the workers. `capacity` is the
  // number of jobs the ring holds (1 to kMaxCapacity, else an internal error
  // is thrown and the handler is deleted).
  JobQueue(Thread* handler, uint32_t capacity);
  // Shutdown(false), then destroys the handler.
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  static constexpr uint32_t kMaxCapacity = 1u << 20;

  // Puts one job into the ring, blocking while the ring is full. Throws a copy
  // of the stored error when a job has failed, and "Internal error: shutdown
  // in progress" after shutdown; in both cases the job is first released.
  void Post(void* job);

  // Stops the queue once (later calls return at once). With `finish_pending`
  // the workers first run every job still in the ring; without it those jobs
  // are released unrun. Waits for every worker to end and wakes every blocked
  // poster (which then throws). With `finish_pending`, a stored job error is
  // then thrown.
  void Shutdown(bool finish_pending);

  // Hands a job to the handler's Release.
  void ReleaseJob(void* job);

  // Number of worker threads running (0 when none could be created).
  uint32_t worker_count() const { return static_cast<uint32_t>(workers_.size()); }

 private:
  struct Worker;
  static void* WorkerEntry(void* arg);
  void WorkerLoop(Thread* worker);
  bool StartWorker(Thread* worker, Common::Error& failure);

  std::unique_ptr<Thread> handler_;
  uint32_t ring_size_;                // capacity + 1: one slot stays free, head == tail means empty
  std::unique_ptr<void*[]> ring_;
  uint32_t head_ = 0;                 // where the next job is put
  uint32_t tail_ = 0;                 // the next job to take
  Common::Mutex mutex_;               // guards every field below and the ring
  Common::Error error_;               // the first error a job threw
  bool shutdown_ = false;
  uint32_t idle_workers_ = 0;         // workers blocked on jobs_
  uint32_t blocked_posters_ = 0;      // posters blocked on space_
  Common::Semaphore jobs_{0};         // workers wait here
  Common::Semaphore space_{0};        // posters wait here
  std::vector<pthread_t> workers_;    // started threads, in start order
};

}  // namespace resizer
