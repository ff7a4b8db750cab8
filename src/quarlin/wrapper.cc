/*
 * Accepts uploads on the caller's thread and carries them out one at a time, in order of arrival,
 * on a single worker thread. Each upload call copies the current settings and context into its
 * job, so later changes reach later uploads only and the worker never reads those members. The
 * mutex guards the queue and the stop flag, not the settings.
 */
#include "quarlin/wrapper.h"

#include <chrono>

namespace quarlin::internal {

Wrapper::Wrapper() : random_(std::random_device()()) { worker_ = std::thread([this] { Run(); }); }

Wrapper::~Wrapper() {
  {
    // Set under the mutex, so the worker cannot find the flag unset, miss the notification and
    // then sleep forever.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void Wrapper::InitGlobalEnv(QuarlinGlobalEnvBuilderBase& builder) {
  global_ = static_cast<GlobalEnvBuilder&>(builder).settings();
}

void Wrapper::InitInstanceEnv(QuarlinEnvBuilderBase& builder) {
  instance_ = static_cast<EnvBuilder&>(builder).settings();
}

void Wrapper::AddCrashContext(const char* key, const char* value) {
  context_[CopyText(key)] = CopyText(value);
}

void Wrapper::UploadCrashFile(const CrashUploadRequest* request) {
  if (request == nullptr) return;
  Upload upload;
  upload.is_crash = true;
  // The size is tested first, so dump_path is read only from a struct large enough to hold it. An
  // invalid request is still queued, and the worker reports its failure.
  upload.valid = request->size >= sizeof(CrashUploadRequest) && request->dump_path != nullptr;
  if (upload.valid) {
    upload.path = request->dump_path;
    upload.crash_time = request->crash_time;
    upload.process_name = CopyText(request->process_name);
    upload.app_version = CopyText(request->app_version);
  }
  // The job keeps the bare pointer, so the request must live until OnCrashFileProcessed has
  // returned.
  Enqueue({Snapshot(std::move(upload)), request, nullptr});
}

void Wrapper::UploadFile(const char* path, const UploadFileCallback* callback) {
  if (callback == nullptr) return;
  Upload upload;
  upload.valid = path != nullptr;
  upload.path = CopyText(path);
  Enqueue({Snapshot(std::move(upload)), nullptr, callback});
}

Upload Wrapper::Snapshot(Upload upload) {
  upload.global = global_;
  upload.instance = instance_;
  upload.debug = IsDebug();
  upload.context = context_;
  return upload;
}

void Wrapper::Enqueue(Job job) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Wrapper::Run() {
  for (;;) {
    Job job;
    std::string id;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ended with an empty queue, so stopping_ is set; while jobs remain, a stop does
      // not end the loop.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch());
      id = SpoolEntryId(now.count(), random_());
    }
    bool success = false;
    // Runs without the lock, so callers can enqueue during slow disk or network work.
    try {
      success = ProcessUpload(job.upload, id);
    } catch (...) {
      // Out of memory, or a text the record cannot hold: a failed upload.
    }
    if (job.request != nullptr) {
      job.request->OnCrashFileProcessed(job.upload.path.c_str(), success);
    } else {
      job.callback->OnFileUploaded(success);
    }
  }
}

}  // namespace quarlin::internal
